/*
 * Gives tests temporary folders, fixture texts, a one-route HTTP server with a raw socket client,
 * and the log lines as a stream client receives them. Folders, server and log queue are released
 * by their owners' destructors.
 */
#include "core/panel/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/config.h"
#include "core/system/logstream.h"

namespace vt::testing {

TempDir::TempDir(std::string_view name) {
  // mkdtemp replaces the six X in place, so the string holds the real path only after the call.
  std::string pattern = "/tmp/vt-" + std::string(name) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor, which would
  // end the process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string fixture(std::string_view feature, std::string_view name) {
  std::string path = std::string(VT_TESTDATA) + "/" + std::string(feature) + "/testdata/" + std::string(name);
  auto text = readWholeFile(path);
  // A missing fixture fails the test but does not stop it: the caller goes on with an empty text.
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

TestServer::TestServer(Handler handler, bool onLoop) {
  // No session here: the route is open, so bodies are read whole before the handler runs.
  router_ = std::make_unique<Router>(std::vector<Route>{{"/", std::move(handler), onLoop, BodyRule{.open = true}}});
  server_ = std::make_unique<HttpServer>(*router_, ServerLimits{.loops = 1});
  // Port "0" lets the system pick a free one, so the port is read only after listen().
  if (auto ok = server_->listen("0", "127.0.0.1"); !ok) throw std::runtime_error(ok.error());
  port_ = server_->port();
  server_->start();
}

TestServer::~TestServer() { server_->stop(); }

// Returns whatever arrived, which is an empty text when connecting or sending failed.
std::string exchange(int port, const std::string &request, const std::function<bool(const std::string &)> &enough) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // The 10 s apply to each recv, not to the whole exchange. Without `enough`, reading ends when
    // the server closes or stays silent that long.
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buf[4096];
    while (!(enough && enough(received))) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return received;
}

void ensureBroadcasting() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread(broadcastLogs).detach(); });
}

void waitForClients(std::size_t count) {
  // The set has no size query of its own; adding and removing a probe tells it.
  auto probe = std::make_shared<LogQueue>(1);
  // Tries for about 5 s, then returns without an error, so the caller's own checks have to notice
  // a missing client.
  for (int i = 0; i < 500; ++i) {
    std::size_t withProbe = sseClients.add(probe);
    sseClients.remove(probe);
    if (withProbe == count + 1) return;
    probe = std::make_shared<LogQueue>(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

LogCapture::LogCapture() : queue_(std::make_shared<LogQueue>(10000)) {
  ensureBroadcasting();
  sseClients.add(queue_);
}

LogCapture::~LogCapture() { sseClients.remove(queue_); }

// An empty text is also the answer when no line came within 5 s.
std::string LogCapture::next() {
  return queue_->popUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5)).value_or("");
}

}  // namespace vt::testing
