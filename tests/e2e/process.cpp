/*
 * Runs a program with its standard streams bound to files in a temporary directory, so neither
 * side can block on a full pipe. start() writes the input and forks; finish() waits, reads the
 * output files and deletes the directory, so it is called once for each started process. shell()
 * builds on the two through run().
 */
#include "tests/e2e/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace plova::testing {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Process Process::start(const std::vector<std::string>& argv, const EnvMap& env,
                       const std::string& input) {
  Process p;
  char tmpl[] = "/tmp/plova-e2e-proc-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  p.dir_ = tmpl;
  // The temporary stream closes at the end of the statement, so the whole input is in the file
  // before the fork.
  std::ofstream(p.dir_ + "/in", std::ios::binary) << input;

  // The argument and environment arrays are built before the fork, which leaves the child only
  // plain system calls to make. The pointers refer into `env_text` and `args`, which must not
  // change afterwards.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const std::string in = p.dir_ + "/in", out = p.dir_ + "/out", err = p.dir_ + "/err";

  p.pid_ = ::fork();
  if (p.pid_ < 0) throw std::runtime_error("fork failed");
  if (p.pid_ == 0) {
    const int fi = ::open(in.c_str(), O_RDONLY);
    const int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child reports its own trouble by exit status: 126 when a stream file cannot be opened,
    // 127 when execve returns.
    if (fi < 0 || fo < 0 || fe < 0) ::_exit(126);
    ::dup2(fi, 0);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  return p;
}

Outcome Process::finish() {
  Outcome o;
  int status = 0;
  // A signal can interrupt the wait, which is then repeated.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = slurp(dir_ + "/out");
  o.err = slurp(dir_ + "/err");
  std::filesystem::remove_all(dir_);
  return o;
}

Outcome shell(const std::string& command, bool must) {
  Outcome o = run({"/bin/sh", "-c", command}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  if (must) {
    EXPECT_EQ(o.status, 0) << command << "\n" << o.out << o.err;
  }
  return o;
}

}  // namespace plova::testing
