/*
 * Turns non-blocking sockets into blocking, deadline-bound byte streams, with Mbed TLS layered on
 * top when asked. A TlsContext is built first and may serve many connections; opening one resolves
 * the host, tries its addresses in turn, sets up a proxy tunnel if needed and then runs the
 * handshake. Socket calls are tried first and fall back to one poll helper when they would block,
 * which reads the deadline stored by the latest open, write or read. TLS traffic reaches the
 * socket through two callbacks, which park the real socket error in the connection because Mbed
 * TLS can pass back only an integer code.
 */
#include "lib/kube/connection.h"

#include <arpa/inet.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace plova::kube {
namespace {

constexpr const char* kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

// X25519 first: the cheapest key exchange; the NIST curves for servers
// without it and for the certificates' keys.
const mbedtls_ecp_group_id kCurves[] = {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1,
                                        MBEDTLS_ECP_DP_SECP384R1, MBEDTLS_ECP_DP_SECP521R1,
                                        MBEDTLS_ECP_DP_NONE};

std::string tlsText(int ret) {
  char buf[160];
  mbedtls_strerror(ret, buf, sizeof buf);
  return buf;
}

// The random generator's seed comes from the kernel's generator alone.
// Mbed TLS's own entropy pool (as Debian builds it) also runs HAVEGE, a
// timing loop of about 0.35 ms at every start that adds nothing the kernel
// does not give.
int kernelEntropy(void*, unsigned char* out, size_t len) {
  while (len > 0) {
    // With flags 0 the call blocks until the kernel's generator is initialised. It may return
    // fewer bytes than asked, so the loop advances and asks for the rest.
    ssize_t n = getrandom(out, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
    }
    out += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // A colon can only mean an IPv6 address here, which needs brackets to keep its colons apart from
  // the port's: "::1" and "443" give "[::1]:443", while "example.com" gives "example.com:443".
  bool v6 = host.find(':') != std::string_view::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

}  // namespace

// The configuration keeps raw pointers to the generator, certificates and key beside it, and the
// verify callback gets a pointer to the whole struct. It therefore lives on the heap at a fixed
// address and must outlive every connection that uses it.
struct TlsContext::State {
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  std::string server_name;
  std::string dns_name;  // empty when the server is named by address
  std::array<unsigned char, 16> ip{};
  size_t ip_len = 0;

  // Everything is initialised before anything can fail, so the destructor can free all five
  // objects however early create() gives up.
  State() {
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&ca);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
  }
  ~State() {
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&cert);
    mbedtls_x509_crt_free(&ca);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
  }

  // Mbed TLS 2.28 matches DNS names only: a server named by address must
  // carry that address among its certificate's IP entries.
  static int verify(void* self, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
    auto* s = static_cast<State*>(self);
    // The callback runs for each certificate of the chain; depth 0 is the server's own, the only
    // one whose name matters. With a DNS name ip_len is 0 and the library's own name check stands
    // alone.
    if (depth != 0 || s->ip_len == 0) return 0;
    constexpr unsigned char kIpTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_IP_ADDRESS;
    for (const mbedtls_x509_sequence* san = &crt->subject_alt_names; san != nullptr;
         san = san->next) {
      // The list's first node is embedded in the certificate and has a null buffer when there are
      // no entries. Comparing lengths first keeps a 4-byte IPv4 entry from matching the start of a
      // 16-byte IPv6 address.
      if (san->buf.p != nullptr && san->buf.tag == kIpTag && san->buf.len == s->ip_len &&
          std::memcmp(san->buf.p, s->ip.data(), s->ip_len) == 0) {
        return 0;
      }
    }
    *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    // A mismatch is reported through the flags, not the return value: a nonzero return would abort
    // verification as a fatal error and lose the reasons that handshake() turns into text.
    return 0;
  }
};

TlsContext::TlsContext() : s_(std::make_unique<State>()) {}
TlsContext::~TlsContext() = default;

