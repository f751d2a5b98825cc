/*
 * Runs an httplib server whose listener and open connections can be cut off from another thread.
 * HttpServer forwards to Http, where bind resolves the address and opens the listener, and run
 * blocks in httplib's accept loop. That loop hands each accepted socket to
 * process_and_close_socket, which records it and serves its requests through a Connection. One
 * mutex guards the closing flag, the port and the set of sockets; shut uses them to stop the
 * listener and the connections, then cancels handlers that are waiting on something other than
 * their socket.
 */
#include "cli/http_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <httplib.h>


namespace plova::cli {
namespace {

struct Endpoint {
  std::string host;  // numeric
  int port = 0;
};

// Splits "host:port", "[v6]:port" or ":port".
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& address) {
  const auto err = [&](const char* why) { return failf("address {}: {}", address, why); };
  // For "[::1]:8080" the bracket closes at index 4, so the host is the three characters from index
  // 1, "::1", and the port starts at index 6, "8080". The brackets themselves are dropped.
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string::npos) return err("missing ']' in address");
    if (close + 1 == address.size()) return err("missing port in address");
    if (address[close + 1] != ':') return err("unexpected text after ']' in address");
    return std::pair{address.substr(1, close - 1), address.substr(close + 2)};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return err("missing port in address");
  std::string host = address.substr(0, colon);
  // The split is at the last colon, so a colon left in the host means an IPv6 address without
  // brackets. "::1" would split into ":" and "1" and is refused here.
  if (host.find(':') != std::string::npos) return err("too many colons in address");
  return std::pair{std::move(host), address.substr(colon + 1)};
}

// The address to bind: the first IPv4 answer for the host, else the first
// answer; an empty host is every IPv4 interface.
Result<Endpoint> resolve(const std::string& address) {
  std::string host = "";
  std::string port = "80";
  // A wholly empty address keeps port 80. One that ends in a colon, such as "localhost:", gets
  // port 0 below, which makes bind ask the system for a free port.
  if (!address.empty()) {
    std::tie(host, port) = PLOVA_TRY(splitHostPort(address));
    // g++ 12 at -O3 reports a false -Wrestrict inside std::string's
    // assignment (clang has no such warning).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    if (port.empty()) port = "0";
#pragma GCC diagnostic pop
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host this yields the wildcard address, fit for a listener; with a named host it
  // has no effect.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
      rc != 0) {
    return failf("listen tcp {}: lookup {}: {}", address, host.empty() ? port : host, ::gai_strerror(rc));
  }
  const addrinfo* pick = list;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  char h[NI_MAXHOST];
  char p[NI_MAXSERV];
  // pick points into the list, so the address is turned into numeric text before the list is
  // freed.
  const int rc =
      ::getnameinfo(pick->ai_addr, pick->ai_addrlen, h, sizeof h, p, sizeof p, NI_NUMERICHOST | NI_NUMERICSERV);
  ::freeaddrinfo(list);
  if (rc != 0) return failf("listen tcp {}: {}", address, ::gai_strerror(rc));
  return Endpoint{h, std::atoi(p)};
}

