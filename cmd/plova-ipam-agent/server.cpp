/*
 * Runs the listening side of the exchange: listen() binds the socket, serve() loops on accept, and
 * a detached thread takes each connection from the peer check to the answer. A request is read
 * whole and decoded before the agent's readiness is asked, and the handler runs only after the
 * acceptance is sent and, where the request calls for it, the plugin's go has come back.
 * Connections share the map of container mutexes, guarded by containers_mu_. stop() may come from
 * another thread while serve() is blocked; the descriptor stays open until the destructor.
 */
#include "cmd/plova-ipam-agent/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace plova::agent {
namespace {

constexpr size_t kMaxRequest = 4 << 20;
// The plugin answers kAccepted with kGo at once; one that takes longer has
// given up or is stuck, and must not find its request done behind its back.
constexpr std::chrono::milliseconds kGoTimeout{5000};

// send may take only part of the data, so the rest is sent in turn. MSG_NOSIGNAL turns a peer that
// has closed into an error here; without it SIGPIPE could end the whole agent.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errnoError("send", "", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Whether the plugin, told its request was accepted, still waits for it: it
// answers kGo at once, or has closed because it went on alone.
bool peerGoesOn(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(kGoTimeout.count()));
  } while (n < 0 && errno == EINTR);
  // Zero is the timeout: no byte and no close within 5000 ms.
  if (n <= 0) return false;
  char c = 0;
  ssize_t got;
  do {
    got = ::recv(fd, &c, 1, 0);
  } while (got < 0 && errno == EINTR);
  // A closed peer also wakes poll, but then recv gives 0. A plugin that waited 50 ms for an agent
  // stalled for 300 ms ends here, and its request is dropped.
  return got == 1 && c == ipam::kGo;
}

}  // namespace

bool Server::allowed(uid_t peer) { return peer == 0 || peer == ::geteuid(); }

Result<std::unique_ptr<Server>> Server::listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating zero, which the zeroed addr supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return failf("socket path \"{}\" is empty or too long", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    // True only when the folder was made now; one that already existed keeps its mode.
    if (std::filesystem::create_directories(folder, ec)) {
      ::chmod(folder.c_str(), 0700);
    } else if (ec) {
      return failf("unable to create {}: {}", folder.string(), ec.message());
    }
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError("socket", "", errno));
  ::unlink(path.c_str());  // a socket left by an agent that did not stop cleanly
  // Nobody but the owner may connect, from the first moment on.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Kept at once, since umask and close run before the error is built and may change errno.
  const int bind_errno = errno;
  ::umask(old);
  if (bound != 0) {
    ::close(fd);
    return fail(errnoError("bind", path, bind_errno));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 256) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(errnoError("listen", path, e));
  }
  return std::unique_ptr<Server>(new Server(path, fd));
}

Server::~Server() {
  stop();
  ::close(fd_);
}

void Server::stop() {
  // Only the first call acts, so the destructor after an explicit stop() does not unlink the path
  // a second time.
  if (stopping_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::unlink(path_.c_str());
}

void Server::serve(const std::function<bool()>& ready, const Handle& handle,
                   const std::function<void(std::string_view, std::string_view)>& warn) {
  while (!stopping_) {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (!stopping_) warn("unable to accept", std::strerror(errno));
      // Out of descriptors, the connection stays queued and accept would fail again at once; the
      // pause lets running connections close theirs.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (!stopping_ && (errno == EBADF || errno == EINVAL)) return;
      continue;
    }
    // The callbacks are copied, as the thread may outlast this call of serve().
    std::thread([this, conn, ready, handle, warn] {
      connection(conn, ready, handle, warn);
      ::close(conn);
    }).detach();
  }
}

// The pointer is copied under the map's lock, but the wait happens after that lock is dropped, so
// a busy container holds up no other.
std::shared_ptr<std::mutex> Server::lockFor(const std::string& container) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(containers_mu_);
    auto& slot = containers_[container];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  m->lock();
  return m;
}

// With a second request waiting for "c1" the count is 3 and the entry stays; erasing it would let
// a third request make a new mutex and run beside the second.
void Server::unlockFor(const std::string& container, std::shared_ptr<std::mutex> held) {
  held->unlock();
  std::lock_guard lock(containers_mu_);
  auto it = containers_.find(container);
  // Only the map's reference and ours: nobody else waits for it.
  if (it != containers_.end() && it->second == held && held.use_count() == 2) {
    containers_.erase(it);
  }
}

void Server::connection(int fd, const std::function<bool()>& ready, const Handle& handle,
                        const std::function<void(std::string_view, std::string_view)>& warn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !allowed(cred.uid)) {
    warn("refused a peer", fmt::format("uid {} pid {}", cred.uid, cred.pid));
    return;
  }
  std::string request;
  char buf[16 << 10];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    request.append(buf, static_cast<size_t>(n));
    if (request.size() > kMaxRequest) return;
    // A request that states no size ends when the plugin closes its sending side.
    if (auto size = ipam::requestSize(request); size && request.size() >= *size) break;
  }
  auto decoded = ipam::decodeRequest(request);
  if (!decoded) {
    warn("unreadable request", decoded.error().message());
    return;
  }
  if (!ready()) {
    (void)writeAll(fd, std::string(1, ipam::kNotReady));
    return;
  }
  if (!writeAll(fd, ipam::acceptance(*decoded)) || (decoded->waits_for_go && !peerGoesOn(fd))) {
    warn("the plugin gave up before its request started, left undone",
         fmt::format("{} {}", decoded->command, decoded->args.container_id));
    return;
  }
  const std::string container = decoded->args.container_id;
  auto held = lockFor(container);
  const ipam::AgentAnswer answer = handle(*decoded);
  // Unlocked before the answer is written, so a plugin slow to read does not delay the container's
  // next request.
  unlockFor(container, std::move(held));
  (void)writeAll(fd, ipam::encodeAnswer(answer));
}

}  // namespace plova::agent
