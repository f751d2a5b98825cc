// Runs a CNI plugin as the runtime does, one process per call, and prints
// per call: index, wall time (us), peak resident memory (KiB), exit status,
// CPU time (user + system, us).
//
//   bench_cni_runner --plugin PATH --command ADD|CHECK|DEL --stdin FILE
//       --ids PREFIX [--first I] [--count N] [--parallel P]
//       [--env K=V]... [--logs DIR]
//
// "{i}" in an --env value becomes the call's index; --command NONE leaves
// CNI_COMMAND unset.
// P processes are started together and waited for as a batch; the last
// line is "total <us>" from the first start to the last exit.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; main copies the variables as the base of each
// child's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string plugin;
  std::string command;
  std::string stdin_file;
  std::string ids = "bench";
  std::string logs;
  long first = 0;
  long count = 1;
  long parallel = 1;
  std::vector<std::string> env;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "bench_cni_runner: %s\n", why);
  std::exit(2);
}

// Every option takes a value, so arguments are consumed in pairs and a lone last one is a usage
// error. A repeated option replaces the earlier value, except --env, which accumulates.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + a).c_str());
    std::string v = argv[++i];
    if (a == "--plugin") o.plugin = v;
    else if (a == "--command") o.command = v;
    else if (a == "--stdin") o.stdin_file = v;
    else if (a == "--ids") o.ids = v;
    else if (a == "--logs") o.logs = v;
    else if (a == "--first") o.first = std::stol(v);
    else if (a == "--count") o.count = std::stol(v);
    else if (a == "--parallel") o.parallel = std::stol(v);
    else if (a == "--env") o.env.push_back(v);
    else usage(("unknown option " + a).c_str());
  }
  if (o.plugin.empty() || o.command.empty() || o.stdin_file.empty()) {
    usage("--plugin, --command and --stdin are required");
  }
  // The batch loop in main advances by this amount, so 0 would never end it.
  if (o.parallel < 1) o.parallel = 1;
  return o;
}

// What is kept per child, keyed by pid, until its exit is reported.
struct Running {
  long index;
  Clock::time_point start;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);

  // Later layers replace earlier ones by key: inherited variables, then --env, then CNI_COMMAND.
  std::map<std::string, std::string> base;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) base[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (const std::string& kv : o.env) {
    // Splits at the first '=', so the value may hold more: CNI_ARGS=A=B gives key CNI_ARGS and
    // value A=B.
    auto eq = kv.find('=');
    if (eq == std::string::npos) usage(("--env needs K=V: " + kv).c_str());
    base[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (o.command != "NONE") base["CNI_COMMAND"] = o.command;

  const auto t0 = Clock::now();
  int failures = 0;
  // With a count of 10 and 4 in parallel, batches start at 0, 4 and 8 and hold 4, 4 and 2 calls.
  for (long batch = 0; batch < o.count; batch += o.parallel) {
    std::map<pid_t, Running> running;
    const long n = std::min(o.parallel, o.count - batch);
    for (long k = 0; k < n; ++k) {
      const long index = o.first + batch + k;
      auto env = base;
      // Set on the per-call copy after the other layers, so it overrides a container ID given
      // through --env.
      env["CNI_CONTAINERID"] = o.ids + "-" + std::to_string(index);
      std::vector<std::string> flat;
      for (const auto& [key, value] : env) {
        std::string v = value;
        // Replaces only the first "{i}" in a value, and does so for inherited variables too.
        if (auto at = v.find("{i}"); at != std::string::npos) {
          v.replace(at, 3, std::to_string(index));
        }
        flat.push_back(key + "=" + v);
      }
      std::vector<char*> envp;
      // These pointers reach into the strings of flat, so they are taken only once flat has
      // stopped growing; adding to it could move the strings.
      for (auto& s : flat) envp.push_back(s.data());
      envp.push_back(nullptr);

      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      // The file is opened anew for each child, so parallel calls do not share a read offset.
      posix_spawn_file_actions_addopen(&fa, 0, o.stdin_file.c_str(), O_RDONLY, 0);
      std::string out = "/dev/null", err = "/dev/null";
      if (!o.logs.empty()) {
        out = o.logs + "/" + std::to_string(index) + ".out";
        err = o.logs + "/" + std::to_string(index) + ".err";
      }
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      std::string prog = o.plugin;
      char* args[] = {prog.data(), nullptr};
      pid_t pid = 0;
      // Taken just before the spawn, so the wall time includes process creation and loading.
      const auto start = Clock::now();
      // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
      if (int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, args, envp.data()); rc != 0) {
        std::fprintf(stderr, "posix_spawn %s: %s\n", prog.c_str(), std::strerror(rc));
        return 1;
      }
      posix_spawn_file_actions_destroy(&fa);
      running[pid] = Running{index, start};
    }
    // The whole batch must exit before the next starts, so its slowest call delays the following
    // ones.
    while (!running.empty()) {
      int status = 0;
      rusage ru{};
      // Reaps whichever child exits first, so lines come out in exit order, not index order. wait4
      // reports the usage of that one child, where getrusage would give a sum over all those
      // reaped.
      pid_t pid = wait4(-1, &status, 0, &ru);
      const auto end = Clock::now();
      if (pid < 0) {
        std::perror("wait4");
        return 1;
      }
      auto it = running.find(pid);
      if (it == running.end()) continue;
      const long us =
          std::chrono::duration_cast<std::chrono::microseconds>(end - it->second.start).count();
      // Death by signal is reported the way shells do it: signal 9 gives 137.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (code != 0) ++failures;
      // User and system time are summed in microseconds: 1 s plus 200 us and 0 s plus 300 us give
      // 1000500.
      const long cpu_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L +
                          ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
      std::printf("%ld %ld %ld %d %ld\n", it->second.index, us, ru.ru_maxrss, code, cpu_us);
      running.erase(it);
    }
  }
  const long total =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  std::printf("total %ld\n", total);
  // 3 means that at least one call failed, distinct from 1 for a spawn or wait error and 2 for bad
  // usage.
  return failures == 0 ? 0 : 3;
}
