// The network configuration on standard input, through the dispatcher's
// checks and into the handlers' decoder. The first byte picks the command
// ('D' DEL, 'C' CHECK, 'G' GC, 'S' STATUS, anything else ADD); the rest is
// the configuration; the environment is fixed and valid.
//
// Checked: a handler runs only for a valid network name and a supported
// version; the ADD result prints in that version with the configuration's
// DNS settings; every failure prints as a parseable error object.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "lib/cni/dispatcher.h"
#include "lib/cni/json.h"
#include "lib/cni/netconf.h"
#include "lib/cni/result.h"
#include "lib/net/ip.h"

namespace {

using namespace plova;
using namespace plova::cni;

[[noreturn]] void failure(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_netconf: %s %s\n", what, detail.c_str());
  std::abort();
}

const char* commandOf(std::uint8_t c) {
  switch (c) {
    case 'D': return "DEL";
    case 'C': return "CHECK";
    case 'G': return "GC";
    case 'S': return "STATUS";
    default: return "ADD";
  }
}

bool supported(const std::string& version) {
  for (const auto& v : kSupportedVersions) {
    if (v == version) return true;
  }
  return false;
}

// What every handler does first, as the plugin's load() does.
Result<NetConf> decodeChecked(const CmdArgs& args) {
  auto conf = decodeNetConf(args.stdin_data);
  if (!conf) return conf;
  if (!validName(conf->name)) failure("handler ran for an invalid network name:", conf->name);
  const std::string version = conf->cni_version.empty() ? "0.1.0" : conf->cni_version;
  if (!supported(version)) failure("handler ran for an unsupported version:", version);
  return conf;
}

Status add(const CmdArgs& args) {
  NetConf conf = PLOVA_TRY(decodeChecked(args));
  IpamResult result;
  result.ips.push_back(IPConfig{net::IP::fromV4(10, 1, 2, 3), 24, net::IP::fromV4(10, 1, 2, 1)});
  result.dns = conf.dns;
  const std::string version = conf.cni_version.empty() ? "0.1.0" : conf.cni_version;
  auto text = formatResult(result, version);
  if (!text) failure("result does not print in a supported version:", text.error().message());
  auto printed = parseJson(*text);
  if (!printed || !printed->is_object()) failure("printed result is no JSON object:", *text);
  if (version.starts_with("1.") && !conf.dns.empty()) {
    const Json* dns = findKey(*printed, "dns");
    if (dns == nullptr) failure("DNS settings lost:", *text);
    auto nameservers = getStringList(*dns, "nameservers");
    if (!nameservers || *nameservers != conf.dns.nameservers) {
      failure("nameservers changed:", *text);
    }
    auto domain = getString(*dns, "domain");
    if (!domain || *domain != conf.dns.domain) failure("domain changed:", *text);
  }
  return {};
}

Status decodeOnly(const CmdArgs& args) {
  PLOVA_TRY(decodeChecked(args));
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::map<std::string, std::string> env = {
      {"CNI_COMMAND", commandOf(data[0])}, {"CNI_CONTAINERID", "fuzz-container"},
      {"CNI_NETNS", "/var/run/netns/fuzz"}, {"CNI_IFNAME", "eth0"},
      {"CNI_PATH", "/opt/cni/bin"},          {"CNI_ARGS", "IgnoreUnknown=1"}};
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string out;
  DispatchIo io{
      .getenv = [&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      .read_stdin = [&]() -> Result<std::string> { return input; },
      .out = [&](std::string_view text) -> Status {
        out += text;
        return {};
      },
      .err = [](std::string_view) -> Status { return {}; },
      .namespace_id = [](const std::string& path) -> Result<NamespaceId> {
        return NamespaceId{1, path == kOwnNetnsPath ? 1u : 2u};
      },
  };
  auto done = dispatch(Handlers{add, decodeOnly, decodeOnly, decodeOnly, decodeOnly}, PluginInfo{},
                       "", io);
  if (done) return 0;
  auto printed = done.error().toJson();
  if (!printed) failure("error object does not print:", printed.error().message());
  auto back = parseJson(*printed);
  if (!back) failure("printed error is no JSON:", *printed);
  auto code = findKey(*back, "code");
  if (code == nullptr || !code->is_number_unsigned() ||
      code->get<std::uint32_t>() != done.error().code) {
    failure("error code changed:", *printed);
  }
  if (sanitizeUtf8(done.error().msg) == done.error().msg) {
    auto msg = getString(*back, "msg");
    if (!msg || *msg != done.error().msg) failure("error message changed:", *printed);
  }
  return 0;
}
