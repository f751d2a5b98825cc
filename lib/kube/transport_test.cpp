// The transport over TLS and proxies, against loopback servers.
#include "lib/kube/transport.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "lib/kube/file_util.h"
#include "lib/kube/temp_dir.h"
#include "lib/kube/test_server.h"

namespace plova::kube {
namespace {

using ::testing::HasSubstr;
using testing::jsonReply;
using testing::Reply;
using testing::SeenRequest;
using testing::TempDir;
using testing::TestServer;
using testing::TlsIdentity;

// Called anew for each request, so that a stuck server fails one request after five seconds and
// does not hang the test run.
Context soon() { return Context::background().withTimeout(std::chrono::seconds(5)); }

// Certificates made once for all tests: a CA, a server certificate from it
// for api.plova.test and 127.0.0.1, one for another address that carries
// 127.0.0.1 only as its common name and a DNS entry, a client certificate
// from it, and a second, unrelated CA.
class Pki {
 public:
  // Built on first use, so openssl does not run for tests that need no certificates. If the
  // constructor throws, the next call tries again.
  static const Pki& get() {
    static Pki pki;
    return pki;
  }
  std::string ca, other_ca;
  TlsIdentity server, wrong_ip_server;

 private:
  Pki() {
    const std::string d = dir_.path();
    // The tool's output is discarded; a command that fails is named in the exception instead.
    auto run = [](const std::string& cmd) {
      if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + cmd);
      }
    };
    // Makes a key and a self-signed certificate in one step. -nodes leaves the key unencrypted, so
    // it can be read without a passphrase. The trailing space matters, as more arguments are
    // appended.
    const std::string ec = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                           "-days 1 ";
    run(ec + "-subj /CN=plova-test-ca -keyout " + d + "/ca.key -out " + d + "/ca.crt");
    run(ec + "-subj /CN=plova-other-ca -keyout " + d + "/other.key -out " + d + "/other.crt");
    // With -CA and -CAkey the same command signs with the test CA instead of the new key itself,
    // so the CA files must exist by now.
    const std::string leaf = ec + "-CA " + d + "/ca.crt -CAkey " + d + "/ca.key ";
    run(leaf + "-subj /CN=api.plova.test -addext subjectAltName=DNS:api.plova.test,IP:127.0.0.1 "
               "-keyout " + d + "/server.key -out " + d + "/server.crt");
    // The loopback address appears as common name and DNS entry, but the IP entry is a different
    // one. A client that compares addresses with names would wrongly accept it.
    run(leaf + "-subj /CN=127.0.0.1 -addext subjectAltName=DNS:127.0.0.1,IP:192.0.2.1 -keyout " +
        d + "/wrong.key -out " + d + "/wrong.crt");
    auto read = [&](const std::string& name) { return readFile(d + "/" + name).value(); };
    ca = read("ca.crt");
    other_ca = read("other.crt");
    server = {read("server.crt"), read("server.key")};
    wrong_ip_server = {read("wrong.crt"), read("wrong.key")};
  }
  TempDir dir_;
};

// Returns failures of create() and send() alike as one error. The Transport dies on return and its
// connection with it, so nothing is reused between calls.
Result<HttpResponse> getOnce(RestConfig rc, TransportOptions opts = {}) {
  auto t = Transport::create(std::move(rc), std::move(opts));
  if (!t) return fail(t.error());
  return (*t)->send(soon(), "GET", "/version");
}