Result<std::unique_ptr<TlsContext>> TlsContext::create(const TlsSettings& settings) {
  std::unique_ptr<TlsContext> ctx(new TlsContext());
  State& s = *ctx->s_;
  s.server_name = settings.server_name;
  if (inet_pton(AF_INET, s.server_name.c_str(), s.ip.data()) == 1) {
    s.ip_len = 4;
  } else if (inet_pton(AF_INET6, s.server_name.c_str(), s.ip.data()) == 1) {
    s.ip_len = 16;
  } else {
    s.dns_name = s.server_name;
  }

  static constexpr unsigned char kPersonal[] = "plova-ipam";
  if (int ret =
          mbedtls_ctr_drbg_seed(&s.drbg, kernelEntropy, nullptr, kPersonal, sizeof kPersonal - 1);
      ret != 0) {
    return failf("unable to seed the random generator: {}", tlsText(ret));
  }
  // The defaults must be loaded before the setters below, since they would overwrite the version,
  // curves and verification mode chosen there.
  if (int ret = mbedtls_ssl_config_defaults(
          &s.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
      ret != 0) {
    return failf("unable to set up TLS: {}", tlsText(ret));
  }
  mbedtls_ssl_conf_rng(&s.conf, mbedtls_ctr_drbg_random, &s.drbg);
  // Major 3, minor 3 is the wire number of TLS 1.2, so older protocol versions are refused.
  mbedtls_ssl_conf_min_version(&s.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_curves(&s.conf, kCurves);

  if (settings.insecure) {
    mbedtls_ssl_conf_authmode(&s.conf, MBEDTLS_SSL_VERIFY_NONE);
  } else {
    mbedtls_ssl_conf_authmode(&s.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    int ret;
    if (settings.ca_pem.empty()) {
      ret = mbedtls_x509_crt_parse_file(&s.ca, kSystemTrustStore);
      // A positive result counts certificates that could not be parsed, which is tolerated in a
      // bundle. The version stays 0 until a first certificate is stored, so this also rejects a
      // file that yielded none.
      if (ret < 0 || s.ca.version == 0) {
        return failf("unable to load the system's trust store {}: {}", kSystemTrustStore,
                     tlsText(ret));
      }
    } else {
      // PEM input is parsed as a C string, its terminator included.
      ret = mbedtls_x509_crt_parse(&s.ca,
                                   reinterpret_cast<const unsigned char*>(settings.ca_pem.c_str()),
                                   settings.ca_pem.size() + 1);
      if (ret < 0 || s.ca.version == 0) {
        return failf("unable to load the certificate authority: {}",
                     ret < 0 ? tlsText(ret) : "no certificate in it");
      }
    }
    mbedtls_ssl_conf_ca_chain(&s.conf, &s.ca, nullptr);
    // Both the trust chain and the address check are installed only in this branch; with
    // verification off neither is loaded.
    mbedtls_ssl_conf_verify(&s.conf, &State::verify, &s);
  }

  if (!settings.cert_pem.empty()) {
    int ret = mbedtls_x509_crt_parse(
        &s.cert, reinterpret_cast<const unsigned char*>(settings.cert_pem.c_str()),
        settings.cert_pem.size() + 1);
    // Stricter than for the authorities: a positive count of unparsed certificates also fails,
    // because the client's chain has to be complete.
    if (ret != 0) return failf("unable to load the client certificate: {}", tlsText(ret));
    // No password is passed, so an encrypted key fails to load here.
    ret = mbedtls_pk_parse_key(&s.key,
                               reinterpret_cast<const unsigned char*>(settings.key_pem.c_str()),
                               settings.key_pem.size() + 1, nullptr, 0);
    if (ret != 0) return failf("unable to load the client key: {}", tlsText(ret));
    ret = mbedtls_ssl_conf_own_cert(&s.conf, &s.cert, &s.key);
    if (ret != 0) return failf("unable to use the client certificate: {}", tlsText(ret));
  }
  return ctx;
}

struct Connection::Tls {
  mbedtls_ssl_context ssl;
  Tls() { mbedtls_ssl_init(&ssl); }
  ~Tls() { mbedtls_ssl_free(&ssl); }
};

Connection::~Connection() {
  if (tls_) {
    // With the deadline already reached, waitFor() fails at once, so the close message is sent
    // only if the socket can take it immediately.
    deadline_ = Clock::now();  // a courtesy: never wait for it
    mbedtls_ssl_close_notify(&tls_->ssl);
  }
  if (fd_ >= 0) ::close(fd_);
}

Status Connection::waitFor(short events) {
  for (;;) {
    int timeout = -1;
    if (deadline_) {
      // Rounding up matters: 0.3 ms left becomes 1 ms, where truncation would give 0 and report
      // the deadline before it had come.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      if (left <= 0) return fail(Error(kDeadlineExceeded));
      timeout = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeout);
    // Readiness includes error and hang-up events. They are not examined here because the caller's
    // next socket call reports them.
    if (r > 0) return {};
    if (r == 0) return fail(Error(kDeadlineExceeded));
    // A signal restarts the loop, which works the timeout out afresh, so interruptions do not
    // extend the deadline.
    if (errno != EINTR) return fail(errnoError("poll", where_, errno));
  }
}

Status Connection::rawWrite(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      PLOVA_CHECK(waitFor(POLLOUT));
    } else if (errno != EINTR) {
      return failf("write to {}: {}", where_, std::strerror(errno));
    }
  }
  return {};
}

Result<size_t> Connection::rawRead(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      PLOVA_CHECK(waitFor(POLLIN));
    } else if (errno != EINTR) {
      return failf("read from {}: {}", where_, std::strerror(errno));
    }
  }
}

