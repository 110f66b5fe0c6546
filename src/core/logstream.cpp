#include "core/logstream.h"

#include <utility>

#include "core/out.h"

namespace vt {

// Never destroyed: the fan-out and the stream tasks use them until the process ends.
LogQueue &logChan = *new LogQueue(kLogChanCapacity);
ClientSet &sseClients = *new ClientSet;

namespace {
thread_local const LogTap *logTap = nullptr;
}

const LogTap *setLogTap(const LogTap *tap) { return std::exchange(logTap, tap); }

void sendLog(std::string line) {
  if (logTap) (*logTap)(line);
  logChan.push(std::move(line));
}

std::size_t ClientSet::add(const std::shared_ptr<LogQueue> &client) {
  std::lock_guard lock(mu_);
  clients_.insert(client);
  return clients_.size();
}

std::size_t ClientSet::remove(const std::shared_ptr<LogQueue> &client) {
  std::size_t left;
  {
    std::lock_guard lock(mu_);
    clients_.erase(client);
    left = clients_.size();
  }
  // Closed only once out of the set, so the fan-out never offers to a closed queue.
  client->close();
  return left;
}

void ClientSet::offer(const std::string &line) {
  std::lock_guard lock(mu_);
  for (const auto &client : clients_) client->offer(line);
}

void ClientSet::offer(const std::vector<std::string> &lines) {
  std::lock_guard lock(mu_);
  for (const auto &client : clients_) client->offerAll(lines);
}

// Everything waiting in logChan is taken at once, printed with one write and
// offered to each client under one lock: under a flood the cost per line
// falls as the lines pile up, and a quiet log still goes out line by line.
void broadcastLogs() {
  std::string text;
  for (;;) {
    auto lines = logChan.popAll();
    if (lines.empty()) return;
    text.clear();
    for (const auto &line : lines) {
      text += line;
      text += '\n';
    }
    say(text);
    sseClients.offer(lines);
  }
}

std::string formatEvent(std::string_view line) {
  // A browser ends a field at CR, LF or CRLF alike, so each of them starts
  // the next "data: " field; the browser joins the fields with LF.
  std::string out;
  out.reserve(line.size() + 8);
  for (;;) {
    auto end = line.find_first_of("\r\n");
    out += "data: ";
    out += line.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    bool crlf = line[end] == '\r' && end + 1 < line.size() && line[end + 1] == '\n';
    line.remove_prefix(end + (crlf ? 2 : 1));
  }
  out += '\n';
  return out;
}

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
  void finished() override {
    sayf("[SSE] Client Disconnected. Remaining Clients: {}\n", sseClients.remove(client_));
  }

 private:
  std::shared_ptr<LogQueue> client_;
};

}  // namespace

void handleLogStream(const Request &req, Response &res, const Body &) {
  res.status = 200;
  res.setHeader("Content-Type", "text/event-stream");
  res.setHeader("Cache-Control", "no-cache");
  // A client that asked to close gets the server's own "close" instead.
  if (req.header("Connection") != "close") res.setHeader("Connection", "keep-alive");
  res.setHeader("X-Accel-Buffering", "no");

  auto client = std::make_shared<LogQueue>(kClientQueueCapacity);
  sayf("[SSE] New Client Connected. Total Clients: {}\n", sseClients.add(client));
  res.stream = std::make_shared<LogStreamSource>(std::move(client));
}

}  // namespace vt