TEST(RequestVerbTest, AsTheServerNamesThem) {
  struct Case {
    const char* method;
    const char* path;
    std::string_view verb;
  };
  // The close pairs matter most. "/api/v1/namespaces/ns" is an object, but one more segment makes
  // "ns" a scope and "pods" a collection. "?limit=500" leaves a list a list, while "watch=1"
  // counts wherever it stands in the query.
  for (const Case& c : {
           Case{"GET", "/apis/ipam.plova.dev/v1/leases", "list"},
           Case{"GET", "/apis/ipam.plova.dev/v1/leases?limit=500", "list"},
           Case{"GET", "/apis/ipam.plova.dev/v1/leases/192-0-2-1", "get"},
           Case{"GET", "/apis/ipam.plova.dev/v1/leases?watch=1&allowWatchBookmarks=true", "watch"},
           Case{"GET", "/api/v1/pods?fieldSelector=spec.nodeName%3Dn&watch=1", "watch"},
           Case{"GET", "/api/v1/namespaces/ns/pods", "list"},
           Case{"GET", "/api/v1/namespaces/ns/pods/web-0", "get"},
           Case{"GET", "/api/v1/namespaces/ns", "get"},  // a Namespace object
           Case{"GET", "/api/v1/namespaces", "list"},
           Case{"GET", "/apis/ipam.plova.dev/v1", "get"},  // discovery
           Case{"POST", "/apis/ipam.plova.dev/v1/leases", "create"},
           Case{"PUT", "/apis/coordination.k8s.io/v1/namespaces/s/leases/x", "update"},
           Case{"PATCH", "/apis/ipam.plova.dev/v1/ranges/r/status", "patch"},
           Case{"DELETE", "/apis/ipam.plova.dev/v1/leases/192-0-2-1", "delete"},
           Case{"DELETE", "/apis/ipam.plova.dev/v1/leases", "deletecollection"},
           Case{"OPTIONS", "/api", "other"},
       }) {
    EXPECT_EQ(requestVerb(c.method, c.path), c.verb) << c.method << " " << c.path;
  }
}

TEST(TransportTest, TlsServerIsVerified) {
  const Pki& pki = Pki::get();
  TestServer good([](const SeenRequest&) { return jsonReply(200, "{}"); }, pki.server);
  TestServer wrong_ip([](const SeenRequest&) { return jsonReply(200, "{}"); },
                      pki.wrong_ip_server);
  struct Case {
    const char* name;
    // A reference, since a TestServer holds a mutex and a thread and cannot be copied.
    const TestServer& server;
    std::string ca;
    std::string tls_server_name;
    bool insecure;
    std::string error;  // empty: the request succeeds
  };
  // The two failing wrong_ip rows show that an address is checked against IP entries alone, even
  // when it is given as the TLS name. The last row accepts that same server with no CA at all.
  const Case cases[] = {
      {"address in the certificate", good, pki.ca, "", false, ""},
      {"name in the certificate", good, pki.ca, "api.plova.test", false, ""},
      {"wrong CA", good, pki.other_ca, "", false, "certificate verification failed"},
      {"wrong name", good, pki.ca, "other.plova.test", false,
       "the certificate is not valid for \"other.plova.test\""},
      {"wrong address", wrong_ip, pki.ca, "", false,
       "the certificate is not valid for \"127.0.0.1\""},
      {"wrong address named by tls-server-name", wrong_ip, pki.ca, "127.0.0.1", false,
       "the certificate is not valid for \"127.0.0.1\""},
      {"insecure skips verification", wrong_ip, "", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestConfig rc;
    rc.host = c.server.url();
    rc.ca_data = c.ca;
    rc.tls_server_name = c.tls_server_name;
    rc.insecure = c.insecure;
    // A new Transport for each row forces a new handshake; a kept connection would carry over the
    // result of an earlier check.
    auto t = Transport::create(rc);
    ASSERT_TRUE(t) << t.error().message();
    auto resp = (*t)->send(soon(), "GET", "/version");
    if (c.error.empty()) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, 200);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_THAT(resp.error().message(), HasSubstr(c.error));
      // The port shows which server was meant even when the message carries the TLS name instead
      // of the host.
      EXPECT_THAT(resp.error().message(), HasSubstr(fmt::format(":{}", c.server.port())));
      // Verification fails while the connection is being opened, before exchange() writes, so no
      // request has been counted.
      EXPECT_EQ((*t)->stats().requests, 0);
    }
  }
}

TEST(TransportTest, BadTlsMaterialIsAnError) {
  RestConfig rc;
  // Nothing needs to listen here: exchange() loads the PEM data before it connects, so the error
  // is about the certificate and not about a refused connection.
  rc.host = "https://127.0.0.1:1";
  rc.ca_data = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  auto resp = getOnce(rc);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("unable to load the certificate authority"));

  // The CA is valid now, so loading gets as far as the client key. The server's certificate serves
  // as the client's, since no handshake takes place.
  rc.ca_data = Pki::get().ca;
  rc.cert_data = Pki::get().server.cert;
  rc.key_data = "garbage";
  resp = getOnce(rc);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("unable to load the client key"));
}