int Connection::sendCallback(void* self, const unsigned char* buf, size_t len) {
  auto* c = static_cast<Connection*>(self);
  for (;;) {
    ssize_t n = ::send(c->fd_, buf, len, MSG_NOSIGNAL);
    // A short count is fine: Mbed TLS calls again with the remainder.
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ok = c->waitFor(POLLOUT); !ok) {
        c->io_error_ = std::move(ok).error();
        return MBEDTLS_ERR_SSL_TIMEOUT;
      }
    } else if (errno != EINTR) {
      c->io_error_ = Error(fmt::format("write to {}: {}", c->where_, std::strerror(errno)));
      return MBEDTLS_ERR_NET_SEND_FAILED;
    }
  }
}

int Connection::recvCallback(void* self, unsigned char* buf, size_t len) {
  auto* c = static_cast<Connection*>(self);
  auto n = c->rawRead(reinterpret_cast<char*>(buf), len);
  if (n) return static_cast<int>(*n);
  // The kind is read before the error is moved away on the next line. An end of stream is no
  // error: rawRead() gives 0, which Mbed TLS turns into its own end-of-connection code.
  bool deadline = n.error().is(kDeadlineExceeded);
  c->io_error_ = std::move(n).error();
  return deadline ? MBEDTLS_ERR_SSL_TIMEOUT : MBEDTLS_ERR_NET_RECV_FAILED;
}

