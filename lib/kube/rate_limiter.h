// A token bucket: `qps` tokens a second, holding at most `burst`, full at
// the start. Time is passed in, so the logic runs without a clock.
#pragma once

#include <chrono>
#include <optional>

namespace plova::kube {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // qps <= 0 disables the limit.
  RateLimiter(double qps, int burst, Clock::time_point start = Clock::now());

  // Takes a token and says how long to wait before using it. Returns nullopt
  // and takes nothing when the wait would end after `deadline`.
  std::optional<Clock::duration> reserve(Clock::time_point now,
                                         std::optional<Clock::time_point> deadline = std::nullopt);

 private:
  void refill(Clock::time_point now);

  double qps_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace plova::kube
