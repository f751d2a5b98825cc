// A loopback HTTP/1.1 server, plain or TLS, for tests of the client's
// handling of answers: each request is passed to a handler that returns the
// raw bytes to send.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plova::kube::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string headers;  // raw header block, lower-cased names
  std::string body;
};

struct Reply {
  std::string raw;     // the whole answer: status line, headers, body
  bool close = false;  // close the connection after sending
  bool hang = false;   // send nothing and keep the connection open
};

// A complete answer with Content-Length.
Reply jsonReply(int status, const std::string& body);

// What a TLS server presents (PEM).
struct TlsIdentity {
  std::string cert;
  std::string key;
};

class TestServer {
 public:
  explicit TestServer(std::function<Reply(const SeenRequest&)> handler,
                      std::optional<TlsIdentity> tls = std::nullopt);
  ~TestServer();
  std::string url() const;
  int port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<SeenRequest> requests() const;

 private:
  struct Tls;
  void serve();
  void serveConnection(int fd);

  std::function<Reply(const SeenRequest&)> handler_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

}  // namespace plova::kube::testing
