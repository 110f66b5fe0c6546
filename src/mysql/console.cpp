/*
 * Runs SQL text for web sessions over pooled client connections. A token leads through
 * mysqlSessions to a shared handle; runStatement leases a connection from it and copies the whole
 * result out, and the lease's destructor hands the connection back to be parked or closed. The
 * session table has one lock and each handle's pool its own; connecting, pinging and closing
 * connections happen with neither held.
 */
#include "mysql/console.h"

#include <mysql.h>

#include <shared_mutex>
#include <unordered_map>

namespace vt {
namespace {

// At most this many idle connections stay open per handle.
constexpr std::size_t kMaxIdle = 4;
constexpr unsigned kConnectTimeoutSeconds = 10;

// mysql_library_init is not thread-safe, so call_once lets one thread finish it before any other
// goes on to mysql_init.
void initClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

std::expected<MYSQL *, std::string> openConnection(const MySQLAddress &a) {
  initClientLibrary();
  MYSQL *conn = mysql_init(nullptr);
  if (!conn) return std::unexpected("out of memory");
  unsigned timeout = kConnectTimeoutSeconds, noLocalFiles = 0;
  mysql_optionsv(conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // Off, so the client refuses when a server asks it for a local file (LOAD DATA LOCAL).
  mysql_optionsv(conn, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
  mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  bool socket = a.host == "localhost";
  // No CLIENT_MULTI_STATEMENTS: a text holding two statements is refused by the server.
  if (!mysql_real_connect(conn, a.host.c_str(), a.user.c_str(), a.password.c_str(), nullptr,
                          socket ? 0 : static_cast<unsigned>(a.port), socket ? kMySQLSocket : nullptr, 0)) {
    // The text belongs to conn, so it is copied before mysql_close frees it.
    std::string why = mysql_error(conn);
    mysql_close(conn);
    return std::unexpected(why);
  }
  return conn;
}

std::shared_mutex mysqlSessionsLock;
std::unordered_map<std::string, std::shared_ptr<MySQLHandle>> mysqlSessions;

// A statement's whole result: column names and rows of nullable texts.
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

std::expected<Table, std::string> runStatement(MySQLHandle &handle, const std::string &statement) {
  // The lease lives until the function ends, so each return below also gives the connection back.
  auto lease = handle.acquire();
  if (!lease) return std::unexpected(lease.error());
  MYSQL *c = lease->get();
  if (mysql_real_query(c, statement.data(), statement.size()) != 0) return std::unexpected(mysql_error(c));
  Table table;
  MYSQL_RES *res = mysql_store_result(c);
  if (!res) {
    // No result is normal for a statement such as CREATE DATABASE; a nonzero field count means
    // rows were due and could not be fetched.
    if (mysql_field_count(c) != 0) return std::unexpected(mysql_error(c));
  } else {
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD *fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < n; ++i) table.columns.emplace_back(fields[i].name, fields[i].name_length);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      // The lengths are needed because a value may hold NUL bytes. A null row[i] is SQL NULL and
      // stays distinct from empty text.
      unsigned long *lengths = mysql_fetch_lengths(res);
      if (!lengths) continue;
      auto &out = table.rows.emplace_back();
      for (unsigned i = 0; i < n; ++i)
        out.push_back(row[i] ? std::optional<std::string>(std::in_place, row[i], lengths[i]) : std::nullopt);
    }
    mysql_free_result(res);
  }
  // A procedure may answer with several results: the connection is left clean for the next operation.
  while (mysql_next_result(c) == 0)
    if (MYSQL_RES *more = mysql_store_result(c)) mysql_free_result(more);
  return table;
}

}  // namespace

MySQLHandle::~MySQLHandle() { close(); }

// A moved-from lease holds null and gives nothing back. The handle is a plain pointer here, so it
// must outlive the lease.
MySQLHandle::Lease::~Lease() {
  if (conn_) handle_->release(conn_);
}

std::expected<MySQLHandle::Lease, std::string> MySQLHandle::acquire() {
  for (;;) {
    MYSQL *conn = nullptr;
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::unexpected("Not connected to MySQL");
      if (idle_.empty()) break;
      conn = idle_.back();
      idle_.pop_back();
    }
    // Pinged with mu_ released, since the round trip can be slow; once popped from idle_, the
    // connection belongs to this caller alone. Each failed ping uses up one idle connection, and
    // an empty pool ends the loop.
    if (mysql_ping(conn) == 0) return Lease(*this, conn);
    mysql_close(conn);  // broken (a server restart, a timeout): open a fresh one
  }
  auto conn = openConnection(address_);
  if (!conn) return std::unexpected(conn.error());
  return Lease(*this, *conn);
}

