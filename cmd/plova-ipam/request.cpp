// What an ADD asks for beyond an address of any kind: the pod it serves,
// and, where one is named, the address it wants.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "cmd/plova-ipam/ipam.h"
#include "lib/cni/args.h"
#include "lib/cni/plugin_error.h"

namespace plova::ipam {
namespace {

// The CNI_ARGS keys an ADD reads; others need IgnoreUnknown.
constexpr std::array<std::string_view, 5> kKnownArgs = {
    "IP", "K8S_POD_NAMESPACE", "K8S_POD_NAME", "K8S_POD_UID", "K8S_POD_INFRA_CONTAINER_ID"};

// Wraps both text that does not parse and unknown keys, so the caller sees one code and message
// and tells them apart by the details.
cni::PluginError invalidArgs(std::string details) {
  return cni::PluginError{cni::kErrInvalidEnvironment, "plova-ipam/add: invalid CNI_ARGS",
                          std::move(details)};
}

// At most one address from a list a source gives.
Result<std::optional<alloc::Request>> oneOf(const std::vector<std::string>& list,
                                            std::string_view source) {
  // No entry means this source names nothing and the next one is asked. Entries are counted, not
  // compared, so the same address given twice is refused as well.
  if (list.empty()) return std::nullopt;
  if (list.size() > 1) {
    return fail(alloc::refusal(
        alloc::Refusal::kInvalid,
        fmt::format("{} ({}): one address per container", fmt::join(list, ","), source)));
  }
  return alloc::parseRequest(list.front(), source);
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::size_t start = 0;;) {
    const auto comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

// The code is the base plus the enumerator's numeric value, so reordering alloc::Refusal would
// change the codes that callers see.
std::uint32_t refusalCode(alloc::Refusal why) {
  return kRequestRefusedBase + static_cast<std::uint32_t>(why);
}

cni::PluginError refusedRequest(const alloc::Refused& refused) {
  return cni::PluginError{refusalCode(refused.why),
                          fmt::format("plova-ipam/add: {}", alloc::describe(refused.why)),
                          refused.details};
}

// Fills in who asks first, then looks for an address. An error in any source ends the call at
// once: a malformed address in an earlier source is reported, never passed over for a later one.
Result<AddAsk> askOf(const IPAM& ipam, const kube::Context& ctx) {
  AddAsk ask;
  ask.from.network = ipam.netconf.name;
  ask.from.interface = ipam.args->if_name;

  auto pairs = cni::parseArgs(ipam.args->args);
  if (!pairs) return fail(invalidArgs(pairs.error().message()).toError());
  const auto unknown = cni::unknownArgs(*pairs, kKnownArgs);
  if (!unknown) return fail(invalidArgs(unknown.error().message()).toError());
  if (!unknown->empty()) {
    return fail(invalidArgs(fmt::format("unknown keys {} (IgnoreUnknown is not set)",
                                        fmt::join(*unknown, ", ")))
                    .toError());
  }
  // The pod is recorded only when both namespace and name are given; with one of them missing, all
  // three pod fields are left as they were, the UID included.
  const std::string ns = cni::argValue(*pairs, "K8S_POD_NAMESPACE").value_or("");
  const std::string name = cni::argValue(*pairs, "K8S_POD_NAME").value_or("");
  if (!ns.empty() && !name.empty()) {
    ask.from.pod_namespace = ns;
    ask.from.pod_name = name;
    ask.from.pod_uid = cni::argValue(*pairs, "K8S_POD_UID").value_or("");
  }

  // The first source that names an address is the request.
  ask.request = PLOVA_TRY(oneOf(ipam.netconf.runtime_ips, "runtimeConfig.ips"));
  if (!ask.request) {
    ask.request =
        PLOVA_TRY(oneOf(splitList(cni::argValue(*pairs, "IP").value_or("")), "CNI_ARGS IP"));
  }
  if (!ask.request) ask.request = PLOVA_TRY(oneOf(ipam.netconf.args_ips, "args.cni.ips"));
  // The pod is read last because this is the one source that needs an API request; an address
  // named earlier spares it.
  if (!ask.request && ask.from.hasPod()) {
    auto pod =
        ipam.kube->getPod(ctx.withTimeout(ipam.limits.list_timeout), ns, name, ask.from.pod_uid);
    // Going on after a failed read could drop an address the pod did ask for, so the ADD fails
    // with a code that invites a retry.
    if (!pod) {
      return fail(cni::PluginError{cni::kErrTryAgainLater,
                                   "plova-ipam/add: unable to read the pod's requested address",
                                   fmt::format("pod {}/{}: {}", ns, name, pod.error().message())}
                      .toError());
    }
    // No pod in the answer, or a pod without an address, is no error: the request stays empty and
    // the ask is for no particular address.
    if (*pod && (*pod)->address) {
      ask.request = PLOVA_TRY(alloc::parseRequest(
          *(*pod)->address, fmt::format("pod annotation {}", alloc::kRequestAnnotation)));
    }
  }
  return ask;
}

}  // namespace plova::ipam
