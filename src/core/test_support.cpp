/*
 * Gives tests a live HTTP server and a view of the log fan-out. LogCapture starts the broadcaster
 * before it adds its queue to sseClients, and its destructor takes the queue out again.
 */
#include "core/test_support.h"

#include <mutex>

#include "core/logstream.h"

namespace vt::testing {

TestServer::TestServer(std::function<void(const httplib::Request &, httplib::Response &)> handler) {
  server_.Get(".*", std::move(handler));
  // Bound before the thread starts, so port() is valid once the constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

TestServer::~TestServer() {
  server_.stop();
  thread_.join();
}

void ensureBroadcasting() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread(broadcastLogs).detach(); });
}

void waitForClients(std::size_t count) {
  // The set has no size query of its own; adding and removing a probe tells it.
  auto probe = std::make_shared<LogQueue>(1);
  // For a count of 2, add must report 3 with the probe included. After 500 tries, about five
  // seconds, it returns without signalling a timeout.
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

std::string LogCapture::next() {
  return queue_->popUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5)).value_or("");
}

}  // namespace vt::testing
