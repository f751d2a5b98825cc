/*
 * Computes how full each valid Range is and prints that as a table, JSON or YAML. The command's
 * callback packs its flags into Options for runPools, which lists Ranges and Leases, has poolRows
 * join them in memory, and passes the rows to one of two renderers. Both renderers take their
 * percentages from usedPercentScaled, so table and JSON round alike. The join and the renderers do
 * no I/O, which lets tests drive them with plain objects.
 */
#include "cmd/plovactl/pools.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "alloc/leak.h"
#include "alloc/provenance.h"
#include "apis/plova/v1/groupversion_info.h"
#include "cli/cli.h"
#include "cmd/plovactl/listing.h"
#include "lib/cmd/output.h"
#include "lib/config/yaml_codec.h"
#include "lib/kube/client.h"

namespace plova::ctl {
namespace {

constexpr std::string_view kLongHelp =
    "pools lists the Ranges and the Leases once and shows for every valid Range how many "
    "addresses it can hand out and how many of them are taken:\n"
    "\n"
    "  SIZE   the addresses of its sub-ranges, or of the whole network when it has none, but "
    "for the network address, the last (broadcast) address and the gateway; an address in two "
    "sub-ranges counts once\n"
    "  USED   those of them some Lease holds (two Leases of one address take one)\n"
    "  FREE   SIZE - USED: what ADD can still hand out from the Range\n"
    "  USED%  USED / SIZE, rounded down; a Range with nothing to hand out is full\n"
    "\n"
    "A Lease in two Ranges that overlap counts in both. Ranges that are not valid hand nothing "
    "out and are not shown; plovactl check reports the Leases in none.\n"
    "\n"
    "With --leases the Leases counted in USED are listed as well, by Range and address, with "
    "the node that wrote each (from its agent, \"cni/plova-ipam/<node>\") and the pod it "
    "records. --node narrows that list to the Leases one node wrote and implies --leases; the "
    "numbers of the Ranges stay those of the whole cluster.\n"
    "\n"
    "Names of Ranges as arguments narrow the view to those Ranges; a name that is no valid "
    "Range is an error. Only the API server is read: the node agent need not run.";

constexpr std::string_view kExample =
    "  plovactl pools\n"
    "  plovactl pools -o json\n"
    "  plovactl pools pod-range --leases\n"
    "  plovactl pools --node worker-1 -o yaml";

// What one run needs, read from the flags once they are parsed, so that runPools does not depend
// on the command objects.
struct Options {
  std::string kubeconfig;
  std::string output;
  PoolQuery query;
};

// Flattens a Lease into printable strings. The node comes from the agent text through
// alloc::agentNode, the same function poolRows filters with, so the node shown and the node
// matched by --node agree.
PoolLease poolLease(const v1::Lease& lease) {
  const auto& annotations = lease.metadata.annotations;
  const auto pod = annotations.find(std::string(alloc::kPodAnnotation));
  // An absent time and a zero time both print as empty; the presence test has to come before
  // isZero.
  const auto& assigned = lease.spec.last_assigned;
  return PoolLease{
      .name = lease.metadata.name,
      .ip = lease.spec.ip,
      .container = lease.spec.for_,
      .agent = lease.spec.agent,
      .node = std::string(alloc::agentNode(lease.spec.agent)),
      .pod = pod == annotations.end() ? "" : pod->second,
      .assigned = assigned && !assigned->isZero() ? assigned->rfc3339() : "",
  };
}

// One decimal from integer tenths, with no floating-point rounding: 1 used of 3 gives 333, hence
// "33.3%"; an empty Range gives 1000, hence "100.0%".
std::string percentText(const alloc::RangeUsage& u) {
  const std::uint64_t tenths = usedPercentScaled(u, 1);
  return fmt::format("{}.{}%", tenths / 10, tenths % 10);
}

Status runPools(const Options& o) {
  // Checked before connecting, so a mistyped format fails without a client being made. The final
  // else below relies on this: what is neither table nor json there must be yaml.
  if (o.output != "table" && o.output != "json" && o.output != "yaml") {
    return failf("unknown output format \"{}\": table, json or yaml", o.output);
  }
  auto client = PLOVA_TRY(connect(o.kubeconfig));

  // One context serves both lists, so they share the 120 seconds of kListTimeout.
  const auto ctx = kube::Context::background().withTimeout(kListTimeout);
  const auto ranges = PLOVA_TRY(listItems<v1::Range>(*client, ctx, kRangeKind, "Ranges"));
  const auto leases = PLOVA_TRY(listItems<v1::Lease>(*client, ctx, kLeaseKind, "Leases"));
  const auto rows = PLOVA_TRY(poolRows(ranges, leases, o.query));

  // The whole output is built before anything is written, so a failure to encode leaves standard
  // output empty.
  std::string text;
  if (o.output == "table") {
    text = renderPools(rows, o.query.leases);
  } else if (o.output == "json") {
    // dump(2) ends without a newline, so one is added.
    text = poolsToJson(rows, o.query.leases).dump(2) + "\n";
  } else {
    text = PLOVA_TRY(config::encodeYaml(poolsToJson(rows, o.query.leases)));
  }
  return cmd::writeText(std::cout, text);
}

}  // namespace

Result<std::vector<PoolRow>> poolRows(std::span<const v1::Range> ranges,
                                      std::span<const v1::Lease> leases, const PoolQuery& query) {
  // Every requested name is checked before any row is built, so one bad name fails the whole call
  // instead of silently shrinking the view.
  for (const std::string& name : query.names) {
    auto range = std::ranges::find(
        ranges, name, [](const v1::Range& r) -> const std::string& { return r.metadata.name; });
    if (range == ranges.end()) return failf("no Range named \"{}\"", name);
    if (!alloc::Pool::of(*range)) return failf("Range \"{}\" is not valid", name);
  }
  // Filters by membership, so the rows keep the order of usage(), not that of the arguments, and a
  // name given twice still yields one row.
  auto shown = [&](const std::string& name) {
    return query.names.empty() || std::ranges::find(query.names, name) != query.names.end();
  };

  std::vector<PoolRow> rows;
  // Usage is computed from all Leases before the node filter below, which is why --node leaves
  // SIZE, USED and FREE untouched.
  for (alloc::RangeUsage& u : alloc::usage(ranges, leases)) {
    if (shown(u.name)) rows.push_back(PoolRow{.usage = std::move(u), .leases = {}});
  }
  // query.node has no effect past this point unless leases is set; poolsCommand therefore turns
  // leases on whenever a node is given.
  if (!query.leases) return rows;

  // The Leases worth looking at, by address; then each Range takes those
  // in its pool.
  std::vector<std::pair<std::uint32_t, const v1::Lease*>> listed;
  for (const v1::Lease& lease : leases) {
    if (!query.node.empty() && alloc::agentNode(lease.spec.agent) != query.node) continue;
    // Keeps pointers into the caller's span rather than copies; they are used only within this
    // call. A Lease for which leaseV4 yields no address is left out.
    if (auto v4 = alloc::leaseV4(lease)) listed.emplace_back(*v4, &lease);
  }
  std::ranges::sort(listed, [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second->metadata.name) < std::tie(b.first, b.second->metadata.name);
  });
  for (PoolRow& row : rows) {
    // usage() names only Ranges that exist and are valid; names are unique.
    const auto range =
        std::ranges::find(ranges, row.usage.name,
                          [](const v1::Range& r) -> const std::string& { return r.metadata.name; });
    const auto pool = alloc::Pool::of(*range);
    // No Lease is taken out once matched, so one inside two overlapping Ranges is listed under
    // both, as it is counted in both.
    for (const auto& [address, lease] : listed) {
      if (pool->contains(address)) row.leases.push_back(poolLease(*lease));
    }
  }
  return rows;
}

