// One run of some work shared by everyone who asks while it runs: the first
// caller does the work, callers arriving before it is done wait for that run
// and get its result. Nothing is kept afterwards: a caller arriving after a
// run finished starts a new one.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

namespace vt {

template <class T>
class SingleFlight {
 public:
  // The result of `work`, run by this caller or by the caller whose run was
  // under way. An exception of the run reaches every caller that shared it.
  template <class Work>
  T run(Work &&work) {
    std::unique_lock lock(mu_);
    if (current_) {
      auto shared = *current_;
      ++waiting_;
      lock.unlock();
      struct Leave {
        SingleFlight *self;
        ~Leave() {
          std::lock_guard l(self->mu_);
          --self->waiting_;
        }
      } leave{this};
      return shared.get();
    }
    std::promise<T> promise;
    current_ = promise.get_future().share();
    lock.unlock();
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(std::forward<Work>(work)());
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard l(mu_);
      current_.reset();  // callers from now on start a run of their own
    }
    if (error) {
      promise.set_exception(error);
      std::rethrow_exception(error);
    }
    promise.set_value(*value);
    return std::move(*value);
  }

  // How many callers are waiting for a run under way (for tests and diagnostics).
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::shared_future<T>> current_;
  std::size_t waiting_ = 0;
};

}  // namespace vt
