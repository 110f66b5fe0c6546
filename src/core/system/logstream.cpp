#include "core/system/logstream.h"

#include <utility>

#include "core/base/out.h"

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

}  // namespace vt
