/*
 * Samples the process's threads from /proc/self/task at a given interval and turns the samples
 * into trace-event JSON. recordTrace hands each result of sampleThreads to TraceBuilder::add, and
 * json later merges consecutive samples of a thread in the same state into one span. Every sample
 * is kept until then, so memory grows with both duration and thread count. A state change that
 * starts and ends between two samples doesn't show.
 */
#include "cli/pprof_trace.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/pprof_cpu.h"

namespace plova::cli {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads the leading digits and ignores what follows; text that doesn't start with a digit gives 0.
std::uint64_t toNumber(std::string_view s) {
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Fills state and CPU time from the task's stat and schedstat files.
bool readTask(const std::string& dir, ThreadSample& t) {
  const std::string stat = readFile(dir + "/stat");
  // "tid (comm) S ppid ...": the name may hold spaces and parentheses.
  const auto close = stat.rfind(')');
  // The last ')' ends the name: for "7 (a) b) S 1" the rest is "S 1". A thread that has exited
  // since the listing gives empty text and is dropped here.
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // fields[0] is field 3 of the line, so fields 14 and 15 are fields[11] and fields[12], and 13
  // entries are needed to hold both.
  if (fields.size() < 13) return false;
  t.state = fields[0].empty() ? '?' : fields[0][0];
  // schedstat: nanoseconds on a CPU first; stat's utime and stime (fields
  // 14 and 15 of the line) in clock ticks otherwise.
  const std::string sched = readFile(dir + "/schedstat");
  if (!sched.empty()) {
    t.cpu_ns = toNumber(sched.substr(0, sched.find(' ')));
  } else {
    const long hz = ::sysconf(_SC_CLK_TCK);
    // At 100 ticks a second, one tick is 10,000,000 ns. max keeps a failed sysconf, which returns
    // -1, from being the divisor.
    t.cpu_ns = (toNumber(fields[11]) + toNumber(fields[12])) * (1'000'000'000ULL / std::max(hz, 1L));
  }
  std::string name = readFile(dir + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  t.name = std::move(name);
  return true;
}

std::string_view stateName(char state) {
  switch (state) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "uninterruptible wait";
    case 'T': return "stopped";
    case 't': return "tracing stop";
    case 'Z': return "zombie";
    case 'I': return "idle";
    default: return "unknown";
  }
}

std::string processName() {
  std::string cmdline = readFile("/proc/self/cmdline");
  return cmdline.substr(0, cmdline.find('\0'));
}

}  // namespace

std::vector<ThreadSample> sampleThreads() {
  std::vector<ThreadSample> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    int tid = 0;
    // Skips "." and "..", which are not thread ids.
    if (std::from_chars(n.data(), n.data() + n.size(), tid).ec != std::errc()) continue;
    ThreadSample t;
    t.tid = tid;
    if (readTask("/proc/self/task/" + std::string(n), t)) out.push_back(std::move(t));
  }
  ::closedir(d);
  return out;
}

void TraceBuilder::add(Clock::time_point at, std::vector<ThreadSample> threads) {
  frames_.push_back(Frame{at, std::move(threads)});
}

std::string TraceBuilder::json(std::chrono::microseconds interval) const {
  using nlohmann::json;
  const auto micros = [this](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t - start_).count();
  };
  const int pid = static_cast<int>(::getpid());
  json events = json::array();
  events.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", pid}, {"tid", pid},
                    {"args", {{"name", processName()}}}});

  // A span is open from the sample that saw a state to the next sample that
  // saw another one (or the thread gone, or the last sample).
  struct Open {
    char state;
    Clock::time_point since;
    // The count when the span opened. last_cpu_ns is the newest one seen, for closing the span of
    // a thread that is gone.
    std::uint64_t cpu_ns;
    std::uint64_t last_cpu_ns;
  };
  std::map<int, Open> open;
  const auto closeSpan = [&](int tid, const Open& o, Clock::time_point until, std::uint64_t cpu_ns) {
    // A count that went down gives 0 rather than wrapping round in the unsigned subtraction.
    const auto used = cpu_ns >= o.cpu_ns ? cpu_ns - o.cpu_ns : 0;
    events.push_back({{"name", stateName(o.state)},
                      {"cat", "thread_state"},
                      {"ph", "X"},
                      {"pid", pid},
                      {"tid", tid},
                      {"ts", micros(o.since)},
                      {"dur", micros(until) - micros(o.since)},
                      {"args", {{"cpu_ms", static_cast<double>(used) / 1e6}}}});
  };
  // Holds the last name seen for each thread, so a renamed thread appears under its newest name.
  std::map<int, std::string> names;
  for (const Frame& f : frames_) {
    std::map<int, const ThreadSample*> seen;
    for (const ThreadSample& t : f.threads) {
      seen[t.tid] = &t;
      names[t.tid] = t.name;
    }
    // Closing comes before opening: a thread that changed state loses its old span here, and the
    // loop below then opens the new one at the same f.at, so the two meet without a gap.
    for (auto it = open.begin(); it != open.end();) {
      auto s = seen.find(it->first);
      if (s == seen.end() || s->second->state != it->second.state) {
        closeSpan(it->first, it->second, f.at,
                  s == seen.end() ? it->second.last_cpu_ns : s->second->cpu_ns);
        it = open.erase(it);
      } else {
        it->second.last_cpu_ns = s->second->cpu_ns;
        ++it;
      }
    }
    for (const auto& [tid, t] : seen) {
      if (!open.contains(tid)) open.emplace(tid, Open{t->state, f.at, t->cpu_ns, t->cpu_ns});
    }
  }
  // Spans still open end at the last sample; with only one sample they have length 0.
  if (!frames_.empty()) {
    for (const auto& [tid, o] : open) closeSpan(tid, o, frames_.back().at, o.last_cpu_ns);
  }
  for (const auto& [tid, name] : names) {
    events.push_back(
        {{"name", "thread_name"}, {"ph", "M"}, {"pid", pid}, {"tid", tid}, {"args", {{"name", name}}}});
  }
  json trace = {{"traceEvents", std::move(events)},
                {"displayTimeUnit", "ms"},
                {"otherData", {{"source", "/proc/self/task"}, {"sample_interval_us", interval.count()}}}};
  return trace.dump();
}

// Samples at the start, about once per interval and once more at the end. Waits are capped at end,
// so a duration of 25 ms with an interval of 10 ms samples near 0, 10, 20 and 25 ms. If a wait is
// cancelled, the samples so far are dropped and kProfilingCancelled is returned.
Result<std::string> recordTrace(std::chrono::microseconds duration, std::chrono::microseconds interval,
                                Cancellation& cancel) {
  const auto start = TraceBuilder::Clock::now();
  const auto end = start + duration;
  TraceBuilder trace(start);
  for (auto now = start;; now = TraceBuilder::Clock::now()) {
    trace.add(now, sampleThreads());
    if (now >= end) break;
    const auto next = std::min(now + interval, end);
    if (!cancel.waitFor(next - now)) return fail(kProfilingCancelled);
  }
  return trace.json(interval);
}

}  // namespace plova::cli
