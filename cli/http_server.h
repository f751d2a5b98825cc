// A small HTTP server for a service's side doors (profiling, metrics): one
// listen address, the routes its owner registers, and a close that cuts off
// every connection at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/pprof_cancel.h"
#include "lib/base/error.h"

namespace httplib {
class Server;
}

namespace plova::cli {

inline constexpr ErrorValue kServerClosed{"server closed"};

// Registers the routes; long requests wait on the cancellation, which
// close() triggers.
using Routes = std::function<void(httplib::Server&, Cancellation&)>;

class HttpServer {
 public:
  // Builds the server and its router; nothing is opened yet.
  HttpServer(std::string address, const Routes& routes);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const std::string& address() const { return address_; }

  // Opens the TCP listener on the address ("host:port"; an empty host means
  // every interface, an empty address port 80 on every interface).
  // kServerClosed after close().
  [[nodiscard]] Status listen();
  // Serves until close(), opening the listener first when listen() was not
  // called. Success when ended by close().
  [[nodiscard]] Status serve();
  // Closes the listener and every open connection and cuts off requests in
  // progress. Safe from any thread, before, during or after serve().
  [[nodiscard]] Status close();
  // The port of the open listener; 0 before listen().
  int port() const;

 private:
  class Http;
  std::string address_;
  std::unique_ptr<Http> http_;
};

}  // namespace plova::cli
