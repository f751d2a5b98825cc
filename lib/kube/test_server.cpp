#include "lib/kube/test_server.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace plova::kube::testing {
namespace {

bool waitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
  }
  return false;
}

}  // namespace

struct TestServer::Tls {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  explicit Tls(const TlsIdentity& id) {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
    bool ok =
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
        mbedtls_x509_crt_parse(&cert, reinterpret_cast<const unsigned char*>(id.cert.c_str()),
                               id.cert.size() + 1) == 0 &&
        mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char*>(id.key.c_str()),
                             id.key.size() + 1, nullptr, 0) == 0 &&
        mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) == 0 &&
        mbedtls_ssl_conf_own_cert(&conf, &cert, &key) == 0;
    if (!ok) throw std::runtime_error("test server: bad TLS identity");
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
  }
  ~Tls() {
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&cert);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

Reply jsonReply(int status, const std::string& body) {
  return Reply{
      fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\n"
                  "Content-Length: {}\r\n\r\n{}",
                  status, body.size(), body)};
}

TestServer::TestServer(std::function<Reply(const SeenRequest&)> handler,
                       std::optional<TlsIdentity> tls)
    : handler_(std::move(handler)) {
  if (tls) tls_ = std::make_unique<Tls>(*tls);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("test server: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TestServer::~TestServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string TestServer::url() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestServer::serve() {
  while (waitReadable(listen_fd_, stop_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    serveConnection(fd);
    ::close(fd);
  }
}

void TestServer::serveConnection(int fd) {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_init(&ssl);
  struct Free {
    mbedtls_ssl_context* ssl;
    ~Free() { mbedtls_ssl_free(ssl); }
  } free_ssl{&ssl};
  auto sendRaw = [](void* ctx, const unsigned char* p, size_t n) -> int {
    ssize_t r = ::send(*static_cast<int*>(ctx), p, n, MSG_NOSIGNAL);
    return r < 0 ? -1 : static_cast<int>(r);
  };
  auto recvRaw = [](void* ctx, unsigned char* p, size_t n) -> int {
    ssize_t r = ::read(*static_cast<int*>(ctx), p, n);
    return r < 0 ? -1 : static_cast<int>(r);
  };
  if (tls_) {
    if (mbedtls_ssl_setup(&ssl, &tls_->conf) != 0) return;
    mbedtls_ssl_set_bio(&ssl, &fd, sendRaw, recvRaw, nullptr);
    if (!waitReadable(fd, stop_) || mbedtls_ssl_handshake(&ssl) != 0) return;
  }
  auto readSome = [&](char* p, size_t n) -> ssize_t {
    if (!tls_) return ::read(fd, p, n);
    int r = mbedtls_ssl_read(&ssl, reinterpret_cast<unsigned char*>(p), n);
    return r < 0 ? -1 : r;
  };
  auto readable = [&] {
    return (tls_ && mbedtls_ssl_get_bytes_avail(&ssl) > 0) || waitReadable(fd, stop_);
  };
  auto sendSome = [&](const char* p, size_t n) -> ssize_t {
    if (!tls_) return ::send(fd, p, n, MSG_NOSIGNAL);
    int r = mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(p), n);
    return r < 0 ? -1 : r;
  };
  std::string buf;
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readable()) return;
      char chunk[4096];
      ssize_t n = readSome(chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    SeenRequest req;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    auto line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    req.headers = line_end == std::string::npos ? "" : head.substr(line_end + 2);
    std::transform(req.headers.begin(), req.headers.end(), req.headers.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    if (auto cl = req.headers.find("content-length:"); cl != std::string::npos) {
      length = std::stoul(req.headers.substr(cl + 15));
    }
    while (buf.size() < length) {
      if (!readable()) return;
      char chunk[4096];
      ssize_t n = readSome(chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    Reply reply = handler_(req);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    if (reply.hang) {
      while (!stop_) ::usleep(20000);
      return;
    }
    size_t off = 0;
    while (off < reply.raw.size()) {
      ssize_t n = sendSome(reply.raw.data() + off, reply.raw.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    if (reply.close) return;
  }
}

}  // namespace plova::kube::testing