// Waits for `events` on `fd` up to `timeout`, across signal interruptions.
bool pollFor(int fd, short events, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a wait broken by signals resumes with the time left instead of
  // starting over. After 300 ms of a 1000 ms wait, the next poll gets 700 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    // A negative timeout would make poll wait forever, so a deadline already passed becomes 0, a
    // single check without waiting.
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    // An error or hangup on the socket also counts as ready; the recv or send that follows then
    // reports it.
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// Anything below a millisecond is dropped: 5 s and 250000 us give 5250 ms, 999 us give 0.
std::chrono::milliseconds toMillis(time_t sec, time_t usec) {
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

// On failure ip and port keep what the caller put there.
void socketName(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  char h[NI_MAXHOST];
  char p[NI_MAXSERV];
  if (::getnameinfo(sa, len, h, sizeof h, p, sizeof p, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = h;
    port = std::atoi(p);
  }
}

// One accepted connection as the request parser reads and writes it.
class Connection : public httplib::Stream {
 public:
  Connection(int fd, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout)
      : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // Bytes already buffered count as readable. Polling alone would miss them, since the kernel has
  // handed them over.
  bool is_readable() const override { return pos_ < len_ || pollFor(fd_, POLLIN, read_timeout_); }
  bool is_writable() const override { return pollFor(fd_, POLLOUT, write_timeout_); }

  // Refills the buffer only when it is used up, and may return less than asked: with 30 bytes
  // left, a read of 100 returns 30. A timeout gives -1 and an orderly close by the peer gives 0.
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (!pollFor(fd_, POLLIN, read_timeout_)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const size_t k = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

  // Sends the whole range or reports -1. The timeout applies to each wait for room, not to the
  // total, so a slow but steady reader can take longer than write_timeout_.
  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      if (!pollFor(fd_, POLLOUT, write_timeout_)) return -1;
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which ends the process by default.
      const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { socketName(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socketName(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  // True when a request (or the end of the connection) is waiting.
  bool waitForRequest(std::chrono::milliseconds timeout) const {
    return pos_ < len_ || pollFor(fd_, POLLIN, timeout);
  }

 private:
  // Not owned: process_and_close_socket closes it after the last request.
  int fd_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  // Unread bytes lie between pos_ and len_. They may already belong to the next request, so one
  // Connection has to serve the socket for its whole life.
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

// The HTTP server with its connections tracked, so that a close reaches them.
class HttpServer::Http : public httplib::Server {
 public:
  explicit Http(const Routes& routes) {
    // SO_REUSEADDR only: a port held by another listener must fail to bind.
    set_socket_options([](socket_t fd) {
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Members are built before this body runs, so handlers may store the reference to cancel_ and
    // use it while this object lives.
    routes(*this, cancel_);
  }

  Status bind(const std::string& address) {
    // Held across the name lookup and the bind, so that a close cannot fall between the check of
    // closing_ and the opening of the listener.
    std::lock_guard lock(mu_);
    if (closing_) return fail(Error::wrapping(kServerClosed, fmt::format("listen tcp {}: server closed", address)));
    // A second bind succeeds without doing anything, which lets serve() call it whether or not
    // listen() came first.
    if (port_ != 0) return {};
    const Endpoint at = PLOVA_TRY(resolve(address));
    // httplib reports failure without a reason, so errno is cleared first to keep an older error
    // out of the message.
    errno = 0;
    const int port = at.port == 0 ? bind_to_any_port(at.host) : (bind_to_port(at.host, at.port) ? at.port : -1);
    if (port <= 0) {
      const int err = errno;
      return failf("listen tcp {}: {}", address, err != 0 ? std::strerror(err) : "unable to bind");
    }
    port_ = port;
    return {};
  }

  Status run(const std::string& address) {
    errno = 0;
    // The accept loop can also end in failure because shut took its listener away, so closing()
    // tells a wanted end from a real error. No lock is held while listening, or shut could not get
    // in.
    if (listen_after_bind() || closing()) return {};
    const int err = errno;
    return failf("accept tcp {}: {}", address, err != 0 ? std::strerror(err) : "listener failed");
  }

  Status shut() {
    Status status;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      // The exchange lets one caller take the descriptor. A repeated close finds INVALID_SOCKET
      // and leaves alone a number that may since belong to something else.
      const socket_t fd = svr_sock_.exchange(INVALID_SOCKET);
      if (fd != INVALID_SOCKET) {
        ::shutdown(fd, SHUT_RDWR);
        if (::close(fd) != 0) status = fail(errnoError("close", "listener", errno));
      }
      // These are shut down but not closed: that wakes the thread serving each one, which then
      // closes its own descriptor.
      for (int c : connections_) ::shutdown(c, SHUT_RDWR);
    }
    cancel_.cancel();
    return status;
  }

  int port() const {
    std::lock_guard lock(mu_);
    return port_;
  }

 private:
  bool closing() const {
    std::lock_guard lock(mu_);
    return closing_;
  }

  bool process_and_close_socket(socket_t fd) override {
    {
      std::lock_guard lock(mu_);
      // A socket accepted just before the close may arrive here after shut has walked the set. It
      // would be missed there, so it is dropped here.
      if (closing_) {
        ::close(fd);
        return false;
      }
      connections_.insert(fd);
    }
    Connection conn(fd, toMillis(read_timeout_sec_, read_timeout_usec_),
                    toMillis(write_timeout_sec_, write_timeout_usec_));
    bool ok = true;
    // Counts down the requests allowed on one connection. On the last one, left == 1 tells
    // process_request to end the connection, as does a close in progress.
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!conn.waitForRequest(std::chrono::seconds(keep_alive_timeout_sec_))) break;
      bool closed = false;
      ok = process_request(conn, left == 1 || closing(), closed, [](httplib::Request&) {});
      if (!ok || closed) break;
    }
    {
      std::lock_guard lock(mu_);
      // Removed before the descriptor is closed. Otherwise the system could reuse the number for a
      // new connection, and this erase or a concurrent shut would hit the wrong one.
      connections_.erase(fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return ok;
  }

  mutable std::mutex mu_;
  bool closing_ = false;
  int port_ = 0;
  std::set<int> connections_;
  Cancellation cancel_;
};

HttpServer::HttpServer(std::string address, const Routes& routes)
    : address_(std::move(address)), http_(std::make_unique<Http>(routes)) {}

// Defined here because destroying the unique_ptr needs the full definition of Http, which the
// header only declares.
HttpServer::~HttpServer() = default;

Status HttpServer::listen() { return http_->bind(address_); }

Status HttpServer::serve() {
  if (auto bound = http_->bind(address_); !bound) {
    // Closing before serving is an ordinary end, so it is reported as success.
    if (bound.error().is(kServerClosed)) return {};
    return bound;
  }
  return http_->run(address_);
}

Status HttpServer::close() { return http_->shut(); }

int HttpServer::port() const { return http_->port(); }

}  // namespace plova::cli
