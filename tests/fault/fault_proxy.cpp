/*
 * Relays TCP connections between two loopback ports and disturbs them as the current fault asks:
 * late chunks, an answer cut short, garbage, or silence. One thread runs a poll loop that owns the
 * connections; bytes read from one side are queued with a due time and written to the other once
 * due. Callers share only the fault, the counters and the stop flag with that thread. A connection
 * keeps the kind of fault in force when it was accepted, so setFault() has to come before the
 * connect it is meant for.
 */
#include "tests/fault/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace plova::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A piece of data as one read returned it, held back until `due`.
struct Chunk {
  std::string data;
  Clock::time_point due;
};

// The bytes of one direction that wait to be written, in order.
struct Queue {
  std::deque<Chunk> chunks;

  bool ready(Clock::time_point now) const { return !chunks.empty() && chunks.front().due <= now; }
  void push(std::string data, Clock::time_point due) {
    // A chunk is never due before the one ahead of it, or a shortened delay would reorder the
    // stream. If the last chunk is due at 500 ms and a new one at 100 ms, the new one is moved to
    // 500 ms.
    if (!chunks.empty()) due = std::max(due, chunks.back().due);
    chunks.push_back({std::move(data), due});
  }
};

// Not a TLS record: the client's handshake fails on it.
const std::string kGarbage = [] {
  std::string g = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
  unsigned x = 2463534242u;
  for (int i = 0; i < 1024; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    g.push_back(static_cast<char>(x & 0xff));
  }
  return g;
}();

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Connects while the socket is still blocking, so the outcome is known on return, and only then
// makes it non-blocking for the poll loop. Returns -1 on failure, with nothing left open.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  setNonBlocking(fd);
  return fd;
}

// Writes what is due; false once the peer is gone.
bool flush(int fd, Queue& q, Clock::time_point now) {
  while (q.ready(now)) {
    Chunk& c = q.chunks.front();
    ssize_t n = ::send(fd, c.data.data(), c.data.size(), MSG_NOSIGNAL);
    // A full socket buffer or a signal is no loss of the peer: the chunk stays at the front for a
    // later round.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.data.erase(0, static_cast<size_t>(n));
    // After a partial send the rest stays queued until poll reports the socket writable again.
    if (!c.data.empty()) return true;
    q.chunks.pop_front();
  }
  return true;
}

}  // namespace

// Both ends of one relayed connection, used by the loop thread alone. It owns its two descriptors,
// so dropping it from the list closes them.
struct FaultProxy::Conn {
  ProxyFault fault;
  int client = -1;
  int upstream = -1;
  Queue to_upstream;
  Queue to_client;
  // Counts reads from the client, not requests. A cut looks at it to let the answer to the first
  // read through whole.
  long client_chunks = 0;
  // Upstream bytes counted towards `cut_after`, starting with the client's second read.
  size_t answer_bytes = 0;
  bool garbage_sent = false;
  bool closing = false;  // closes once to_client is written
  bool dead = false;

  ~Conn() {
    if (client >= 0) ::close(client);
    if (upstream >= 0) ::close(upstream);
  }
  void closeUpstream() {
    if (upstream >= 0) ::close(upstream);
    upstream = -1;
  }
};

// Binds port 0 so that the kernel picks a free port, then reads it back with getsockname. The
// thread starts last, when the descriptors it uses exist.
FaultProxy::FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("fault proxy: unable to listen on the loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { loop(); });
}

