// The last status reply of the nginx page, kept until something changes
// nginx or its sites. A refresh that began before a clearing never stores
// its (older) reply afterwards.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace vt {

class NginxStatusCache {
 public:
  std::optional<std::string> get() const {
    std::shared_lock lock(mu_);
    return reply_;
  }
  // Taken before building a reply; store() keeps the reply only if nothing
  // cleared the cache in between.
  std::uint64_t generation() const {
    std::shared_lock lock(mu_);
    return generation_;
  }
  void store(std::string reply, std::uint64_t builtAt) {
    std::unique_lock lock(mu_);
    if (builtAt == generation_) reply_ = std::move(reply);
  }
  void clear() {
    std::unique_lock lock(mu_);
    reply_.reset();
    ++generation_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<std::string> reply_;
  std::uint64_t generation_ = 0;
};

}  // namespace vt
