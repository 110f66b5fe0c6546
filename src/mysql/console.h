// Console connections: one handle per web session, filed under its session
// token. A handle keeps the credentials and a small pool of connections: each
// operation takes an idle connection (pinged first, replaced when broken) or
// opens a new one, so requests of one session run side by side and a server
// restart costs the user nothing.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"

typedef struct st_mysql MYSQL;

namespace vt {

struct MySQLAddress {
  std::string host;  // "localhost": the Unix socket
  long long port = 3306;
  std::string user, password;
};

inline constexpr const char *kMySQLSocket = "/var/run/mysqld/mysqld.sock";

class MySQLHandle {
 public:
  explicit MySQLHandle(MySQLAddress address) : address_(std::move(address)) {}
  ~MySQLHandle();
  MySQLHandle(const MySQLHandle &) = delete;
  MySQLHandle &operator=(const MySQLHandle &) = delete;

  // A connection for one operation, given back when the lease ends.
  class Lease {
   public:
    Lease(MySQLHandle &handle, MYSQL *conn) : handle_(&handle), conn_(conn) {}
    Lease(Lease &&other) noexcept : handle_(other.handle_), conn_(other.conn_) { other.conn_ = nullptr; }
    Lease &operator=(Lease &&) = delete;
    ~Lease();
    MYSQL *get() const { return conn_; }

   private:
    MySQLHandle *handle_;
    MYSQL *conn_;
  };

  // An idle connection that answers a ping, else a new one; the client's error text.
  std::expected<Lease, std::string> acquire();
  // Closes the idle connections now; those in use close when their statement ends.
  void close();
  std::size_t idleConnections();

 private:
  void release(MYSQL *conn);
  MySQLAddress address_;
  std::mutex mu_;
  std::vector<MYSQL *> idle_;
  bool closed_ = false;
};

// Checks the parameters the client would refuse before any attempt to connect.
std::optional<std::string> checkMySQLAddress(const MySQLAddress &address);

// The session table (mysqlSessions under mysqlSessionsLock).
std::shared_ptr<MySQLHandle> getMySQLSession(const std::string &token);
// Files the handle; an earlier handle of the token is closed after the lock is released.
void setMySQLSession(const std::string &token, std::shared_ptr<MySQLHandle> handle);
void closeMySQLSession(const std::string &token);
std::size_t mySQLSessionCount();

struct MySQLQueryResult {
  std::optional<std::vector<std::string>> columns;  // nullopt when the statement failed
  std::optional<std::vector<Json>> rows;
  std::string error;
};
Json toJson(const MySQLQueryResult &result);

// Runs one statement and collects its whole result. A failure is in `error`.
MySQLQueryResult executeMySQLQuery(MySQLHandle &handle, const std::string &statement);

// Runs one statement; its rows (values as nullable text), or the client's error text.
std::expected<std::vector<std::vector<std::optional<std::string>>>, std::string> runMySQLStatement(
    MySQLHandle &handle, const std::string &statement);

}  // namespace vt