FaultProxy::~FaultProxy() {
  // The flag is set before the pipe is written, so the loop finds it set when the byte wakes it.
  // The descriptors are closed only after the join, as the loop uses them until then.
  stop_ = true;
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FaultProxy::setFault(const ProxyFault& fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
}

ProxyFault FaultProxy::fault() const {
  std::lock_guard lock(mu_);
  return fault_;
}

ProxyStats FaultProxy::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void FaultProxy::loop() {
  using Kind = ProxyFault::Kind;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<pollfd> fds;
  char buf[16384];

  auto count = [this](long ProxyStats::*field) {
    std::lock_guard lock(mu_);
    ++(stats_.*field);
  };
  auto onClientData = [&](Conn& c, std::string data, Clock::time_point now) {
    ++c.client_chunks;
    switch (c.fault.kind) {
      case Kind::kPass:
      case Kind::kCut:
        if (c.upstream >= 0) c.to_upstream.push(std::move(data), now);
        break;
      // The delay is looked up again for each chunk, so a new delay also reaches connections
      // already open. Once the fault is no longer a delay, chunks are queued with no wait of their
      // own.
      case Kind::kDelay: {
        const ProxyFault f = fault();
        const auto delay = f.kind == Kind::kDelay ? f.delay : std::chrono::milliseconds(0);
        c.to_upstream.push(std::move(data), now + delay);
        count(&ProxyStats::delayed_chunks);
        break;
      }
      case Kind::kGarbage:
        // One garbage answer goes out per connection, however many chunks the client sends. The
        // connection then stays open until the client ends it.
        if (!c.garbage_sent) {
          c.to_client.push(kGarbage, now);
          c.garbage_sent = true;
          count(&ProxyStats::garbage_answers);
        }
        break;
      // The data is read and dropped, and the connection is kept open without an answer.
      case Kind::kSilent:
        break;
    }
  };
  auto onUpstreamData = [&](Conn& c, std::string data, Clock::time_point now) {
    if (c.fault.kind == Kind::kDelay) {
      const ProxyFault f = fault();
      const auto delay = f.kind == Kind::kDelay ? f.delay : std::chrono::milliseconds(0);
      c.to_client.push(std::move(data), now + delay);
      count(&ProxyStats::delayed_chunks);
      return;
    }
    if (c.fault.kind == Kind::kCut && c.client_chunks >= 2) {
      // With `cut_after` 100 and 60 bytes passed on, 40 are left. A chunk of 70 is trimmed to 40
      // and ends the connection; a chunk of 30 passes whole and raises the count to 90. The
      // upstream is closed at the cut, so no further data gets here and the subtraction stays at
      // zero or above.
      const size_t allowed = c.fault.cut_after - c.answer_bytes;
      if (data.size() >= allowed) {
        data.resize(allowed);
        c.answer_bytes += allowed;
        c.closing = true;
        c.closeUpstream();
        count(&ProxyStats::cuts);
      } else {
        c.answer_bytes += data.size();
      }
    }
    // A cut with nothing left to pass on leaves no data to queue.
    if (!data.empty()) c.to_client.push(std::move(data), now);
  };

  while (!stop_) {
    auto now = Clock::now();
    fds.assign({{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}});
    // Without a chunk waiting for its time, poll sleeps until a descriptor or the wake pipe has
    // something.
    int timeout = -1;
    auto consider = [&](const Queue& q) {
      if (q.chunks.empty() || q.chunks.front().due <= now) return;
      // Rounded up, since poll counts whole milliseconds: with 1.2 ms left it waits 2. Rounding
      // down would wake it early and have it spin until the chunk is due.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(q.chunks.front().due - now);
      const int ms = static_cast<int>(left.count());
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    for (const auto& c : conns) {
      // POLLOUT is asked for only when a chunk is due; an idle socket is nearly always writable
      // and would keep poll from sleeping. A closing connection takes no more client data.
      const short client_events = static_cast<short>((c->closing ? 0 : POLLIN) |
                                                      (c->to_client.ready(now) ? POLLOUT : 0));
      fds.push_back({c->client, client_events, 0});
      const short upstream_events =
          static_cast<short>(POLLIN | (c->to_upstream.ready(now) ? POLLOUT : 0));
      fds.push_back({c->upstream, upstream_events, 0});  // a negative fd is skipped
      consider(c->to_client);
      consider(c->to_upstream);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      // The pipe is non-blocking, so the read loop empties it and then stops.
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    now = Clock::now();
    // Connections accepted below have no entries in `fds` yet, so the read pass covers only those
    // that were polled.
    const size_t open = conns.size();
    if ((fds[1].revents & POLLIN) != 0) {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        auto c = std::make_unique<Conn>();
        c->client = fd;
        c->fault = fault();
        count(&ProxyStats::connections);
        if (c->fault.kind == Kind::kSilent) count(&ProxyStats::silent_connections);
        if (c->fault.kind != Kind::kGarbage && c->fault.kind != Kind::kSilent) {
          c->upstream = connectLoopback(upstream_port_);
          // Still added to the list, so that the removal at the end of the round closes the
          // client.
          if (c->upstream < 0) c->dead = true;
        }
        conns.push_back(std::move(c));
      }
    }
    for (size_t i = 0; i < open; ++i) {
      Conn& c = *conns[i];
      // Two entries lead the array, then each connection has a pair: connection 0 uses 2 and 3,
      // connection 1 uses 4 and 5.
      const pollfd& cf = fds[2 + 2 * i];
      const pollfd& uf = fds[3 + 2 * i];
      if (!c.closing && (cf.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t n = ::read(c.client, buf, sizeof buf);
        if (n > 0) {
          onClientData(c, std::string(buf, static_cast<size_t>(n)), now);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          // When the client ends its side, the connection is dropped after this round, along with
          // chunks that are not yet due.
          c.dead = true;
        }
      }
      if (c.upstream >= 0 && uf.fd == c.upstream &&
          (uf.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t n = ::read(c.upstream, buf, sizeof buf);
        if (n > 0) {
          onUpstreamData(c, std::string(buf, static_cast<size_t>(n)), now);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          // The upstream's end is passed on late: what is queued for the client is written first,
          // delayed chunks included.
          c.closing = true;
          c.closeUpstream();
        }
      }
    }
    now = Clock::now();
    for (auto& c : conns) {
      if (!flush(c->client, c->to_client, now)) c->dead = true;
      if (c->upstream >= 0 && !flush(c->upstream, c->to_upstream, now)) c->dead = true;
      // A closing connection ends only once its last byte for the client has been handed to the
      // socket.
      if (c->closing && c->to_client.chunks.empty()) c->dead = true;
    }
    std::erase_if(conns, [](const auto& c) { return c->dead; });
  }
}

}  // namespace plova::testing
