// The /api/config reply, computed once and kept for the whole process: the
// detection behind it runs programs for every catalogue entry, so opening
// the dashboard normally costs a lookup. One request at a time recomputes;
// requests that queued behind it take its reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace vt {

class ConfigCache {
 public:
  using Reply = std::shared_ptr<const std::string>;

  enum class Source {
    Cached,           // found at once
    CachedAfterWait,  // another request computed it while this one waited
    Computed,         // computed by this request
  };
  struct Answer {
    Reply reply;
    Source source;
  };

  // The cached reply unless `refresh`; otherwise (or when there is none)
  // `compute` runs under the update lock. Its result is answered, and kept
  // unless the cache was cleared while it ran: a detection that started
  // before a provisioning run ended may have missed what the run installed.
  Answer get(bool refresh, const std::function<std::string()> &compute);

  // Forgets the reply, and any reply still being computed.
  void clear();

  bool holds() const;
  // Requests waiting for the update lock (tests and diagnostics).
  std::size_t waiting() const { return waiting_.load(); }

 private:
  mutable std::shared_mutex mu_;  // reply_ and generation_
  Reply reply_;
  std::uint64_t generation_ = 0;  // moves on at every clear()
  std::mutex update_;             // taken before mu_, never inside it
  std::atomic<std::size_t> waiting_{0};
};

}  // namespace vt
