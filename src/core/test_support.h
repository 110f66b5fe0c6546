// Shared pieces of the unit tests: a real HTTP server on a loopback port,
// and the live log's fan-out running as it does in the panel.
#pragma once

#include <functional>
#include <thread>

#include <httplib.h>

#include "core/logstream.h"

namespace vt::testing {

class TestServer {
 public:
  explicit TestServer(std::function<void(const httplib::Request &, httplib::Response &)> handler);
  ~TestServer();
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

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
