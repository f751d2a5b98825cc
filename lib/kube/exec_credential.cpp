/*
 * Gets credentials by running a configured command and reading the JSON it prints. runExecPlugin
 * builds arguments and environment, forks, learns over one pipe whether exec worked, then collects
 * standard output over another until it ends, grows too large or the deadline passes. Every return
 * after a successful fork comes after the child was reaped. Output reaches decode only when the
 * plugin did not end with a failure, and must then repeat the requested apiVersion and hold a
 * usable credential.
 */
#include "lib/kube/exec_credential.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "lib/kube/base64.h"
#include "lib/kube/environment.h"

namespace plova::kube {
namespace {

using nlohmann::json;

// Owns one descriptor, with -1 for none. It can't be copied, since two owners would close the same
// number twice, perhaps after it was reused.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The child's exit, waited for without leaving a zombie.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string withHint(std::string text, const ExecConfig& exec) {
  if (!exec.install_hint.empty()) text += "; " + exec.install_hint;
  return text;
}

Result<ExecCredential> decode(const std::string& out, const ExecConfig& exec) {
  // With exceptions off, bad JSON gives a discarded value, which is no object, so the check below
  // covers both.
  json doc = json::parse(out, nullptr, /*allow_exceptions=*/false);
  std::string what = fmt::format("exec plugin \"{}\"", exec.command);
  if (!doc.is_object()) return failf("{}: output is not a JSON object", what);
  // A missing key and a value that isn't a string both read as empty.
  auto text = [&](const json& o, const char* key) -> std::string {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text(doc, "kind") != "ExecCredential") return failf("{}: output is no ExecCredential", what);
  if (text(doc, "apiVersion") != exec.api_version) {
    return failf("{}: answered with apiVersion \"{}\", expected \"{}\"", what,
                 text(doc, "apiVersion"), exec.api_version);
  }
  auto status = doc.find("status");
  if (status == doc.end() || !status->is_object())
    return failf("{}: no status in its answer", what);
  ExecCredential cred;
  cred.token = text(*status, "token");
  cred.cert_data = text(*status, "clientCertificateData");
  cred.key_data = text(*status, "clientKeyData");
  if (cred.cert_data.empty() != cred.key_data.empty()) {
    return failf("{}: a client certificate needs its key and a key its certificate", what);
  }
  // The pair is complete or absent by now, so testing the certificate alone is enough.
  if (cred.token.empty() && cred.cert_data.empty()) {
    return failf("{}: neither a token nor a client certificate in its answer", what);
  }
  return cred;
}

}  // namespace

std::string execInfo(const ExecConfig& exec, const RestConfig& cluster) {
  json spec = {{"interactive", false}};
  if (exec.provide_cluster_info) {
    json c = {{"server", cluster.host}};
    if (!cluster.tls_server_name.empty()) c["tls-server-name"] = cluster.tls_server_name;
    if (cluster.insecure) c["insecure-skip-tls-verify"] = true;
    if (!cluster.ca_data.empty()) c["certificate-authority-data"] = base64Encode(cluster.ca_data);
    spec["cluster"] = std::move(c);
  }
  return json{{"apiVersion", exec.api_version}, {"kind", "ExecCredential"}, {"spec", spec}}.dump();
}

Result<ExecCredential> runExecPlugin(const ExecConfig& exec, const RestConfig& cluster,
                                     const Context& ctx, size_t max_output) {
  std::string what = fmt::format("exec plugin \"{}\"", exec.command);
  if (exec.interactive_mode == "Always") {
    return failf("{}: needs an interactive terminal, which this program never has", what);
  }
  if (ctx.expired())
    return fail(Error::wrapping(Error(kDeadlineExceeded),
                                what + ": " + std::string(kDeadlineExceeded.text)));

  // Everything the child needs is built before fork.
  std::vector<std::string> args{exec.command};
  args.insert(args.end(), exec.args.begin(), exec.args.end());
  Environment env = Environment::fromProcess();
  for (const auto& [k, v] : exec.env) env.set(k, v);
  // Set last, so neither an inherited nor a configured value of this name survives.
  env.set("KUBERNETES_EXEC_INFO", execInfo(exec, cluster));
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env.vars()) env_lines.push_back(k + "=" + v);
  // These pointers lead into args and env_lines, which must be complete by now: growing either
  // vector could move its strings and leave the pointers dangling.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_lines) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the plugin, while the copies dup2 makes lack
  // the flag and stay open as its standard streams.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errnoError("pipe", "", errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errnoError("pipe", "", errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return fail(errnoError("open", "/dev/null", errno));

  pid_t pid = ::fork();
  if (pid < 0) return fail(errnoError("fork", "", errno));
  if (pid == 0) {
    ::dup2(null_in.get(), 0);
    ::dup2(out_w.get(), 1);
    ::execvpe(argv[0], argv.data(), envp.data());
    // Reached only when exec failed. The errno goes to the parent through err_w, and _exit skips
    // destructors and the flushing of stdio buffers copied from the parent.
    int err = errno;
    ssize_t ignored = ::write(err_w.get(), &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  // The parent must drop its own write ends, or the reads below would never see the end of either
  // pipe.
  out_w.reset();
  err_w.reset();

  int exec_errno = 0;
  ssize_t got;
  // A successful exec closes the child's err_w, so read returns 0; a failed one delivers the whole
  // int.
  while ((got = ::read(err_r.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (got == sizeof exec_errno) {
    reap(pid);
    if (exec_errno == ENOENT) return fail(Error(withHint(what + ": executable not found", exec)));
    return fail(Error(withHint(fmt::format("{}: {}", what, std::strerror(exec_errno)), exec)));
  }

  std::string out;
  std::string problem;
  for (;;) {
    int timeout_ms = -1;
    if (const auto& d = ctx.deadline()) {
      // Rounding up makes 0.3 ms left wait 1 ms instead of polling with 0 in a tight loop. The cap
      // of 1 << 30 below keeps the value within int; a longer wait just goes round again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
      if (left <= 0) {
        problem = std::string(kDeadlineExceeded.text);
        break;
      }
      timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{out_r.get(), POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      problem = errnoError("poll", "", errno).message();
      break;
    }
    if (r == 0) continue;  // the deadline check above ends it
    char buf[8192];
    ssize_t n = ::read(out_r.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each read, so out passes the limit by at most one buffer.
    if (out.size() > max_output) {
      problem = fmt::format("output larger than {} bytes", max_output);
      break;
    }
  }
  // The kill comes before reap, since waitpid would otherwise last until the plugin ends by
  // itself.
  if (!problem.empty()) {
    ::kill(pid, SIGKILL);
    reap(pid);
    Error err(fmt::format("{}: {}", what, problem));
    if (problem == kDeadlineExceeded.text)
      return fail(Error::wrapping(Error(kDeadlineExceeded), err.message()));
    return fail(std::move(err));
  }
  int status = reap(pid);
  // Tested before decoding, so JSON printed by a failing plugin is ignored.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return fail(
        Error(withHint(fmt::format("{}: exited with status {}", what, WEXITSTATUS(status)), exec)));
  }
  if (WIFSIGNALED(status)) {
    return fail(
        Error(withHint(fmt::format("{}: killed by signal {}", what, WTERMSIG(status)), exec)));
  }
  return decode(out, exec);
}

}  // namespace plova::kube
