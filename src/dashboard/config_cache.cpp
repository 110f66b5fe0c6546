/*
 * Lookups share mu_ briefly, while recomputing requests queue on update_ and run the computation
 * with mu_ free, so clear() and other lookups go on meanwhile.
 */
#include "dashboard/config_cache.h"

namespace vt {

ConfigCache::Answer ConfigCache::get(bool refresh, const std::function<std::string()> &compute) {
  if (!refresh) {
    std::shared_lock read(mu_);
    if (reply_) return {reply_, Source::Cached};
  }

  ++waiting_;
  std::unique_lock update(update_);
  --waiting_;
  std::uint64_t generation;
  {
    std::shared_lock read(mu_);
    if (reply_ && !refresh) return {reply_, Source::CachedAfterWait};
    generation = generation_;
  }
  auto reply = std::make_shared<const std::string>(compute());
  {
    std::unique_lock write(mu_);
    // A clear() during compute() moves generation_ on, say from 4 to 5, and the outdated reply is
    // not stored.
    if (generation_ == generation) reply_ = reply;
  }
  return {reply, Source::Computed};
}

void ConfigCache::clear() {
  std::unique_lock write(mu_);
  reply_.reset();
  ++generation_;
}

bool ConfigCache::holds() const {
  std::shared_lock read(mu_);
  return reply_ != nullptr;
}

}  // namespace vt
