#include "lib/kube/rate_limiter.h"

#include <algorithm>

namespace plova::kube {

RateLimiter::RateLimiter(double qps, int burst, Clock::time_point start)
    : qps_(qps), burst_(std::max(burst, 1)), tokens_(burst_), last_(start) {}

void RateLimiter::refill(Clock::time_point now) {
  if (now <= last_) return;
  double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
  last_ = now;
}

std::optional<RateLimiter::Clock::duration> RateLimiter::reserve(
    Clock::time_point now, std::optional<Clock::time_point> deadline) {
  if (qps_ <= 0) return Clock::duration::zero();
  refill(now);
  double after = tokens_ - 1;
  Clock::duration wait = Clock::duration::zero();
  if (after < 0) {
    wait =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-after / qps_));
  }
  if (deadline && now + wait > *deadline) return std::nullopt;
  tokens_ = after;
  return wait;
}

}  // namespace plova::kube