std::uint64_t usedPercentScaled(const alloc::RangeUsage& u, int decimals) {
  // The scale is what 100% amounts to: 1000 for one decimal, 10000 for two. With 1 used of 3, the
  // integer division gives 333 or 3333.
  std::uint64_t scale = 100;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // Returns 100% for an empty Range and also keeps the division below from dividing by zero. The
  // bound stated next holds up to 7 decimals, where scale is 10^9 and still under 2^32.
  if (u.size == 0) return scale;
  // used <= size < 2^32, so the product fits.
  return u.used * scale / u.size;
}

std::string renderPools(std::span<const PoolRow> rows, bool leases) {
  std::vector<std::vector<std::string>> cells = {
      {"NAME", "NETWORK", "GATEWAY", "SIZE", "USED", "FREE", "USED%"}};
  for (const PoolRow& r : rows) {
    const alloc::RangeUsage& u = r.usage;
    cells.push_back({u.name, u.network, u.gateway, std::to_string(u.size), std::to_string(u.used),
                     std::to_string(u.free), percentText(u)});
  }
  std::string out = alignColumns(cells);
  if (!leases) return out;

  // Reusing cells starts a second table whose column widths are independent of the first.
  cells = {{"RANGE", "NAME", "IP", "CONTAINER", "NODE", "POD", "ASSIGNED"}};
  for (const PoolRow& r : rows) {
    for (const PoolLease& l : r.leases) {
      // When the agent names no node, its raw text fills the NODE column, so the writer stays
      // visible. JSON keeps the two apart.
      cells.push_back({r.usage.name, l.name, l.ip, l.container, l.node.empty() ? l.agent : l.node,
                       l.pod, l.assigned});
    }
  }
  return out + "\n" + alignColumns(cells);
}

