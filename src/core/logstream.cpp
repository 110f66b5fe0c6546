#include "core/logstream.h"

#include "core/out.h"

namespace vt {

// Never destroyed: the fan-out and the stream tasks use them until the process ends.
LogQueue &logChan = *new LogQueue(kLogChanCapacity);
ClientSet &sseClients = *new ClientSet;

void sendLog(std::string line) { logChan.push(std::move(line)); }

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

void broadcastLogs() {
  for (;;) {
    auto line = logChan.pop();
    if (!line) return;
    say(*line + "\n");
    sseClients.offer(*line);
  }
}

std::string formatEvent(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 8);
  for (;;) {
    auto nl = line.find('\n');
    out += "data: ";
    out += line.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    line.remove_prefix(nl + 1);
  }
  out += '\n';
  return out;
}

void handleLogStream(const Request &req, Response &res, const Body &) {
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  // A client that asked to close gets the server's own "close" instead.
  if (req.get_header_value("Connection") != "close") res.set_header("Connection", "keep-alive");
  res.set_header("X-Accel-Buffering", "no");

  auto client = std::make_shared<LogQueue>(kClientQueueCapacity);
  sayf("[SSE] New Client Connected. Total Clients: {}\n", sseClients.add(client));

  auto nextBeat = std::chrono::steady_clock::now() + kHeartbeatInterval;
  res.set_chunked_content_provider(
      "text/event-stream",
      [client, nextBeat](std::size_t, httplib::DataSink &sink) mutable {
        if (auto line = client->popUntil(nextBeat)) {
          std::string event = formatEvent(*line);
          return sink.write(event.data(), event.size());
        }
        if (client->closed()) return false;
        // A missed beat is not made up for: like a ticker, it just waits for the next one.
        auto now = std::chrono::steady_clock::now();
        nextBeat += kHeartbeatInterval;
        if (nextBeat < now) nextBeat = now + kHeartbeatInterval;
        return sink.write(kHeartbeat.data(), kHeartbeat.size());
      },
      [client](bool) { sayf("[SSE] Client Disconnected. Remaining Clients: {}\n", sseClients.remove(client)); });
}

}  // namespace vt
