/*
 * Reports the state of each Lease and, when asked, releases the leaks. Rows come either from a
 * fresh listing that is assessed or from a saved JSON report, are narrowed to the named Leases,
 * and then pass through the release step, which notes its outcome in the row itself. The output is
 * made from those same rows, and the counts gathered on the way decide the exit status.
 */
#include "cmd/plovactl/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "apis/plova/v1/groupversion_info.h"
#include "cli/cli.h"
#include "cmd/plova-ipam-agent/reclaimer.h"
#include "cmd/plovactl/listing.h"
#include "cmd/plovactl/release.h"
#include "cmd/plovactl/report.h"
#include "lib/cmd/output.h"
#include "lib/kube/file_util.h"

namespace plova::ctl {
namespace {

// Handed to release anew for each leak, so it does not bound a run over many leaks.
constexpr auto kReleaseTimeout = std::chrono::seconds(15);

// The output formats, the need for --release with --from and the exit status told here are carried
// out in runCheck; change both together.
constexpr std::string_view kLongHelp =
    "check lists the Ranges, the Leases, the pods of every namespace and the Nodes once and "
    "reports every Lease with its state:\n"
    "\n"
    "  live       nothing says it leaked (a Lease without provenance is live: unknown means "
    "alive; REASON says \"no provenance\")\n"
    "  leak       its pod is gone or finished (by the pod UID its provenance records), or the "
    "Node named in its agent was deleted and the pod it records is not alive either (a host "
    "that is not a Kubernetes node records none)\n"
    "  orphaned   its address is in no valid Range's network\n"
    "  duplicate  its container holds more than one Lease; REASON names the others\n"
    "\n"
    "The rules are those of the node agent's reclaimer, without its grace period: a one-shot "
    "report cannot observe how long a Lease has been a leak candidate. Orphaned and duplicate "
    "Leases are for the operator to look into and are never released, whatever else is said "
    "of them.\n"
    "\n"
    "With --release the leaks are released, each only if it still is one just before its "
    "delete: its pod (by namespace and name) or its Node and the Lease itself are read again, "
    "and the delete applies only to the Lease's uid and resourceVersion as reported, so a "
    "Lease rewritten meanwhile is kept. RELEASE and WHY (\"action\" and \"actionReason\" in "
    "JSON) say what was released and what was kept and why. With --from, the leaks of a report "
    "saved earlier with -o json are released instead of those of a fresh listing.\n"
    "\n"
    "The exit status is 0 whether or not leaks were found, unless --fail-on-leak is given; it "
    "is 1 when a release could not be checked or done.\n"
    "\n"
    "Names of Leases as arguments narrow the report and the release to those Leases; the "
    "rules still look at all of them (a duplicate needs its twin).";

constexpr std::string_view kExample =
    "  plovactl check\n"
    "  plovactl check -o json --fail-on-leak\n"
    "  plovactl check --release\n"
    "  plovactl check --release 10-0-0-5 10-0-0-6\n"
    "  plovactl check -o json > report.json && plovactl check --release --from report.json";

struct Options {
  std::string kubeconfig;
  std::string output;
  bool release = false;
  bool fail_on_leak = false;
  std::string from;
  // Empty means every Lease, not none.
  std::vector<std::string> names;
};

// The rows of the Leases `names` (all when none), in report order.
Result<std::vector<Row>> narrow(std::vector<Row> rows, const std::vector<std::string>& names) {
  if (names.empty()) return rows;
  // All names are checked before a row is dropped, so one mistyped name fails the command before
  // anything is released.
  for (const std::string& name : names) {
    if (std::ranges::find(rows, name, &Row::name) == rows.end()) {
      return failf("no Lease named \"{}\"", name);
    }
  }
  std::erase_if(rows,
                [&](const Row& r) { return std::ranges::find(names, r.name) == names.end(); });
  return rows;
}

// The Leases are listed before the pods: a Lease listed was written after
// its pod was made, so before the pod list, which holds the pod unless it
// is gone by then.
Result<std::vector<Row>> listAndAssess(kube::KubeClient& client) {
  // One context serves all four lists, so kListTimeout bounds them together and a slow Lease list
  // leaves less time for the pods.
  const auto ctx = kube::Context::background().withTimeout(kListTimeout);
  const auto leases = PLOVA_TRY(listItems<v1::Lease>(client, ctx, kLeaseKind, "Leases"));
  const auto ranges = PLOVA_TRY(listItems<v1::Range>(client, ctx, kRangeKind, "Ranges"));
  agent::PodSet pods;
  pods.replace(PLOVA_TRY(listAll(client, ctx, agent::kPodKind, "pods"))["items"]);
  agent::NodeSet nodes;
  nodes.replace(PLOVA_TRY(listAll(client, ctx, agent::kNodeKind, "Nodes"))["items"]);
  // The two lookups refer to the local sets above and are good only while this function runs.
  return assess(Listing{
      .ranges = ranges,
      .leases = leases,
      .pods = [&pods](std::string_view uid) { return pods.phase(uid); },
      .node_exists = [&nodes](std::string_view node) { return nodes.contains(node); },
  });
}

Result<std::vector<Row>> readReport(const std::string& path) {
  const std::string text = PLOVA_TRY(kube::readFile(path));
  // With exceptions off, bad text gives a discarded value, which the next line turns into an error
  // that names the file.
  const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return failf("report {}: not JSON", path);
  auto rows = rowsFromJson(parsed);
  if (!rows) return fail(rows.error().context("report " + path));
  return rows;
}

// Options are checked before connecting, so a wrong one fails without touching the cluster. A
// saved report needs the client too, as its leaks are released through it.
Status runCheck(const Options& o) {
  if (o.output != "table" && o.output != "json") {
    return failf("unknown output format \"{}\": table or json", o.output);
  }
  if (!o.from.empty() && !o.release) return failf("--from is for --release");

  auto client = PLOVA_TRY(connect(o.kubeconfig));

  // Narrowing comes after the assessment, which has to see all Leases: a duplicate named alone is
  // still found to be one.
  std::vector<Row> rows = PLOVA_TRY(narrow(
      o.from.empty() ? PLOVA_TRY(listAndAssess(*client)) : PLOVA_TRY(readReport(o.from)), o.names));
  int leaks = 0, released = 0, failed = 0;
  for (Row& row : rows) {
    // Orphaned and duplicate rows stop here, which is what keeps them from ever being released.
    if (row.state != State::kLeak) continue;
    ++leaks;
    if (!o.release) continue;
    // The row is passed by reference and its action is read right after; the table and the JSON
    // show the same field later.
    release(*client, row, kReleaseTimeout);
    if (row.action == Action::kReleased) ++released;
    if (row.action == Action::kFailed) ++failed;
  }

  std::string text;
  if (o.output == "json") {
    text = toJson(rows).dump(2) + "\n";
  } else {
    text = renderTable(rows, o.release);
    if (o.release) {
      // Kept is what remains: with 5 leaks, 3 released and 1 failed, 5 - 3 - 1 = 1 was kept.
      text += fmt::format("\n{} leaked, {} released, {} kept, {} failed\n", leaks, released,
                          leaks - released - failed, failed);
    }
  }
  // The report is written before the exit status is settled, so a run that ends in an error below
  // has still shown its rows.
  PLOVA_CHECK(cmd::writeText(std::cout, text));

  // A failed release is an error with or without --fail-on-leak, and is reported ahead of leaks
  // that remain.
  if (failed > 0) {
    return failf("{} of {} leaked Leases could not be checked or released", failed, leaks);
  }
  // Without --release nothing was released, so any leak counts. With it, 5 leaks of which 3 were
  // released and 2 kept fail with "2 leaked Leases found".
  if (o.fail_on_leak && leaks > released) {
    return failf("{} leaked Leases found", leaks - released);
  }
  return {};
}

}  // namespace

// The flags are read inside the run function and not here, since their values are known only once
// the command line has been parsed; the function keeps copies of the flag pointers for that.
std::shared_ptr<cmd::Command> checkCommand() {
  auto check = std::make_shared<cmd::Command>(cmd::CommandSpec{
      .use = "check [lease...]",
      .short_help = "Report leaked, orphaned and duplicate Leases, and release leaks",
      .long_help = std::string(kLongHelp),
      .example = std::string(kExample),
      .args = cmd::arbitraryArgs(),
  });
  cmd::Flag* output =
      check->flags().addString("output", "o", "table", "Output format: table or json");
  cmd::Flag* release =
      check->flags().addBool("release", "", false, "Release the leaks that still are leaks");
  cmd::Flag* fail_on_leak = check->flags().addBool(
      "fail-on-leak", "", false,
      "Exit with status 1 when a leak is found (with --release: one that was not released)");
  cmd::Flag* from = check->flags().addString(
      "from", "", "", "With --release: release the leaks of this report (written with -o json)");
  check->setRunE([=](cmd::Command&, const cmd::Args& args) -> Status {
    return runCheck(Options{
        .kubeconfig = cli::configStore().getString("kubeconfig").value_or(""),
        .output = output->asString(),
        .release = release->asBool(),
        .fail_on_leak = fail_on_leak->asBool(),
        .from = from->asString(),
        .names = args,
    });
  });
  return check;
}

}  // namespace plova::ctl
