/*
 * Tests the delay formula on its own, then the retry loop on virtual time, then the real sleeper
 * and random source. Scripted draws replace chance, so waits can be compared to the nanosecond.
 * FakeTime records each wait and moves its own clock, which lets deadlines pass without sleeping.
 */
#include "lib/retry/retry.h"

#include <deque>
#include <vector>

#include <gtest/gtest.h>

namespace plova::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Hands out scripted draws; a draw of -1 means "the largest value below n".
RandomSource scripted(std::deque<std::int64_t> draws) {
  return [draws = std::move(draws)](std::uint64_t n) mutable -> std::uint64_t {
    // An exhausted script draws 0, so scripted({}) yields the shortest wait of each step. A call
    // with n = 0 uses up no scripted draw.
    if (draws.empty() || n == 0) return 0;
    const std::int64_t v = draws.front();
    draws.pop_front();
    return v < 0 ? n - 1 : static_cast<std::uint64_t>(v);
  };
}

struct BackoffCase {
  const char* name;
  int step;
  milliseconds d, m;
  std::deque<std::int64_t> draws;  // r, then s if the ceiling is reached
  nanoseconds want;
};

TEST(BackoffDelayTest, BoundsPerStep) {
  const milliseconds add_d{10}, add_m{500}, del_d{100}, del_m{500};
  // In "add 1 high" r is 10 ms - 1 ns, so the wait is 10 + 2 * 20 ms less 2 ns. The "del 2" pair
  // sits on the ceiling: r = 25 ms gives 4 * 125 = 500 ms, still allowed, so 600 ms in all; one
  // nanosecond more falls back to 100 + 250 = 350 ms. At step 62 the product is skipped, but r is
  // still drawn first, hence two draws.
  const std::vector<BackoffCase> cases = {
      {"add 1 low", 1, add_d, add_m, {0}, milliseconds(30)},
      {"add 1 high", 1, add_d, add_m, {-1}, milliseconds(50) - nanoseconds(2)},
      {"add 2 low", 2, add_d, add_m, {0}, milliseconds(50)},
      {"add 3 high", 3, add_d, add_m, {-1}, milliseconds(170) - nanoseconds(8)},
      {"add 4 low", 4, add_d, add_m, {0}, milliseconds(170)},
      {"add 5 below ceiling", 5, add_d, add_m, {0}, milliseconds(330)},
      {"add 5 over ceiling, s low", 5, add_d, add_m, {-1, 0}, milliseconds(260)},
      {"add 5 over ceiling, s high", 5, add_d, add_m, {-1, -1}, milliseconds(510) - nanoseconds(1)},
      {"add 6 always over", 6, add_d, add_m, {0, 0}, milliseconds(260)},
      {"add 62 no overflow", 62, add_d, add_m, {-1, -1}, milliseconds(510) - nanoseconds(1)},
      {"del 1 low", 1, del_d, del_m, {0}, milliseconds(300)},
      {"del 2 at ceiling", 2, del_d, del_m, {25'000'000}, milliseconds(600)},
      {"del 2 over ceiling", 2, del_d, del_m, {25'000'001, 0}, milliseconds(350)},
      {"zero initial delay", 3, milliseconds(0), add_m, {}, milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backoffDelay(c.step, c.d, c.m, scripted(c.draws)), c.want);
  }
}

// A loop driven on virtual time: each wait advances the clock.
struct FakeTime {
  Clock::time_point now{};
  std::vector<nanoseconds> waits;
  Sleeper sleeper() {
    // Captures this, so the FakeTime must outlive the hooks it is passed in.
    return [this](nanoseconds delay, Clock::time_point deadline) {
      waits.push_back(delay);
      // The same comparison as in sleepUntilDeadline: a wait that would end exactly at the
      // deadline counts as cut short.
      if (deadline - now <= delay) {
        now = deadline;
        return false;
      }
      now += delay;
      return true;
    };
  }
};