nlohmann::json poolsToJson(std::span<const PoolRow> rows, bool leases) {
  nlohmann::json out = nlohmann::json::array();
  for (const PoolRow& r : rows) {
    const alloc::RangeUsage& u = r.usage;
    nlohmann::json item = {{"name", u.name},
                           {"network", u.network},
                           {"gateway", u.gateway},
                           {"size", u.size},
                           {"used", u.used},
                           {"free", u.free},
                           {"usedPercent", static_cast<double>(usedPercentScaled(u, 2)) / 100}};
    if (leases) {
      // Set even when no Lease follows, so readers get an empty list instead of a missing key.
      item["leases"] = nlohmann::json::array();
      for (const PoolLease& l : r.leases) {
        item["leases"].push_back({{"name", l.name},
                                  {"ip", l.ip},
                                  {"container", l.container},
                                  {"agent", l.agent},
                                  {"node", l.node},
                                  {"pod", l.pod},
                                  {"assigned", l.assigned}});
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::shared_ptr<cmd::Command> poolsCommand() {
  auto pools = std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "pools [range...]",
      .short_help = "Show how full each Range is, and the Leases that hold its addresses",
      .long_help = std::string(kLongHelp),
      .example = std::string(kExample),
      .args = cmd::arbitraryArgs(),
  });
  cmd::Flag* output =
      pools->flags().addString("output", "o", "table", "Output format: table, json or yaml");
  cmd::Flag* leases =
      pools->flags().addBool("leases", "", false, "Also list the Leases of the Ranges shown");
  cmd::Flag* node = pools->flags().addString(
      "node", "", "", "List only the Leases this node wrote (implies --leases)");
  // Flag values are read inside the callback because parsing has not happened yet when the command
  // is built. The captured flags are raw pointers; capturing the shared pointer `pools` as well
  // would make the command own itself and never be freed.
  pools->setRunE([=](cmd::Command&, const cmd::Args& args) -> Status {
    return runPools(Options{
        .kubeconfig = cli::configStore().getString("kubeconfig").value_or(""),
        .output = output->asString(),
        .query = PoolQuery{.names = args,
                           .leases = leases->asBool() || !node->asString().empty(),
                           .node = node->asString()},
    });
  });
  return pools;
}

}  // namespace plova::ctl
