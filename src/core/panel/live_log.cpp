/*
 * Turns a reply into an ongoing event stream of log lines. The handler adds a queue to sseClients
 * and gives it to the reply's stream source; pull() then formats whatever has gathered, and
 * finished() takes the queue out of the set.
 */
#include "core/panel/live_log.h"

#include <utility>

#include "core/base/out.h"
#include "core/http/event_stream.h"
#include "core/system/logstream.h"

namespace vt {

namespace {

// One browser's stream: its queue, drained by the connection's event loop.
class LogStreamSource : public StreamSource {
 public:
  explicit LogStreamSource(std::shared_ptr<LogQueue> client) : client_(std::move(client)) {}

  std::string pull(std::function<void()> wake) override {
    std::string out;
    for (const auto &line : client_->takeAllOr(std::move(wake))) out += formatEvent(line);
    return out;
  }
  std::string idle() override { return std::string(kHeartbeat); }
  std::chrono::milliseconds idleInterval() const override { return kHeartbeatInterval; }
  void finished() override { sayf("[SSE] Client Disconnected. Remaining Clients: {}\n", sseClients.remove(client_)); }

 private:
  // The same pointer the handler added to sseClients; finished() needs it to remove the right
  // queue.
  std::shared_ptr<LogQueue> client_;
};

}  // namespace

void handleLogStream(const Request &req, Response &res, const Body &) {
  res.status = 200;
  res.setHeader("Content-Type", "text/event-stream");
  res.setHeader("Cache-Control", "no-cache");
  // A client that asked to close gets the server's own "close" instead.
  if (req.header("Connection") != "close") res.setHeader("Connection", "keep-alive");
  // Tells an nginx proxy not to buffer the reply, which would hold events back.
  res.setHeader("X-Accel-Buffering", "no");

  auto client = std::make_shared<LogQueue>(kClientQueueCapacity);
  // Added before the next line moves the pointer away and leaves `client` null.
  sayf("[SSE] New Client Connected. Total Clients: {}\n", sseClients.add(client));
  res.stream = std::make_shared<LogStreamSource>(std::move(client));
}

}  // namespace vt
