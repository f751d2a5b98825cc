// A loopback HTTP/1.1 server for tests of the client's handling of answers:
// each request is passed to a handler that returns the raw bytes to send.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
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

class TestServer {
 public:
  explicit TestServer(std::function<Reply(const SeenRequest&)> handler);
  ~TestServer();
  std::string url() const;
  int connections() const { return connections_; }
  std::vector<SeenRequest> requests() const;

 private:
  void serve();
  void serveConnection(int fd);

  std::function<Reply(const SeenRequest&)> handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

}  // namespace plova::kube::testing
