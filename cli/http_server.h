// The profiling HTTP server: one listen address, the profiling endpoints,
// and a close that cuts off every connection at once.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"

namespace plova::cli {

inline constexpr ErrorValue kServerClosed{"server closed"};

class ProfilingServer {
 public:
  // Builds the server and its router; nothing is opened yet.
  explicit ProfilingServer(std::string address);
  ~ProfilingServer();
  ProfilingServer(const ProfilingServer&) = delete;
  ProfilingServer& operator=(const ProfilingServer&) = delete;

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
