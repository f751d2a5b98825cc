#include "lib/kube/proxy.h"


#include <cstring>

#include "lib/kube/base64.h"
#include "lib/net/ipnet.h"

namespace plova::kube {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    auto hex = [](char c) {
      c = lower(c);
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) {
      return failf("bad percent escape in proxy credentials");
    }
    out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
    i += 2;
  }
  return out;
}

// An address entry of NO_PROXY: one address, or a block in CIDR notation.
bool inBlock(const net::IP& host, std::string_view pattern) {
  if (pattern.find('/') == std::string_view::npos) {
    auto ip = net::parseIP(pattern);
    return ip && *ip == host;
  }
  auto block = net::parseCIDR(pattern);
  return block && block->contains(host);
}

}  // namespace

bool noProxyMatches(std::string_view no_proxy, std::string_view host) {
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto address = net::parseIP(host);
  while (!no_proxy.empty()) {
    size_t end = no_proxy.find_first_of(", \t");
    std::string_view pattern = no_proxy.substr(0, end);
    no_proxy.remove_prefix(end == std::string_view::npos ? no_proxy.size() : end + 1);
    if (pattern.empty()) continue;
    if (pattern == "*") return true;
    if (address) {
      if (inBlock(*address, pattern)) return true;
      continue;
    }
    while (!pattern.empty() && pattern.front() == '.') pattern.remove_prefix(1);
    while (!pattern.empty() && pattern.back() == '.') pattern.remove_suffix(1);
    if (pattern.empty()) continue;
    if (iequals(host, pattern)) return true;
    if (host.size() > pattern.size() && host[host.size() - pattern.size() - 1] == '.' &&
        iequals(host.substr(host.size() - pattern.size()), pattern)) {
      return true;
    }
  }
  return false;
}

Result<ProxyUrl> parseProxyUrl(std::string_view url) {
  std::string_view rest = url;
  std::string scheme = "http";
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = std::string(rest.substr(0, sep));
    for (char& c : scheme) c = lower(c);
    rest.remove_prefix(sep + 3);
  }
  if (scheme != "http") {
    return failf("proxy \"{}\": only http:// proxies are supported, not {}://", url, scheme);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxyUrl out;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    std::string user = PLOVA_TRY(percentDecode(userinfo.substr(0, colon)));
    std::string password;
    if (colon != std::string_view::npos) {
      password = PLOVA_TRY(percentDecode(userinfo.substr(colon + 1)));
    }
    out.authorization = "Basic " + base64Encode(user + ":" + password);
  }
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return failf("proxy \"{}\": bad IPv6 address", url);
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return failf("proxy \"{}\": bad host", url);
      port = rest.substr(close + 2);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return failf("proxy \"{}\" has no host", url);
  if (port.empty()) port = "1080";  // libcurl's default for a proxy
  for (char c : port) {
    if (c < '0' || c > '9') return failf("proxy \"{}\": bad port", url);
  }
  out.host = std::string(host);
  out.port = std::string(port);
  bool v6 = out.host.find(':') != std::string::npos;
  out.display = fmt::format("http://{}{}{}:{}", v6 ? "[" : "", out.host, v6 ? "]" : "", out.port);
  return out;
}

Result<std::optional<ProxyUrl>> proxyFor(std::string_view scheme, std::string_view host,
                                         std::string_view proxy_url, const GetEnv& getenv) {
  if (!proxy_url.empty()) return std::optional<ProxyUrl>(PLOVA_TRY(parseProxyUrl(proxy_url)));
  auto first = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      std::string v = getenv(n);
      if (!v.empty()) return v;
    }
    return std::string();
  };
  std::string url = scheme == "https" ? first({"https_proxy", "HTTPS_PROXY"})
                                      : first({"http_proxy"});
  if (url.empty()) url = first({"all_proxy", "ALL_PROXY"});
  if (url.empty()) return std::optional<ProxyUrl>();
  if (noProxyMatches(first({"no_proxy", "NO_PROXY"}), host)) return std::optional<ProxyUrl>();
  return std::optional<ProxyUrl>(PLOVA_TRY(parseProxyUrl(url)));
}

}  // namespace plova::kube
