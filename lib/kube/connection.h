// One client connection, plain TCP or TLS (Mbed TLS), directly or through an
// HTTP proxy's tunnel. Every wait is bounded by the deadline in force; a
// wait that runs past it fails with kDeadlineExceeded.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/kube/context.h"
#include "lib/kube/proxy.h"

namespace plova::kube {

struct TlsSettings {
  std::string ca_pem;  // empty: the system's trust store
  bool insecure = false;
  // The name the server's certificate must carry: a DNS name, sent as SNI,
  // or an IP address, matched against the certificate's IP entries.
  std::string server_name;
  std::string cert_pem;  // client certificate and key, optional
  std::string key_pem;
};

// What verification and the handshake need, built once for many connections.
class TlsContext {
 public:
  static Result<std::unique_ptr<TlsContext>> create(const TlsSettings& settings);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

 private:
  friend class Connection;
  TlsContext();
  struct State;
  std::unique_ptr<State> s_;
};

struct Endpoint {
  std::string host;  // without brackets
  std::string port;
};

class Connection {
 public:
  // Connects to `target` (through `proxy` when given: a CONNECT tunnel when
  // `tls` is set, else a plain connection to the proxy) and does the TLS
  // handshake when `tls` is set.
  static Result<std::unique_ptr<Connection>> open(const Endpoint& target,
                                                  const std::optional<ProxyUrl>& proxy,
                                                  TlsContext* tls, std::string_view user_agent,
                                                  std::optional<Clock::time_point> deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Status write(std::string_view data, std::optional<Clock::time_point> deadline);
  // Up to `n` bytes; 0 when the peer has closed.
  Result<size_t> read(char* buf, size_t n, std::optional<Clock::time_point> deadline);

 private:
  Connection() = default;
  Status waitFor(short events);
  Status handshake(TlsContext& tls);
  Status rawWrite(std::string_view data);
  Result<size_t> rawRead(char* buf, size_t n);
  static int sendCallback(void* self, const unsigned char* buf, size_t len);
  static int recvCallback(void* self, unsigned char* buf, size_t len);

  struct Tls;
  int fd_ = -1;
  std::optional<Clock::time_point> deadline_;
  std::string where_;  // host:port, for messages
  std::optional<Error> io_error_;  // the socket's error behind a TLS failure
  std::unique_ptr<Tls> tls_;
};

}  // namespace plova::kube