Result<std::unique_ptr<Connection>> Connection::open(const Endpoint& target,
                                                     const std::optional<ProxyUrl>& proxy,
                                                     TlsContext* tls, std::string_view user_agent,
                                                     std::optional<Clock::time_point> deadline) {
  std::unique_ptr<Connection> c(new Connection());
  c->deadline_ = deadline;
  const std::string& host = proxy ? proxy->host : target.host;
  const std::string& port = proxy ? proxy->port : target.port;
  // Until the tunnel stands, errors name the peer really dialled, which is the proxy when there is
  // one.
  c->where_ = joinHostPort(host, port);
  if (deadline && Clock::now() >= *deadline) return fail(Error(kDeadlineExceeded));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addrs = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &addrs); rc != 0) {
    return failf("unable to resolve host \"{}\": {}", host,
                 rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(addrs, freeaddrinfo);
  std::optional<Error> last;
  // Addresses are tried in the resolver's order until one connects. If the first refuses, its
  // error is kept in `last`, fd_ goes back to -1 and the next is tried; only the final failure is
  // reported.
  for (addrinfo* a = addrs; a != nullptr && c->fd_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errnoError("socket", c->where_, errno);
      continue;
    }
    // Stored before connecting because waitFor() polls fd_, and so that the destructor closes the
    // socket on an early return.
    c->fd_ = fd;
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (auto ready = c->waitFor(POLLOUT); !ready) {
          // The deadline covers all addresses together, so once it has passed there is no point in
          // trying another.
          if (ready.error().is(kDeadlineExceeded)) return fail(std::move(ready).error());
          last = std::move(ready).error();
          ::close(fd);
          c->fd_ = -1;
          continue;
        }
        // Becoming writable only means that the attempt has ended. SO_ERROR tells how: 0 for
        // connected, otherwise the errno of the failure.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      last = Error(fmt::format("unable to connect to {}: {}", c->where_, std::strerror(err)));
      ::close(fd);
      c->fd_ = -1;
    }
  }
  if (c->fd_ < 0) {
    return fail(last ? std::move(*last) : Error(fmt::format("no address for {}", c->where_)));
  }
  int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(c->fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);

  if (proxy && tls != nullptr) {
    std::string to = joinHostPort(target.host, target.port);
    std::string req =
        fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n", to, to, user_agent);
    if (!proxy->authorization.empty()) {
      req += fmt::format("Proxy-Authorization: {}\r\n", proxy->authorization);
    }
    req += "\r\n";
    PLOVA_CHECK(c->rawWrite(req));
    std::string head;
    // The whole buffer is searched after each read, since the blank line that ends the headers may
    // be split between two reads.
    while (head.find("\r\n\r\n") == std::string::npos) {
      char buf[1024];
      size_t n = PLOVA_TRY(c->rawRead(buf, sizeof buf));
      if (n == 0) return failf("proxy {} closed the connection before a tunnel", proxy->display);
      head.append(buf, n);
      if (head.size() > 16384) return failf("proxy {}: answer headers too long", proxy->display);
    }
    std::string_view status(head.data(), head.find_first_of("\r\n"));
    // In "HTTP/1.1 200" the status code starts at index 9 and the text is 12 characters long, so
    // any 2xx answer passes and a shorter line is refused before it is indexed.
    bool ok = status.size() >= 12 && status.starts_with("HTTP/1.") && status[9] == '2';
    if (!ok) {
      return failf("proxy {} refused a tunnel to {}: \"{}\"", proxy->display, to,
                   status.substr(0, 80));
    }
    // The client speaks first in TLS, so nothing should follow the headers yet. Extra bytes
    // already taken from the socket would be lost to the handshake, which reads from the socket
    // itself.
    if (head.size() != head.find("\r\n\r\n") + 4) {
      return failf("proxy {}: data after the tunnel's answer", proxy->display);
    }
  }
  c->where_ = joinHostPort(target.host, target.port);
  if (tls != nullptr) PLOVA_CHECK(c->handshake(*tls));
  return c;
}

