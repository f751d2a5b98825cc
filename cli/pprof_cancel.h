// A one-way stop signal that long profiling requests wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace plova::cli {

class Cancellation {
 public:
  // Wakes every waiter; later waits return at once.
  void cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  // Waits `d`; false when cancelled before it passed.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return cancelled_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

}  // namespace plova::cli
