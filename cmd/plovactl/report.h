// The check report: every Lease with what the cluster says of it, judged by
// the shared rules (alloc/leak.h, alloc/valid_range.h) from one listing of
// the Ranges, Leases, pods and Nodes. Pure: the listing is done elsewhere.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc/leak.h"
#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"
#include "lib/base/error.h"

namespace plova::ctl {

enum class State {
  kLive,       // nothing says it leaked (unknown means alive)
  kLeak,       // its pod or its Node is gone: a release candidate
  kOrphaned,   // its address is in no valid Range's network
  kDuplicate,  // its container holds more than one Lease
};

std::string_view describe(State state);
std::optional<State> stateNamed(std::string_view text);
// The leak reason described as alloc::describe does it.
std::optional<alloc::LeakReason> leakReasonNamed(std::string_view text);

// What a release did with a leak candidate.
enum class Action {
  kNone,      // not a candidate, or no release asked for
  kReleased,  // deleted
  kKept,      // no longer a leak, or the Lease changed or went meanwhile
  kFailed,    // the checks or the delete could not be done; nothing decided
};

std::string_view describe(Action action);

// One Lease of the report, as printed. Everything a release needs to check
// it again is here, so that a saved report can be released later.
struct Row {
  std::string name{};
  std::string uid{};
  std::string resource_version{};
  std::string ip{};
  std::string container{};
  std::string agent{};
  std::string node{};  // from the agent; empty when it names none
  bool provenance = false;
  std::string pod{};  // "<namespace>/<name>", empty when none is recorded
  std::string pod_uid{};
  State state = State::kLive;
  // The leak rules' verdict, also where the state is an informational one.
  std::optional<alloc::LeakReason> leak{};
  std::vector<std::string> duplicates{};  // the container's other Leases
  // Every note on the Lease, the state's own first, joined by "; ": "pod
  // gone", "in no Range", "container also holds 10-0-0-7", "no provenance".
  std::string reason{};
  Action action = Action::kNone;
  std::string action_reason{};

  std::string podNamespace() const;
  std::string podName() const;
  friend bool operator==(const Row&, const Row&) = default;
};

struct Listing {
  std::span<const v1::Range> ranges;
  std::span<const v1::Lease> leases;
  // Pods of the whole cluster by UID, and the Nodes by name.
  alloc::PodLookup pods;
  std::function<bool(std::string_view node)> node_exists;
};

// One row per Lease, ordered by name. A state is chosen in the order
// duplicate, orphaned, leak, live: only a Lease that is nothing but a leak
// is a release candidate.
std::vector<Row> assess(const Listing& listing);

// Columns NAME, IP, CONTAINER, NODE, POD, STATE, REASON; with `actions`
// also RELEASE and WHY. Empty cells show "-".
std::string renderTable(std::span<const Row> rows, bool actions);

// A list of objects, each with the same keys whatever they hold: name, uid,
// resourceVersion, ip, container, agent, node, provenance, pod, podUID,
// state, leak, reason, duplicates, action, actionReason.
nlohmann::json toJson(std::span<const Row> rows);
// The rows of a list toJson wrote.
Result<std::vector<Row>> rowsFromJson(const nlohmann::json& list);

}  // namespace plova::ctl
