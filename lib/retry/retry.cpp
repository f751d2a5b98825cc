/*
 * Repeats an action with growing random waits. After a failure that may be retried, retry asks
 * backoffDelay for a wait and hands it to the sleeper, whose answer decides whether another
 * attempt follows. Empty hooks are filled with the clock-seeded source and the real sleep.
 */
#include "lib/retry/retry.h"

#include <bit>
#include <memory>
#include <random>
#include <thread>

namespace plova::retry {

RandomSource timeSeededRandom() {
  const auto seed = std::chrono::system_clock::now().time_since_epoch().count();
  // Copies of the returned function share this engine, so they continue one sequence of draws
  // instead of repeating it.
  auto engine = std::make_shared<std::mt19937_64>(static_cast<std::uint64_t>(seed));
  return [engine](std::uint64_t n) -> std::uint64_t {
    if (n == 0) return 0;
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(*engine);
  };
}

bool sleepUntilDeadline(std::chrono::nanoseconds delay, Clock::time_point deadline) {
  const auto now = Clock::now();
  if (deadline - now <= delay) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  std::this_thread::sleep_for(delay);
  return true;
}

std::chrono::nanoseconds backoffDelay(int step, std::chrono::nanoseconds initial,
                                      std::chrono::nanoseconds ceiling, const RandomSource& random) {
  const std::int64_t d = std::max<std::int64_t>(initial.count(), 0);
  const std::int64_t m = std::max<std::int64_t>(ceiling.count(), 0);
  const std::int64_t r = static_cast<std::int64_t>(random(static_cast<std::uint64_t>(d)));
  // floor(log2 d); -1 for 0. The bound keeps 2^step * (d + r) < 2^63.
  const int log2d = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(d))) - 1;
  // With d = 10 ms, or 10,000,000 ns, log2d is 23, so steps up to 38 compute the product and later
  // ones go straight to the ceiling branch.
  if (step >= 0 && 63 - step > log2d + 1) {
    const std::int64_t p = (std::int64_t{1} << step) * (d + r);
    if (p <= m) return std::chrono::nanoseconds(d + p);
  }
  // The wait lies in [d + m/2, d + m): for 10 ms and 500 ms, from 260 ms to just under 510 ms.
  const std::int64_t half = m / 2;
  const std::int64_t s = static_cast<std::int64_t>(random(static_cast<std::uint64_t>(half)));
  return std::chrono::nanoseconds(d + half + s);
}

Status retry(const Settings& settings, Clock::time_point deadline,
             const std::function<Status()>& attempt, Hooks hooks) {
  if (!hooks.random) hooks.random = timeSeededRandom();
  if (!hooks.sleep) hooks.sleep = sleepUntilDeadline;
  const int attempts = std::max(settings.attempts, 1);
  for (int i = 1;; ++i) {
    Status result = attempt();
    if (result) return result;
    // Tested before the wait, so the last failure returns without sleeping.
    if (i == attempts || result.error().isTerminal()) return result;
    const auto delay = backoffDelay(i, settings.initial_delay, settings.max_delay, hooks.random);
    if (!hooks.sleep(delay, deadline)) return result;
  }
}

}  // namespace plova::retry