// An HTTP proxy that opens CONNECT tunnels to loopback ports.
class TunnelProxy {
 public:
  // No port is set, so the kernel picks a free one and getsockname() reads it back. The socket
  // listens before the thread starts, so a client can connect as soon as the constructor returns.
  TunnelProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
      throw std::runtime_error("proxy: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the thread sees stop_ within one poll interval, and the listening socket is
  // closed after the thread has stopped using it.
  ~TunnelProxy() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  // The user name and password are there to be seen again in the Proxy-Authorization header.
  std::string url() const { return fmt::format("http://u:p@127.0.0.1:{}", port_); }
  // Returns a copy made under the lock, because the proxy thread may be appending.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  // Waits in steps of 50 ms so that stop_ is noticed. It is also true for a closed or broken
  // socket, which the following read() then reports.
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  // Clients are served one after another: a second one waits in the backlog until tunnel() returns
  // for the first.
  void serve() {
    while (readable(listen_fd_)) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      tunnel(fd);
      ::close(fd);
    }
  }
  // Reads a CONNECT request, answers it and then copies bytes both ways until one side closes. It
  // relies on the client sending nothing past the blank line before the answer, as such bytes
  // would land in the head and not be passed on.
  void tunnel(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!readable(fd)) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    auto colon = head.find(':');
    int port = std::atoi(head.c_str() + colon + 1);
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Compares text, so a request for "localhost" gets the 403 although it means the same machine.
    // The connect() is not even tried then.
    if (!head.starts_with("CONNECT 127.0.0.1:") ||
        ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(fd, no.data(), no.size());
      ::close(up);
      return;
    }
    // Has no Content-Length: after a 200 to CONNECT, whatever follows the blank line belongs to
    // the tunnel.
    std::string yes = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(fd, yes.data(), yes.size());
    // What arrives at one socket goes to the other, p[1 - i]. An end of stream, an error or a
    // short write ends the whole tunnel. `up` is closed here and `fd` by serve().
    while (!stop_) {
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) {
          ::close(up);
          return;
        }
      }
    }
    ::close(up);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards heads_, which both threads use. port_ needs no lock because it is set before the thread
  // starts.
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

using Vars = std::vector<std::pair<std::string, std::string>>;

// Sets environment variables for one test and restores them after.
class ScopedEnv {
 public:
  // The old value is copied before setenv(), which may invalidate the pointer from getenv(). A
  // variable that was not set is saved as nullopt, which keeps it apart from an empty one.
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  // Restores in the order of saving, so each name may appear once in the list.
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(TransportTest, HttpsThroughAProxyTunnel) {
  const Pki& pki = Pki::get();
  TestServer server([](const SeenRequest&) { return jsonReply(200, "{}"); }, pki.server);
  TunnelProxy proxy;
  // The proxy is chosen in Transport::create(), so the variables must be set before that call.
  // NO_PROXY names another address, which leaves the test server subject to the proxy.
  ScopedEnv env(Vars{{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "192.0.2.1"}});
  RestConfig rc;
  rc.host = server.url();
  rc.ca_data = pki.ca;
  {
    auto t = Transport::create(rc);
    ASSERT_TRUE(t) << t.error().message();
    // The second request goes over the connection that the first one opened, so the proxy sees a
    // single CONNECT.
    for (int i = 0; i < 2; ++i) {
      auto resp = (*t)->send(soon(), "GET", "/version");
      ASSERT_TRUE(resp) << resp.error().message();
    }
  }  // the proxy serves one tunnel at a time
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);  // one tunnel, kept
  EXPECT_THAT(heads[0], HasSubstr(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n", server.port())));
  // "dTpw" is "u:p" in base64, taken from the user part of the proxy's URL.
  EXPECT_THAT(heads[0], HasSubstr("Proxy-Authorization: Basic dTpw\r\n"));
  EXPECT_EQ(server.connections(), 1);

  // The proxy refuses: the error says so, and nothing goes direct.
  RestConfig elsewhere = rc;
  // TunnelProxy refuses this name, yet the port is that of the running server. A fallback to a
  // direct connection would therefore show as a second one below.
  elsewhere.host = "https://localhost:" + std::to_string(server.port());
  auto refused = getOnce(elsewhere);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("refused a tunnel"));
  EXPECT_EQ(server.connections(), 1);
}

TEST(TransportTest, PlainHttpThroughAProxyAndProxiesRefused) {
  // An ordinary test server can play the proxy, because a plain HTTP request is sent to it
  // directly with the whole URL as its target.
  TestServer proxy([](const SeenRequest&) { return jsonReply(200, "{}"); });
  {
    ScopedEnv env(Vars{{"http_proxy", proxy.url()}});
    RestConfig rc;
    // An address reserved for documentation, so the answer can only have come from the proxy.
    rc.host = "http://192.0.2.1:8080/prefix";
    auto resp = getOnce(rc);
    ASSERT_TRUE(resp) << resp.error().message();
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].path, "http://192.0.2.1:8080/prefix/version");
    // Host names the API server and not the proxy, with its port, since 8080 is not the usual one
    // for http.
    EXPECT_THAT(proxy.requests()[0].headers, HasSubstr("host: 192.0.2.1:8080\r\n"));
  }
  {
    // The unsupported scheme is already refused by create(), where the proxy is chosen, so no
    // request is needed to see the error.
    ScopedEnv env(Vars{{"https_proxy", "socks5h://127.0.0.1:1"}});
    RestConfig rc;
    rc.host = "https://192.0.2.1";
    auto t = Transport::create(rc);
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error().message(), HasSubstr("only http:// proxies are supported"));
    rc.host = "http://192.0.2.1";  // https_proxy is not for http:// servers
    EXPECT_TRUE(Transport::create(rc));
  }
}

