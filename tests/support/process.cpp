/*
 * Runs child programs with their standard streams on pipes. The Process constructor forks,
 * executes and feeds standard input; pump() then moves output into result_, and wait() pumps until
 * both pipes close or the deadline passes before it reaps the child. waitForErr() uses the same
 * pump() and result_, so output read while waiting is still in the final result. Temporary
 * directories and small file helpers complete the set-up for tests.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace plova::testing {

std::map<std::string, std::string> baseEnv(const std::string& home) {
  const char* path = std::getenv("PATH");
  return {{"PATH", path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", home}};
}

Process::Process(std::vector<std::string> argv, ProcessOptions options) {
  int out[2], err[2], in[2];
  // O_CLOEXEC drops the original pipe ends at execve, while the dup2 copies on 0, 1 and 2 stay
  // open. Otherwise the child would hold the write end of its own standard input and never see its
  // end.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
  std::vector<char*> env_ptrs, argv_ptrs;
  // These pointers refer into env_text and argv, so both must be complete and stay unchanged until
  // execve. Building them before fork keeps allocation out of the child.
  for (auto& e : env_text) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  for (auto& a : argv) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The signal mask and ignored signals survive execve, so the child resets them; SIGPIPE
    // matters because this constructor ignores it in the parent.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGUSR2, SIGPIPE}) ::signal(s, SIG_DFL);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // execve does no PATH search, so argv[0] must be a path. A failure here shows as exit code
    // 127, a failed chdir as 126; _exit skips the parent's exit handlers and buffered output.
    execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: while it held a write end, out and err
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  // Standard input is small in tests: write it whole and close.
  size_t off = 0;
  const std::string& data = options.stdin_data;
  ::signal(SIGPIPE, SIG_IGN);
  // A short write continues from off. If the child has closed its input, the ignored SIGPIPE turns
  // into a write error that ends the loop.
  while (off < data.size()) {
    ssize_t n = ::write(in[1], data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(in[1]);
  deadline_ = std::chrono::steady_clock::now() + options.timeout;
}

Process::~Process() {
  // Reaps a child that nobody waited for, so that a test leaving early leaves no running process
  // or zombie.
  if (!done_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Reads what is available for up to `timeout`; false once both pipes closed.
bool Process::pump(std::chrono::milliseconds timeout) {
  // poll skips negative descriptors, so a stream already closed needs no special case.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int open = (out_fd_ >= 0) + (err_fd_ >= 0);
  if (open == 0) return false;
  int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (n <= 0) return true;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    // A hang-up can arrive without POLLIN. It must still lead to a read, whose 0 closes the
    // descriptor; otherwise poll would return at once every time.
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(got));
    } else {
      close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

bool Process::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // Searches all of standard error collected so far, so text that arrived before the call matches
  // immediately.
  while (result_.err.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    if (!pump(std::chrono::milliseconds(50)) && result_.err.find(text) == std::string::npos) {
      return false;
    }
  }
  return true;
}

void Process::signal(int sig) { ::kill(pid_, sig); }

ProcessResult Process::wait() {
  // The loop ends when both pipes close, not when the child exits: a grandchild that inherited
  // them keeps it going up to the deadline.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (std::chrono::steady_clock::now() >= deadline_) {
      ::kill(pid_, SIGKILL);
      result_.err += "\n[killed after the test's time-out]";
      break;
    }
    pump(std::chrono::milliseconds(100));
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  done_ = true;
  // The field that does not apply keeps its default: exit(3) gives exit_code 3 and signal 0, while
  // SIGKILL gives exit_code -1 and signal 9.
  if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}

ProcessResult run(std::vector<std::string> argv, ProcessOptions options) {
  Process p(std::move(argv), std::move(options));
  return p.wait();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "plova-test.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is flushed before the
  // path is returned.
  std::ofstream(p) << content;
  return p.string();
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace plova::testing