// The limit of 1000 is far beyond what the tests using it reach, so they end by success, a
// terminal error or the deadline.
const Settings kAdd{1000, milliseconds(10), milliseconds(500)};

TEST(RetryTest, StopsAfterTheLastAttemptWithItsError) {
  FakeTime t;
  int calls = 0;
  Status s = retry({5, milliseconds(10), milliseconds(500)}, t.now + std::chrono::hours(1),
                   [&]() -> Status { return failf("attempt {}", ++calls); },
                   {scripted({}), t.sleeper()});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "attempt 5");
  EXPECT_EQ(calls, 5);
  // With zero draws the schedule is the lower edge of each step.
  EXPECT_EQ(t.waits, (std::vector<nanoseconds>{milliseconds(30), milliseconds(50),
                                                milliseconds(90), milliseconds(170)}));
}

TEST(RetryTest, SucceedsOnALaterAttempt) {
  FakeTime t;
  int calls = 0;
  Status s = retry(kAdd, t.now + std::chrono::hours(1),
                   [&]() -> Status {
                     if (++calls < 3) return failf("busy");
                     return {};
                   },
                   {scripted({}), t.sleeper()});
  EXPECT_TRUE(s);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(t.waits.size(), 2u);
}

TEST(RetryTest, TerminalErrorStopsAtOnce) {
  FakeTime t;
  int calls = 0;
  Status s = retry(kAdd, t.now + std::chrono::hours(1),
                   [&]() -> Status {
                     if (++calls == 2) {
                       // The added context leads the message, and the mark set last is what stops
                       // the loop with most attempts unused.
                       return fail(Error("conflict").context("unable to update lease").terminal());
                     }
                     return failf("busy");
                   },
                   {scripted({}), t.sleeper()});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unable to update lease: conflict");
  EXPECT_EQ(calls, 2);
  // The single wait belongs to the first, ordinary failure.
  EXPECT_EQ(t.waits.size(), 1u);
}

TEST(RetryTest, DeadlineDuringAWaitEndsWithTheAttemptsError) {
  FakeTime t;
  int calls = 0;
  // Waits of 30, 50 and 90 ms: the third would end past 100 ms.
  Status s = retry(kAdd, t.now + milliseconds(100),
                   [&]() -> Status { return failf("unable to find free IP ({})", ++calls); },
                   {scripted({}), t.sleeper()});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unable to find free IP (3)");
  EXPECT_EQ(calls, 3);
  // After 30 + 50 = 80 ms only 20 ms remain, less than the 90 ms wait, so the clock stops at the
  // deadline and no fourth attempt runs.
  EXPECT_EQ(t.now, Clock::time_point{} + milliseconds(100));
}

TEST(RetryTest, AtLeastOneAttempt) {
  int calls = 0;
  // Zero attempts are raised to one, and its failure returns before any delay is computed, so the
  // default hooks never sleep here.
  Status s = retry({0, milliseconds(1), milliseconds(2)}, Clock::now(),
                   [&]() -> Status { return failf("x{}", ++calls); });
  ASSERT_FALSE(s);
  EXPECT_EQ(calls, 1);
}

TEST(RetryTest, RealSleeperReturnsAtAPassedDeadline) {
  // The time left is negative, hence below any delay, and the call returns without waiting the 60
  // seconds.
  EXPECT_FALSE(sleepUntilDeadline(std::chrono::seconds(60), Clock::now() - milliseconds(1)));
  EXPECT_TRUE(sleepUntilDeadline(nanoseconds(1), Clock::now() + std::chrono::seconds(60)));
}

TEST(RetryTest, TimeSeededRandomStaysInRange) {
  auto random = timeSeededRandom();
  EXPECT_EQ(random(0), 0u);
  // For n = 1 the range is [0, 0], leaving 0 as the one possible draw.
  EXPECT_EQ(random(1), 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(random(7), 7u);
}

}  // namespace
}  // namespace plova::retry
