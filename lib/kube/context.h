// A deadline carried down the calls of one operation. A child's deadline is
// the earlier of its own limit and its parent's.
#pragma once

#include <chrono>
#include <optional>

#include "lib/base/error.h"

namespace plova::kube {

using Clock = std::chrono::steady_clock;

// Errors of an expired deadline answer is(kDeadlineExceeded).
inline constexpr ErrorValue kDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  // No deadline.
  static Context background() { return Context(); }
  static Context withDeadline(Clock::time_point deadline) { return Context(deadline); }

  // A child that ends `timeout` from now, or with this one if that is earlier.
  Context withTimeout(Clock::duration timeout) const {
    auto mine = Clock::now() + timeout;
    if (deadline_ && *deadline_ < mine) return *this;
    return Context(mine);
  }

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  bool expired(Clock::time_point now = Clock::now()) const {
    return deadline_ && now >= *deadline_;
  }

 private:
  Context() = default;
  explicit Context(Clock::time_point d) : deadline_(d) {}
  std::optional<Clock::time_point> deadline_;
};

}  // namespace plova::kube
