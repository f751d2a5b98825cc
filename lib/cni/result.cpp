/*
 * Turns an address allocation into the indented JSON text of a requested CNI version. formatResult
 * picks one of three builders by version string; the builder assembles a Json document and
 * encodeJson prints it. Members are printed in the order they are assigned, so the sequence of
 * assignments in a builder is part of the output format. The builders differ in member order, in
 * when "dns" appears and in how addresses are grouped. Of the three, only the oldest form can
 * refuse a result, because it has one slot per address family.
 */
#include "lib/cni/result.h"

#include <fmt/core.h>

#include "lib/cni/json.h"

namespace plova::cni {

namespace {

std::string cidrText(const IPConfig& ip) {
  return fmt::format("{}/{}", ip.address.toString(), ip.prefix_length);
}

Json routeJson(const Route& r) {
  Json j = Json::object();
  j["dst"] = r.dst.toString();
  if (r.gw) j["gw"] = r.gw->toString();
  return j;
}

// The DNS object with its members in the order given; empty members left out.
Json dnsJson(const Dns& dns, bool alphabetical) {
  Json j = Json::object();
  // Skips an empty vector, so a Dns with nothing set yields {} and not a set of empty arrays.
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
  };
  if (alphabetical) {
    if (!dns.domain.empty()) j["domain"] = dns.domain;
    list("nameservers", dns.nameservers);
    list("options", dns.options);
    list("search", dns.search);
  } else {
    list("nameservers", dns.nameservers);
    if (!dns.domain.empty()) j["domain"] = dns.domain;
    list("search", dns.search);
    list("options", dns.options);
  }
  return j;
}

// Assignments run alphabetically at every level (cniVersion, dns, ips, routes; address before
// gateway). A new member has to be assigned at its alphabetical place.
Json current(const IpamResult& r, std::string_view version) {
  Json j = Json::object();
  j["cniVersion"] = version;
  if (!r.dns.empty()) j["dns"] = dnsJson(r.dns, true);
  if (!r.ips.empty()) {
    Json ips = Json::array();
    for (const auto& ip : r.ips) {
      Json e = Json::object();
      e["address"] = cidrText(ip);
      if (ip.gateway) e["gateway"] = ip.gateway->toString();
      ips.push_back(std::move(e));
    }
    j["ips"] = std::move(ips);
  }
  if (!r.routes.empty()) {
    Json routes = Json::array();
    for (const auto& rt : r.routes) routes.push_back(routeJson(rt));
    j["routes"] = std::move(routes);
  }
  return j;
}

Json v040(const IpamResult& r, std::string_view version) {
  Json j = Json::object();
  j["cniVersion"] = version;
  if (!r.ips.empty()) {
    Json ips = Json::array();
    for (const auto& ip : r.ips) {
      Json e = Json::object();
      e["version"] = ip.address.isV4() ? "4" : "6";
      e["address"] = cidrText(ip);
      if (ip.gateway) e["gateway"] = ip.gateway->toString();
      ips.push_back(std::move(e));
    }
    j["ips"] = std::move(ips);
  }
  if (!r.routes.empty()) {
    Json routes = Json::array();
    for (const auto& rt : r.routes) routes.push_back(routeJson(rt));
    j["routes"] = std::move(routes);
  }
  // Assigned without a check, unlike in current(): a result without DNS data prints "dns": {}.
  j["dns"] = dnsJson(r.dns, false);
  return j;
}

// One address per family; routes go with the family of their destination.
Result<Json> v020(const IpamResult& r, std::string_view version) {
  const IPConfig* ip4 = nullptr;
  const IPConfig* ip6 = nullptr;
  for (const auto& ip : r.ips) {
    // A reference to the pointer itself, so the duplicate check and the assignment below act on
    // ip4 or ip6 directly. A second IPv4 address finds ip4 already set and fails the conversion.
    const IPConfig*& slot = ip.address.isV4() ? ip4 : ip6;
    if (slot != nullptr) {
      return failf("cannot convert a result with more than one IPv{} address to version {}",
                   ip.address.isV4() ? 4 : 6, version);
    }
    slot = &ip;
  }
  auto family = [&](const IPConfig& ip, bool v4) {
    Json e = Json::object();
    e["ip"] = cidrText(ip);
    if (ip.gateway) e["gateway"] = ip.gateway->toString();
    Json routes = Json::array();
    for (const auto& rt : r.routes) {
      if (rt.dst.network().isV4() == v4) routes.push_back(routeJson(rt));
    }
    if (!routes.empty()) e["routes"] = std::move(routes);
    return e;
  };
  Json j = Json::object();
  j["cniVersion"] = version;
  if (ip4 != nullptr) j["ip4"] = family(*ip4, true);
  if (ip6 != nullptr) j["ip6"] = family(*ip6, false);
  j["dns"] = dnsJson(r.dns, false);
  return j;
}

}  // namespace

Result<std::string> formatResult(const IpamResult& result, std::string_view version) {
  Json j;
  // Versions are matched as whole text, so "1.0" or "0.5.0" falls through to the unsupported
  // error.
  if (version == "1.0.0" || version == "1.1.0") {
    j = current(result, version);
  } else if (version == "0.3.0" || version == "0.3.1" || version == "0.4.0") {
    j = v040(result, version);
  } else if (version == "0.1.0" || version == "0.2.0") {
    j = PLOVA_TRY(v020(result, version));
  } else {
    return failf("unsupported CNI result version \"{}\"", version);
  }
  return encodeJson(j, 4);
}

}  // namespace plova::cni
