/*
 * Turns Leases, Ranges and CNI results into single-line texts for log fields. Leases and Ranges
 * share one template that accepts null, so a handler can log the outcome of a search without
 * testing it first, while results are written out field by field.
 */
#include "cmd/plova-ipam/describe.h"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <vector>

namespace plova::ipam {
namespace {

template <class T>
std::string describeObject(const T* object) {
  if (object == nullptr) return "<nil>";
  const meta::Json j = {{"name", object->metadata.name}, {"spec", toJson(object->spec)}};
  // The replace handler puts U+FFFD in place of invalid UTF-8; with the default strict handler
  // dump would throw, and writing a log line could end the command. Indent -1 keeps the text on
  // one line.
  return j.dump(-1, ' ', false, meta::Json::error_handler_t::replace);
}

}  // namespace

std::string describeLease(const v1::Lease* lease) { return describeObject(lease); }
std::string describeRange(const v1::Range* range) { return describeObject(range); }

std::string describeResult(const cni::IpamResult& r) {
  std::vector<std::string> ips;
  for (const auto& ip : r.ips) {
    ips.push_back(fmt::format("{{Address:{}/{} Gateway:{}}}", ip.address.toString(),
                              ip.prefix_length, ip.gateway ? ip.gateway->toString() : "<nil>"));
  }
  std::vector<std::string> routes;
  for (const auto& route : r.routes) {
    routes.push_back(fmt::format("{{Dst:{} GW:{}}}", route.dst.toString(),
                                 route.gw ? route.gw->toString() : "<nil>"));
  }
  return fmt::format(
      "{{CNIVersion:{} IPs:[{}] Routes:[{}] DNS:{{Nameservers:[{}] Domain:{} Search:[{}] "
      "Options:[{}]}}}}",
      r.cni_version, fmt::join(ips, " "), fmt::join(routes, " "),
      fmt::join(r.dns.nameservers, " "), r.dns.domain, fmt::join(r.dns.search, " "),
      fmt::join(r.dns.options, " "));
}

}  // namespace plova::ipam
