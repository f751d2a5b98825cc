// The CNI result of an address allocation and its printed form in every
// supported CNI version.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/cni/netconf.h"
#include "lib/net/ip.h"
#include "lib/net/ipnet.h"

namespace plova::cni {

struct IPConfig {
  net::IP address;  // the host address
  int prefix_length = 0;
  std::optional<net::IP> gateway;
};

struct Route {
  net::IPNet dst;
  std::optional<net::IP> gw;
};

struct IpamResult {
  std::string cni_version{"1.1.0"};
  std::vector<IPConfig> ips;
  std::vector<Route> routes;
  Dns dns;
};

// Indented JSON (four blanks per level, no final line break) in the result
// format of `version`: "1.0.0"/"1.1.0" with keys in alphabetical order and
// "dns" only when set; "0.3.0"/"0.3.1"/"0.4.0" with "version" per address and
// "dns" always; "0.1.0"/"0.2.0" in the "ip4"/"ip6" form.
[[nodiscard]] Result<std::string> formatResult(const IpamResult& result, std::string_view version);

}  // namespace plova::cni
