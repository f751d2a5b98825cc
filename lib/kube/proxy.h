// Which HTTP proxy, if any, carries the connection to the API server: the
// kubeconfig's proxy-url, else the environment as libcurl-based clients
// read it (https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY; http_proxy for
// http:// servers; no_proxy, NO_PROXY).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plova::kube {

struct ProxyUrl {
  std::string host;           // without brackets
  std::string port;
  std::string authorization;  // "Basic ..." from user:password, or empty
  std::string display;        // the URL without credentials, for messages
};

using GetEnv = std::function<std::string(const char*)>;

// The proxy for a server, or nullopt to connect directly. A proxy that was
// asked for but cannot be used (a scheme other than http://) is an error:
// the connection never goes direct instead.
Result<std::optional<ProxyUrl>> proxyFor(std::string_view scheme, std::string_view host,
                                         std::string_view proxy_url, const GetEnv& getenv);

// Whether a no_proxy list (commas or spaces; "*", names matching themselves
// and their subdomains, addresses and CIDR blocks) exempts `host`.
bool noProxyMatches(std::string_view no_proxy, std::string_view host);

Result<ProxyUrl> parseProxyUrl(std::string_view url);

}  // namespace plova::kube
