// Gives back the addresses of containers that went without a DEL. Two rules
// (alloc/leak.h): a Lease of this node whose pod is gone or finished, and,
// on the one agent the cluster elects, a Lease of a Node that was deleted.
// A Lease becomes a candidate when a scan finds it so; it is released only
// once it has stayed one for the grace period, and only after the pod or
// Node and the Lease itself are read again from the live cluster just
// before a delete that applies to that version of the Lease alone. Nothing
// is decided before the Leases, this node's pods and the Nodes have been
// listed once. Every candidate and every release is logged and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "alloc/leak.h"
#include "cmd/plova-ipam-agent/index.h"
#include "cmd/plova-ipam/kube_client.h"
#include "cmd/plova-ipam/live_check.h"
#include "lib/kube/client.h"

namespace plova::agent {

using ipam::kNodeKind;
using ipam::kPodKind;
using ipam::podPhase;

// This node's pods by UID, as a list and watch of them leaves them, and by
// namespace and name with the address their annotation requests.
class PodSet {
 public:
  // A whole list's items replace what the set held.
  void replace(const nlohmann::json& items);
  // The same for a list in pages: its items are gathered aside (a node's
  // pods are few) and replace the set's at the finish; a start drops what
  // was gathered.
  void startList();
  void listed(const nlohmann::json& items);
  void finishList();
  void apply(const kube::WatchEvent& event);
  std::optional<alloc::PodPhase> phase(std::string_view uid) const;
  // The pod namespace/name as last seen (its UID, its request); none when
  // not seen.
  std::optional<ipam::PodRequest> byName(std::string_view ns, std::string_view name) const;
  bool synced() const;
  std::size_t size() const;

  // Where the view stands: the version of its list, event or bookmark.
  void reached(std::string_view version);
  // Whether the view has seen the cluster at `version` or later, so that a
  // pod that existed then is in it or its deletion was. False when either
  // version is not of the server's decimal form.
  bool covers(std::string_view version) const;

 private:
  struct Pods {
    std::unordered_map<std::string, alloc::PodPhase> by_uid;
    std::unordered_map<std::string, ipam::PodRequest> by_name;  // "namespace/name"
    void put(const nlohmann::json& pod);
  };
  mutable std::mutex mu_;
  std::optional<std::uint64_t> version_;
  Pods pods_;
  Pods next_;  // a list's, until it is whole
  bool synced_ = false;
};

// The names of the cluster's Nodes.
class NodeSet {
 public:
  // As PodSet's.
  void replace(const nlohmann::json& items);
  void startList();
  void listed(const nlohmann::json& items);
  void finishList();
  void apply(const kube::WatchEvent& event);
  bool contains(std::string_view name) const;
  bool synced() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> names_;
  std::set<std::string, std::less<>> next_;
  bool synced_ = false;
};

struct ReclaimOptions {
  std::chrono::seconds grace{900};
  std::chrono::seconds interval{60};
  std::string identity;  // this agent's, as its Leases carry it
};

// Counts for the INDEX answer and the log.
struct ReclaimStats {
  std::atomic<std::uint64_t> scans{0};
  std::atomic<std::uint64_t> candidates{0};  // Leases that became candidates
  std::atomic<std::uint64_t> released{0};
  std::atomic<std::uint64_t> kept{0};    // candidates the live check found alive or changed
  std::atomic<std::int64_t> current{0};  // candidates now
};

class Reclaimer {
 public:
  // `live` reads pods, Nodes and Leases for the checks before a release and
  // is the reclaimer's own; `writer` deletes (and keeps the index in step).
  // `leading` says whether this agent acts for deleted Nodes.
  Reclaimer(ReclaimOptions options, const Index& index, const PodSet& pods, const NodeSet& nodes,
            std::unique_ptr<kube::KubeClient> live, ipam::KubeClient& writer,
            std::function<bool()> leading);

  // One scan at the steady time `now`: finds candidates, and checks and
  // releases those that have been candidates for the grace period.
  void scan(std::chrono::steady_clock::time_point now);
  // Scans every interval until `stop` is set.
  void run(const std::atomic<bool>& stop);

  const ReclaimStats& stats() const { return stats_; }

 private:
  struct Candidate {
    alloc::LeakReason reason;
    std::chrono::steady_clock::time_point since;
    v1::Lease lease;  // as the scan found it
  };
  // Whether the live cluster still shows the candidate's evidence and the
  // Lease as the scan found it (ipam::checkLeakLive); none when it could not
  // be read (nothing is decided then).
  std::optional<bool> confirm(const std::string& name, const Candidate& c);
  // Whether the candidate is done with (released, gone or changed).
  bool release(const std::string& name, const Candidate& c);
  // For a Lease newer than the pod view, whose pod the view does not hold:
  // the pod as the live cluster has it (none: the recorded pod is gone),
  // or an error when it could not be read.
  Result<std::optional<alloc::PodPhase>> livePod(const v1::Lease& lease);

  ReclaimOptions options_;
  const Index& index_;
  const PodSet& pods_;
  const NodeSet& nodes_;
  std::unique_ptr<kube::KubeClient> live_;
  ipam::KubeClient& writer_;
  std::function<bool()> leading_;
  std::map<std::string, Candidate> candidates_;  // by Lease name
  ReclaimStats stats_;
};

}  // namespace plova::agent
