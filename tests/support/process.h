// Runs a real program for tests: arguments, environment and standard input
// in; exit status, standard output and standard error out. A started
// process can be signalled while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plova::testing {

struct ProcessResult {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  std::string out;
  std::string err;
  bool exited() const { return signal == 0 && exit_code >= 0; }
};

struct ProcessOptions {
  // The whole environment of the child (nothing is inherited).
  std::map<std::string, std::string> env{};
  std::string stdin_data{};
  std::string cwd{};
  std::chrono::milliseconds timeout{30000};
};

// The environment needed to run anything: PATH, and HOME pointed at `home`.
std::map<std::string, std::string> baseEnv(const std::string& home);

// The whole file as text; empty when it cannot be read.
std::string readText(const std::string& path);

class Process {
 public:
  Process(std::vector<std::string> argv, ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard error contains `text`; false on exit or time-out.
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout);
  void signal(int sig);
  // Collects the rest of the output and the exit status.
  ProcessResult wait();
  pid_t pid() const { return pid_; }

 private:
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  ProcessResult result_;
  bool done_ = false;
};

// Runs to the end.
ProcessResult run(std::vector<std::string> argv, ProcessOptions options);

// A fresh temporary directory, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace plova::testing
