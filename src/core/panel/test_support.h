// Shared pieces of the unit tests: a real HTTP server on a loopback port,
// and the live log's fan-out running as it does in the panel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/http/server.h"
#include "core/system/logstream.h"

namespace vt::testing {

// A private folder under /tmp for one test, removed with everything in it
// when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view name = "test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // A path inside the folder.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A captured fixture: the text of src/FEATURE/testdata/NAME (a failed test if it is missing).
std::string fixture(std::string_view feature, std::string_view name);

// The panel's own server with one handler for every path, open without a
// session (request bodies reach it read whole, up to 8 MiB).
class TestServer {
 public:
  explicit TestServer(Handler handler, bool onLoop = false);
  ~TestServer();
  int port() const { return port_; }

 private:
  std::unique_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

// Sends `request` (raw bytes) to the port and reads until `enough` says so
// or the server closes; what was received.
std::string exchange(int port, const std::string &request,
                     const std::function<bool(const std::string &)> &enough = nullptr);

// Starts broadcastLogs once for the whole test binary.
void ensureBroadcasting();
// Waits until exactly `count` live-log clients are connected.
void waitForClients(std::size_t count);
// Collects every line that the fan-out hands to browsers while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Waits for the next line (up to five seconds); empty when none came.
  std::string next();

 private:
  std::shared_ptr<LogQueue> queue_;
};

}  // namespace vt::testing
