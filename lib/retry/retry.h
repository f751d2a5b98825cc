// A retry loop with exponential back-off, an attempt limit, a deadline and
// terminal errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "lib/base/error.h"

namespace plova::retry {

using Clock = std::chrono::steady_clock;

struct Settings {
  int attempts = 1;                         // most attempts; below 1 counts as 1
  std::chrono::nanoseconds initial_delay{};  // first back-off step
  std::chrono::nanoseconds max_delay{};      // back-off ceiling
};

// A uniform draw from [0, n); 0 when n is 0.
using RandomSource = std::function<std::uint64_t(std::uint64_t n)>;
// Waits `delay` or until `deadline`, whichever comes first; false when the
// deadline came first.
using Sleeper = std::function<bool(std::chrono::nanoseconds delay, Clock::time_point deadline)>;

// A source seeded from the current time.
RandomSource timeSeededRandom();
// Sleeps on the steady clock.
bool sleepUntilDeadline(std::chrono::nanoseconds delay, Clock::time_point deadline);

// The wait after failed attempt `step` (1-based): with r drawn from [0, d),
// p = 2^step * (d + r); d + p while that stays within the ceiling m and far
// from overflow, else d + m/2 + s with s drawn from [0, m/2).
std::chrono::nanoseconds backoffDelay(int step, std::chrono::nanoseconds initial,
                                      std::chrono::nanoseconds ceiling, const RandomSource& random);

struct Hooks {
  RandomSource random;  // default: timeSeededRandom() at loop start
  Sleeper sleep;        // default: sleepUntilDeadline
};

// Runs `attempt` until it succeeds. Ends with the last attempt's error after
// `settings.attempts` attempts, at once on a terminal error, or when the
// deadline passes during a wait. A running attempt is never interrupted.
[[nodiscard]] Status retry(const Settings& settings, Clock::time_point deadline,
                           const std::function<Status()>& attempt, Hooks hooks = {});

}  // namespace plova::retry
