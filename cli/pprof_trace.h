// Execution traces of the process's threads in the Chrome trace-event JSON
// format (opened by Perfetto and chrome://tracing).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/pprof_cancel.h"
#include "lib/base/error.h"

namespace plova::cli {

// One thread as /proc shows it at one moment.
struct ThreadSample {
  int tid = 0;
  char state = '?';        // R, S, D, T, Z, ...
  std::uint64_t cpu_ns = 0;  // time spent on a CPU so far
  std::string name;
};

// The process's threads now, from /proc/self/task.
std::vector<ThreadSample> sampleThreads();

// Builds a trace from successive samples: per thread, one complete event
// ("X") for every run of samples in the same scheduler state, with the CPU
// time used in it, plus process and thread name metadata.
class TraceBuilder {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TraceBuilder(Clock::time_point start) : start_(start) {}
  void add(Clock::time_point at, std::vector<ThreadSample> threads);
  // The trace object: {"traceEvents": [...], "displayTimeUnit": "ms", ...}.
  std::string json(std::chrono::microseconds interval) const;

 private:
  struct Frame {
    Clock::time_point at;
    std::vector<ThreadSample> threads;
  };
  Clock::time_point start_;
  std::vector<Frame> frames_;
};

// Samples the threads every `interval` for `duration` and returns the trace.
// A cancel ends it early with kProfilingCancelled.
[[nodiscard]] Result<std::string> recordTrace(std::chrono::microseconds duration,
                                              std::chrono::microseconds interval,
                                              Cancellation& cancel);

}  // namespace plova::cli
