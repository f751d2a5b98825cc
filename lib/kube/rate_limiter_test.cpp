#include "lib/kube/rate_limiter.h"

#include <gtest/gtest.h>

namespace plova::kube {
namespace {

using std::chrono::milliseconds;
using Clock = RateLimiter::Clock;

TEST(RateLimiterTest, BurstThenSteadyRate) {
  Clock::time_point t0{};
  RateLimiter limiter(20, 30, t0);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(limiter.reserve(t0), Clock::duration::zero()) << "request " << i;
  }
  // Beyond the burst each request waits one more 1/20 s.
  EXPECT_EQ(limiter.reserve(t0), milliseconds(50));
  EXPECT_EQ(limiter.reserve(t0), milliseconds(100));
  // Two seconds later the bucket is full again, but holds no more than 30.
  Clock::time_point t2 = t0 + std::chrono::seconds(10);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(limiter.reserve(t2), Clock::duration::zero()) << "request " << i;
  }
  EXPECT_EQ(limiter.reserve(t2), milliseconds(50));
}

TEST(RateLimiterTest, WaitPastDeadlineTakesNoToken) {
  Clock::time_point t0{};
  RateLimiter limiter(10, 1, t0);
  ASSERT_EQ(limiter.reserve(t0), Clock::duration::zero());
  EXPECT_EQ(limiter.reserve(t0, t0 + milliseconds(99)), std::nullopt);
  // The refused request left the bucket as it was.
  EXPECT_EQ(limiter.reserve(t0, t0 + milliseconds(100)), milliseconds(100));
}

TEST(RateLimiterTest, ZeroQpsIsUnlimited) {
  RateLimiter limiter(0, 1, Clock::time_point{});
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(limiter.reserve(Clock::time_point{}), Clock::duration::zero());
}

}  // namespace
}  // namespace plova::kube
