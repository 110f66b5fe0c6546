// The live log: any part of the server puts lines into logChan; one task
// prints each line and offers it to every connected browser.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vt {

// A first-in-first-out queue with a fixed room.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full. False once closed.
  bool push(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    putLocked(std::move(item));
    return true;
  }

  // Never waits: false when full or closed.
  bool offer(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    putLocked(std::move(item));
    return true;
  }

  // Offers the items in order without waiting, as `offer` would one by one
  // (those beyond the room are dropped), under one lock and with one wake-up.
  void offerAll(const std::vector<T> &items) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    bool put = false;
    for (const auto &item : items) {
      if (items_.size() >= capacity_) break;
      items_.push_back(item);
      put = true;
    }
    if (!put) return;
    notEmpty_.notify_all();
    if (waker_) std::exchange(waker_, nullptr)();
  }

  // Waits for an item, then takes everything queued; empty once closed and empty.
  std::vector<T> popAll() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    notFull_.notify_all();
    return out;
  }

  // Never waits: everything queued. When that is nothing, `wake` is called
  // once, by the next put, instead (for a reader on an event loop).
  std::vector<T> takeAllOr(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (items_.empty()) {
      if (!closed_) waker_ = std::move(wake);
      return {};
    }
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    notFull_.notify_all();
    return out;
  }

  // Waits for an item; nullopt once closed and empty.
  std::optional<T> pop() { return popUntil(std::chrono::steady_clock::time_point::max()); }

  // Waits until `deadline` at most; nullopt when nothing came (or closed and empty).
  std::optional<T> popUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) notEmpty_.wait(lock, ready);
    else notEmpty_.wait_until(lock, deadline, ready);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    waker_ = nullptr;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void putLocked(T item) {
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    if (waker_) std::exchange(waker_, nullptr)();
  }

  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::function<void()> waker_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

using LogQueue = BoundedQueue<std::string>;

inline constexpr std::size_t kLogChanCapacity = 100;
inline constexpr std::size_t kClientQueueCapacity = 10;
inline constexpr std::chrono::seconds kHeartbeatInterval{2};

extern LogQueue &logChan;

// Puts a line into logChan, waiting while it is full. A line sent from a
// thread with a log tap (a job's thread) goes to the tap first.
void sendLog(std::string line);

// Receives every line the calling thread sends to the live log, for a scope
// (the job layer keeps a job's transcript this way); returns the one before.
using LogTap = std::function<void(const std::string &)>;
const LogTap *setLogTap(const LogTap *tap);

// The connected live-log clients, each with its own small queue.
class ClientSet {
 public:
  std::size_t add(const std::shared_ptr<LogQueue> &client);     // the count afterwards
  std::size_t remove(const std::shared_ptr<LogQueue> &client);  // likewise; closes the queue
  // Offers the line to every client without waiting; a full client misses it.
  void offer(const std::string &line);
  // The same for several lines in order, each client locked once.
  void offer(const std::vector<std::string> &lines);

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<LogQueue>> clients_;
};

extern ClientSet &sseClients;

// The fan-out task: for the life of the process.
void broadcastLogs();

}  // namespace vt
