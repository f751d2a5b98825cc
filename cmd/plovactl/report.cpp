/*
 * Judges each Lease against the Ranges, pods and nodes of a Listing and turns the resulting Rows
 * into a table or JSON, or reads them back from JSON. assess does the judging, with alloc's rules
 * for leaks and its own for range membership and shared containers. toJson and rowsFromJson meet
 * through the texts of the describe functions, so those words are part of the report format.
 */
#include "cmd/plovactl/report.h"

#include <algorithm>
#include <array>
#include <map>

#include "alloc/provenance.h"
#include "alloc/valid_range.h"
#include "cmd/plovactl/listing.h"
#include "lib/net/ip.h"
#include "lib/net/ipnet.h"

namespace plova::ctl {
namespace {

// The states stateNamed can recognise. A State missing here would still be written by toJson, but
// rowsFromJson would reject it as unknown.
constexpr std::array kStates = {State::kLive, State::kLeak, State::kOrphaned, State::kDuplicate};
// The same holds for leak reasons: one left out here could not be read back from a report.
constexpr std::array kLeakReasons = {alloc::LeakReason::kPodGone, alloc::LeakReason::kPodFinished,
                                     alloc::LeakReason::kNodeGone};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Collects every remark that applies, not just the one that decided the state, so a duplicate
// whose pod is gone shows both facts.
std::string notesOf(const Row& row, bool in_range) {
  std::vector<std::string> notes;
  if (!row.duplicates.empty())
    notes.push_back("container also holds " + join(row.duplicates, ", "));
  if (!in_range) notes.emplace_back("in no Range");
  if (row.leak) notes.emplace_back(alloc::describe(*row.leak));
  if (!row.provenance) notes.emplace_back("no provenance");
  return join(notes, "; ");
}

// Treats a missing key and a value of another type alike, as empty; the caller decides which
// fields may be empty.
std::string stringAt(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Changing one of these texts makes reports saved earlier unreadable, since stateNamed compares
// against them.
std::string_view describe(State state) {
  switch (state) {
    case State::kLive:
      return "live";
    case State::kLeak:
      return "leak";
    case State::kOrphaned:
      return "orphaned";
    case State::kDuplicate:
      return "duplicate";
  }
  return "unknown";
}

std::optional<State> stateNamed(std::string_view text) {
  for (State s : kStates) {
    if (describe(s) == text) return s;
  }
  return std::nullopt;
}

std::optional<alloc::LeakReason> leakReasonNamed(std::string_view text) {
  for (alloc::LeakReason r : kLeakReasons) {
    if (alloc::describe(r) == text) return r;
  }
  return std::nullopt;
}

std::string_view describe(Action action) {
  switch (action) {
    case Action::kNone:
      return "";
    case Action::kReleased:
      return "released";
    case Action::kKept:
      return "kept";
    case Action::kFailed:
      return "failed";
  }
  return "unknown";
}

// Splits at the first slash, undoing the join in assess: "ns/a" gives "ns" and "a". With an empty
// pod both halves are empty.
std::string Row::podNamespace() const { return pod.substr(0, pod.find('/')); }

std::string Row::podName() const {
  const auto slash = pod.find('/');
  return slash == std::string::npos ? "" : pod.substr(slash + 1);
}

std::vector<Row> assess(const Listing& listing) {
  // Networks of the valid Ranges only. Membership is tested against the whole network, so
  // sub-ranges and the gateway play no part in whether a Lease counts as orphaned.
  std::vector<net::IPNet> networks;
  for (const v1::Range& range : listing.ranges) {
    if (!alloc::validRange(range)) continue;
    if (auto network = net::parseCIDR(range.spec.network)) networks.push_back(*network);
  }
  // Built over all Leases before any is judged, because a duplicate may come later in the list.
  // Leases without a container are left out; otherwise they would all count as duplicates of one
  // another.
  std::map<std::string, std::vector<std::string>> by_container;
  for (const v1::Lease& lease : listing.leases) {
    if (!lease.spec.for_.empty()) by_container[lease.spec.for_].push_back(lease.metadata.name);
  }

  std::vector<Row> rows;
  rows.reserve(listing.leases.size());
  for (const v1::Lease& lease : listing.leases) {
    Row row{.name = lease.metadata.name,
            .uid = lease.metadata.uid,
            .resource_version = lease.metadata.resource_version,
            .ip = lease.spec.ip,
            .container = lease.spec.for_,
            .agent = lease.spec.agent,
            .node = std::string(alloc::agentNode(lease.spec.agent))};
    const auto from = alloc::provenanceOf(lease);
    row.provenance = from.has_value();
    // The pod fields stay empty when the Lease records no pod, even if it has provenance.
    if (from && from->hasPod()) {
      row.pod = from->pod_namespace + "/" + from->pod_name;
      row.pod_uid = from->pod_uid;
    }
    // The pod's rule first, as the agent applies them.
    row.leak = alloc::podLeak(lease, listing.pods);
    // Asked only when the pod's rule found nothing, so a pod reason is never overwritten by a node
    // reason.
    if (!row.leak) row.leak = alloc::nodeLeak(lease, listing.node_exists, listing.pods);

    // An address that does not parse is in no Range, which makes the Lease orphaned unless it is
    // also a duplicate.
    const auto ip = net::parseIP(lease.spec.ip);
    const bool in_range =
        ip && std::ranges::any_of(networks, [&](const net::IPNet& n) { return n.contains(*ip); });
    if (auto it = by_container.find(lease.spec.for_);
        it != by_container.end() && it->second.size() > 1) {
      for (const std::string& other : it->second) {
        if (other != row.name) row.duplicates.push_back(other);
      }
      // Sorted so that the note does not depend on the order of the listing.
      std::ranges::sort(row.duplicates);
    }
    // The first match wins: duplicate, orphaned, leak, live. row.leak stays set whatever the
    // state, so a Lease whose pod is gone but whose container holds a second Lease is kDuplicate,
    // and release keeps it as "not a leak".
    row.state = !row.duplicates.empty() ? State::kDuplicate
                : !in_range             ? State::kOrphaned
                : row.leak              ? State::kLeak
                                        : State::kLive;
    row.reason = notesOf(row, in_range);
    rows.push_back(std::move(row));
  }
  std::ranges::sort(rows, {}, &Row::name);
  return rows;
}

// Adds the RELEASE and WHY columns only with `actions`; header and lines must grow together, since
// alignColumns takes its column count from the header.
std::string renderTable(std::span<const Row> rows, bool actions) {
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> header = {"NAME", "IP", "CONTAINER", "NODE", "POD", "STATE", "REASON"};
  if (actions) {
    header.emplace_back("RELEASE");
    header.emplace_back("WHY");
  }
  cells.push_back(std::move(header));
  for (const Row& r : rows) {
    // Shows the raw agent text where no node could be derived from it.
    std::vector<std::string> line = {r.name,      r.ip,
                                     r.container, r.node.empty() ? r.agent : r.node,
                                     r.pod,       std::string(describe(r.state)),
                                     r.reason};
    if (actions) {
      line.emplace_back(describe(r.action));
      line.push_back(r.action_reason);
    }
    cells.push_back(std::move(line));
  }
  return alignColumns(cells);
}

// Carries uid and resourceVersion although the table omits them: release needs both, also for rows
// read back from a saved report.
nlohmann::json toJson(std::span<const Row> rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const Row& r : rows) {
    out.push_back({{"name", r.name},
                   {"uid", r.uid},
                   {"resourceVersion", r.resource_version},
                   {"ip", r.ip},
                   {"container", r.container},
                   {"agent", r.agent},
                   {"node", r.node},
                   {"provenance", r.provenance},
                   {"pod", r.pod},
                   {"podUID", r.pod_uid},
                   {"state", describe(r.state)},
                   {"leak", r.leak ? alloc::describe(*r.leak) : ""},
                   {"reason", r.reason},
                   {"duplicates", r.duplicates},
                   {"action", describe(r.action)},
                   {"actionReason", r.action_reason}});
  }
  return out;
}

// Rebuilds rows from what toJson wrote. The first bad item fails the whole report, with its
// zero-based index in the error. action and actionReason are not read back, so an earlier outcome
// does not carry over.
Result<std::vector<Row>> rowsFromJson(const nlohmann::json& list) {
  if (!list.is_array()) return failf("a report is a JSON list, not {}", list.type_name());
  std::vector<Row> rows;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json& item = list[i];
    if (!item.is_object()) return failf("report item {}: not an object", i);
    Row row{.name = stringAt(item, "name"),
            .uid = stringAt(item, "uid"),
            .resource_version = stringAt(item, "resourceVersion"),
            .ip = stringAt(item, "ip"),
            .container = stringAt(item, "container"),
            .agent = stringAt(item, "agent"),
            .node = stringAt(item, "node"),
            .provenance = item.value("provenance", false),
            .pod = stringAt(item, "pod"),
            .pod_uid = stringAt(item, "podUID"),
            .reason = stringAt(item, "reason")};
    if (row.name.empty()) return failf("report item {}: no name", i);
    const std::string state = stringAt(item, "state");
    // A missing state arrives here as empty text, matches no State and is an error like any
    // unknown word.
    auto named = stateNamed(state);
    if (!named) return failf("report item {} ({}): unknown state \"{}\"", i, row.name, state);
    row.state = *named;
    // Empty means no leak, as toJson writes it; an unknown reason is an error, not a row without
    // one.
    if (const std::string leak = stringAt(item, "leak"); !leak.empty()) {
      row.leak = leakReasonNamed(leak);
      if (!row.leak) return failf("report item {} ({}): unknown leak \"{}\"", i, row.name, leak);
    }
    // Optional: a missing or non-list value leaves the row without duplicates, and entries that
    // are not strings are skipped.
    if (auto d = item.find("duplicates"); d != item.end() && d->is_array()) {
      for (const auto& other : *d) {
        if (other.is_string()) row.duplicates.push_back(other.get<std::string>());
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace plova::ctl