void MySQLHandle::release(MYSQL *conn) {
  {
    std::lock_guard lock(mu_);
    // If five statements end together on an empty pool, four connections are parked and the fifth
    // is closed.
    if (!closed_ && idle_.size() < kMaxIdle) {
      idle_.push_back(conn);
      return;
    }
  }
  mysql_close(conn);
}

void MySQLHandle::close() {
  std::vector<MYSQL *> idle;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that empties the pool, so a connection released later is closed
    // rather than parked.
    closed_ = true;
    idle.swap(idle_);
  }
  for (MYSQL *conn : idle) mysql_close(conn);
}

std::size_t MySQLHandle::idleConnections() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::optional<std::string> checkMySQLAddress(const MySQLAddress &a) {
  // The client takes these as C strings, so a NUL would cut the value short.
  for (const std::string *s : {&a.host, &a.user, &a.password})
    if (s->find('\0') != std::string::npos) return "a parameter holds a NUL byte";
  // For localhost the port goes unchecked, as openConnection uses the socket instead.
  if (a.host != "localhost" && (a.port < 1 || a.port > 65535))
    return "port " + std::to_string(a.port) + " is out of range";
  return std::nullopt;
}

// The caller shares ownership, so the handle stays alive if the session is replaced or closed
// meanwhile, though acquire() then refuses.
std::shared_ptr<MySQLHandle> getMySQLSession(const std::string &token) {
  std::shared_lock lock(mysqlSessionsLock);
  auto it = mysqlSessions.find(token);
  return it == mysqlSessions.end() ? nullptr : it->second;
}

void setMySQLSession(const std::string &token, std::shared_ptr<MySQLHandle> handle) {
  std::shared_ptr<MySQLHandle> earlier;
  {
    std::unique_lock lock(mysqlSessionsLock);
    earlier = std::exchange(mysqlSessions[token], std::move(handle));
  }
  // Closed outside the lock: a long statement on it never holds up other sessions.
  if (earlier) earlier->close();
}

void closeMySQLSession(const std::string &token) {
  std::shared_ptr<MySQLHandle> handle;
  {
    std::unique_lock lock(mysqlSessionsLock);
    auto it = mysqlSessions.find(token);
    if (it == mysqlSessions.end()) return;
    handle = std::move(it->second);
    mysqlSessions.erase(it);
  }
  handle->close();
}

std::size_t mySQLSessionCount() {
  std::shared_lock lock(mysqlSessionsLock);
  return mysqlSessions.size();
}

Json toJson(const MySQLQueryResult &r) {
  Json out = Json::object();
  out["columns"] = r.columns ? Json(*r.columns) : Json(nullptr);
  if (r.rows) {
    out["rows"] = Json::array();
    for (const auto &row : *r.rows) out["rows"].push_back(row);
  } else {
    out["rows"] = nullptr;
  }
  out["rows_affected"] = 0;
  if (!r.error.empty()) out["error"] = r.error;
  return out;
}

MySQLQueryResult executeMySQLQuery(MySQLHandle &handle, const std::string &statement) {
  auto table = runStatement(handle, statement);
  if (!table) return {std::nullopt, std::nullopt, table.error()};
  // A statement without a result set gives empty lists here; toJson writes null only for the
  // missing lists of a failure.
  MySQLQueryResult result{table->columns, std::vector<Json>{}, ""};
  for (const auto &row : table->rows) {
    Json object = Json::object();
    // Two columns of one name: the later value wins.
    for (std::size_t i = 0; i < row.size(); ++i) object[table->columns[i]] = row[i] ? Json(*row[i]) : Json(nullptr);
    result.rows->push_back(std::move(object));
  }
  return result;
}

// Rows stay positional, so columns sharing a name all survive, unlike in executeMySQLQuery.
std::expected<std::vector<std::vector<std::optional<std::string>>>, std::string> runMySQLStatement(
    MySQLHandle &handle, const std::string &statement) {
  auto table = runStatement(handle, statement);
  if (!table) return std::unexpected(table.error());
  return std::move(table->rows);
}

}  // namespace vt
