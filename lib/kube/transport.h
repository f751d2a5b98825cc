// HTTP/1.1 to one API server over one kept-alive connection (TLS by Mbed
// TLS): verification, authentication, proxies, rate limiting, deadlines and
// a cap on answer sizes. Not thread-safe: one caller at a time.
#pragma once

#include <cstddef>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/kube/context.h"
#include "lib/kube/rate_limiter.h"
#include "lib/kube/rest_config.h"

namespace plova::kube {

struct TransportOptions {
  std::string user_agent;  // empty: "plova-ipam/<version>"
  size_t max_body = size_t{256} << 20;
  // Ask for compressed answers. Off by default: the server compresses a
  // large list more slowly than a fast link carries it uncompressed.
  bool compression = false;
  // One line per request: method, URL, status, time, whether a connection
  // was opened. Never carries credentials.
  std::function<void(std::string_view)> debug;
  // Called after each request with its method, path (and query), the HTTP
  // status (0: no answer) and how long it took; for a streamed GET, until
  // the stream ended.
  std::function<void(std::string_view method, std::string_view path, long status,
                     std::chrono::nanoseconds took)>
      observe;
};

// The API verb of a request, from its method and path, as the API server
// names them in its own metrics: "get", "list", "watch", "create",
// "update", "patch", "delete" or "deletecollection"; "other" for methods
// outside these.
std::string_view requestVerb(std::string_view method, std::string_view path);

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Takes a streamed answer's body as it arrives; an error ends the request.
using BodySink = std::function<Status(std::string_view)>;

struct TransportStats {
  long connections = 0;  // connections opened (one TLS handshake each)
  long requests = 0;     // requests that reached the server
};

class Transport {
 public:
  static Result<std::unique_ptr<Transport>> create(RestConfig config,
                                                   TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One request; `path` starts with "/" and may carry a query. A body is
  // sent as JSON, that of a PATCH as a JSON merge patch. Any HTTP status is
  // an answer; errors are transport failures and deadlines.
  Result<HttpResponse> send(const Context& ctx, std::string_view method, std::string_view path,
                            std::string_view body = {});

  // A GET whose successful (2xx) body goes to `sink` piece by piece as it
  // arrives, not into the answer; other answers come back whole. Asks for no
  // compression.
  Result<HttpResponse> stream(const Context& ctx, std::string_view path, const BodySink& sink);

  const TransportStats& stats() const { return stats_; }
  const RestConfig& config() const { return config_; }

 private:
  Transport(RestConfig config, TransportOptions options);
  Status init();
  Status ensureCredentials(const Context& ctx, bool refresh);
  Result<HttpResponse> perform(const Context& ctx, std::string_view method, std::string_view path,
                               std::string_view body, const BodySink* sink);
  // One attempt on the current connection or a new one; `stale` says that a
  // reused connection was found closed before any answer.
  Result<HttpResponse> exchange(const Context& ctx, const std::string& request, bool& fresh,
                                bool& stale, const BodySink* sink);
  Result<HttpResponse> sendWith(const Context& ctx, std::string_view method, std::string_view path,
                                std::string_view body, const BodySink* sink);

  struct Link;
  RestConfig config_;
  TransportOptions options_;
  std::unique_ptr<Link> link_;
  RateLimiter limiter_;
  TransportStats stats_;
  std::string url_base_;  // scheme://host:port[/prefix], host maybe the TLS name
  std::string prefix_;
  std::string host_header_;
  bool exec_done_ = false;
  std::string token_;
  std::string basic_;  // "Basic ..." from a user name and password
};

}  // namespace plova::kube
