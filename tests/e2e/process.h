// Runs programs for the end-to-end tests: a given environment, standard
// input from a string, standard output and error captured apart.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace plova::testing {

using EnvMap = std::map<std::string, std::string>;

struct Outcome {
  int status = -1;  // exit status; -1 when killed by a signal
  std::string out;
  std::string err;
};

// A started process; finish() waits for it.
class Process {
 public:
  static Process start(const std::vector<std::string>& argv, const EnvMap& env,
                       const std::string& input);
  Outcome finish();

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

inline Outcome run(const std::vector<std::string>& argv, const EnvMap& env,
                   const std::string& input = "") {
  return Process::start(argv, env, input).finish();
}

// Runs a shell command line; fails the test on a non-zero status when `must`.
Outcome shell(const std::string& command, bool must = true);

}  // namespace plova::testing
