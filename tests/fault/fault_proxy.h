// A loopback TCP proxy in front of one upstream port that misbehaves on
// purpose: it delays every chunk, cuts the answer after some bytes, answers
// with garbage, or accepts and stays silent. Bytes it forwards are passed on
// unchanged, so TLS runs end to end through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>

namespace plova::testing {

struct ProxyFault {
  enum class Kind {
    kPass,     // forward both ways
    kDelay,    // forward every chunk, each way, `delay` after it arrived
    kCut,      // forward `cut_after` bytes of the answer, then close both sides
    kGarbage,  // never reach the upstream; answer the first chunk with garbage
    kSilent,   // never reach the upstream; read and answer nothing
  };
  Kind kind = Kind::kPass;
  std::chrono::milliseconds delay{0};
  // The answer starts with the upstream's first bytes after the client's
  // second chunk (its first is the TLS ClientHello).
  std::size_t cut_after = 0;
};

struct ProxyStats {
  long connections = 0;
  long delayed_chunks = 0;
  long cuts = 0;
  long garbage_answers = 0;
  long silent_connections = 0;
};

class FaultProxy {
 public:
  explicit FaultProxy(int upstream_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  // Applies to connections accepted from now on; a delay also to the chunks
  // of open connections that arrive from now on.
  void setFault(const ProxyFault& fault);
  ProxyStats stats() const;

 private:
  struct Conn;
  void loop();
  ProxyFault fault() const;

  int upstream_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  ProxyFault fault_;
  ProxyStats stats_;
  std::thread thread_;
};

}  // namespace plova::testing