TEST(TransportTest, KeptConnectionClosedByTheServerIsReopened) {
  int n = 0;
  // The number in the body shows how often the handler has run: a request that was handled twice
  // would make a later answer skip a number.
  TestServer server([&](const SeenRequest&) {
    Reply r = jsonReply(200, fmt::format("{{\"n\":{}}}", ++n));
    r.close = true;  // without saying so
    return r;
  });
  RestConfig rc;
  rc.host = server.url();
  auto t = Transport::create(rc);
  ASSERT_TRUE(t) << t.error().message();
  // The first send opens a connection. The second and third find it closed, and perform() sends
  // them again on a new one.
  for (int i = 1; i <= 3; ++i) {
    auto resp = (*t)->send(soon(), "GET", "/version");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, fmt::format("{{\"n\":{}}}", i));
  }
  // A write to a closed connection may succeed and be counted, but perform() takes the extra count
  // back, so three calls stay three requests.
  EXPECT_EQ((*t)->stats().requests, 3);
  EXPECT_EQ((*t)->stats().connections, 3);
}

// The gzip bytes include zeros, so the string is built with its explicit length of 32; without it
// the text would end at the first zero.
TEST(TransportTest, ChunkedAndCompressedAnswers) {
  // {"items":[]} compressed with gzip.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\x2c\x49\xcd\x2d\x56"
                       "\xb2\x8a\x8e\xad\x05\x00\x1d\x1f\x43\xea\x0c\x00\x00\x00",
                       32);
  TestServer server([&](const SeenRequest& r) {
    if (r.path == "/gzip") {
      return Reply{fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                               "Content-Length: {}\r\n\r\n{}",
                               gz.size(), gz)};
    }
    // A chunk of 6 bytes, then one of 1 byte with the closing brace, then the empty chunk that
    // ends the body. Joined they give {"a":1}.
    return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "6\r\n{\"a\":1\r\n1\r\n}\r\n0\r\n\r\n"};
  });
  RestConfig rc;
  rc.host = server.url();
  TransportOptions opts;
  opts.compression = true;
  auto t = Transport::create(rc, opts);
  ASSERT_TRUE(t) << t.error().message();
  auto chunked = (*t)->send(soon(), "GET", "/chunked");
  ASSERT_TRUE(chunked) << chunked.error().message();
  EXPECT_EQ(chunked->body, R"({"a":1})");
  auto zipped = (*t)->send(soon(), "GET", "/gzip");
  ASSERT_TRUE(zipped) << zipped.error().message();
  EXPECT_EQ(zipped->body, R"({"items":[]})");
  // Both answers came over one connection, so the end of the chunked body was found exactly;
  // leftover bytes would have closed it.
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace plova::kube
