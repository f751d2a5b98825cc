// The profiling HTTP server: the profiling endpoints on one listen address.
#pragma once

#include <string>

#include "cli/http_server.h"

namespace plova::cli {

class ProfilingServer : public HttpServer {
 public:
  explicit ProfilingServer(std::string address);
};

}  // namespace plova::cli