Status Connection::handshake(TlsContext& ctx) {
  TlsContext::State& s = *ctx.s_;
  // Stored in the member before the first step that can fail, so the destructor frees the session
  // on every path.
  tls_ = std::make_unique<Tls>();
  mbedtls_ssl_context* ssl = &tls_->ssl;
  if (int ret = mbedtls_ssl_setup(ssl, &s.conf); ret != 0) {
    return failf("unable to set up TLS: {}", tlsText(ret));
  }
  // A server named by address gets no SNI; State::verify does the matching instead.
  if (!s.dns_name.empty()) {
    if (int ret = mbedtls_ssl_set_hostname(ssl, s.dns_name.c_str()); ret != 0) {
      return failf("TLS server name \"{}\": {}", s.dns_name, tlsText(ret));
    }
  }
  // The session keeps `this`, which stays valid because a Connection is heap-allocated and cannot
  // be copied.
  mbedtls_ssl_set_bio(ssl, this, &Connection::sendCallback, &Connection::recvCallback, nullptr);
  int ret;
  do {
    ret = mbedtls_ssl_handshake(ssl);
  } while (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE);
  if (ret == 0) return {};

  std::string what = fmt::format("TLS handshake with {}", where_);
  // A recorded socket error goes first, as it says more than the generic timeout or network code
  // the callback returned for it.
  if (io_error_) return fail(Error::wrapping(*io_error_, what + ": " + io_error_->message()));
  uint32_t flags = mbedtls_ssl_get_verify_result(ssl);
  // All bits set means that no verification result is available, so such a value must not be
  // decoded as a list of reasons.
  if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0 && flags != uint32_t(-1)) {
    std::string reasons;
    // Both the library's DNS check and State::verify set this bit. It is worded here with the
    // expected name, then cleared so that the generic text below does not repeat it.
    if ((flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) != 0) {
      reasons = fmt::format("the certificate is not valid for \"{}\"", s.server_name);
      flags &= ~uint32_t{MBEDTLS_X509_BADCERT_CN_MISMATCH};
    }
    if (flags != 0) {
      char buf[512];
      int n = mbedtls_x509_crt_verify_info(buf, sizeof buf, "", flags);
      std::string_view info(buf, n > 0 ? static_cast<size_t>(n) : 0);
      // The library writes one reason per line; they are joined into a single line, so "a\nb\n"
      // becomes "a; b".
      while (!info.empty()) {
        auto nl = info.find('\n');
        if (!reasons.empty()) reasons += "; ";
        reasons += info.substr(0, nl);
        info.remove_prefix(nl == std::string_view::npos ? info.size() : nl + 1);
      }
    }
    return failf("{}: certificate verification failed: {}", what, reasons);
  }
  if (ret == MBEDTLS_ERR_SSL_CONN_EOF || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
    return failf("{}: the server closed the connection", what);
  }
  return failf("{}: {}", what, tlsText(ret));
}

Status Connection::write(std::string_view data, std::optional<Clock::time_point> deadline) {
  deadline_ = deadline;
  // An error left by an earlier call would otherwise be reported in place of this call's own
  // failure.
  io_error_.reset();
  if (!tls_) return rawWrite(data);
  while (!data.empty()) {
    // One call may take only part of the data, at most one TLS record. When it asks to be retried,
    // `data` is unchanged, as Mbed TLS requires the same arguments again.
    int ret = mbedtls_ssl_write(&tls_->ssl, reinterpret_cast<const unsigned char*>(data.data()),
                                data.size());
    if (ret > 0) {
      data.remove_prefix(static_cast<size_t>(ret));
    } else if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
      if (io_error_) return fail(std::move(*io_error_));
      return failf("write to {}: {}", where_, tlsText(ret));
    }
  }
  return {};
}

Result<size_t> Connection::read(char* buf, size_t n, std::optional<Clock::time_point> deadline) {
  deadline_ = deadline;
  io_error_.reset();
  if (!tls_) return rawRead(buf, n);
  for (;;) {
    int ret = mbedtls_ssl_read(&tls_->ssl, reinterpret_cast<unsigned char*>(buf), n);
    if (ret > 0) return static_cast<size_t>(ret);
    // A TLS close message and a bare end of the TCP stream both read as 0, matching what rawRead()
    // returns on a plain connection.
    if (ret == 0 || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || ret == MBEDTLS_ERR_SSL_CONN_EOF) {
      return 0;
    }
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (io_error_) return fail(std::move(*io_error_));
    return failf("read from {}: {}", where_, tlsText(ret));
  }
}

}  // namespace plova::kube
