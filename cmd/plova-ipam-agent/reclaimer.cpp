/*
 * Finds Leases whose pod or node is gone and deletes them after a grace period. PodSet and NodeSet
 * hold views of the cluster, each under its own mutex, filled by a list in steps (startList,
 * listed, finishList) and then by watch events. Reclaimer::scan matches the index's Leases against
 * these views and keeps the suspects in candidates_ with the time they were first seen. Once the
 * grace is over, confirm() asks the live cluster and release() deletes. candidates_ has no lock:
 * scans must not overlap.
 */
#include "cmd/plova-ipam-agent/reclaimer.h"

#include <thread>

#include "alloc/provenance.h"
#include "apis/plova/v1/groupversion_info.h"
#include "cli/cli.h"
#include "cmd/plova-ipam-agent/follow.h"
#include "cmd/plova-ipam/live_check.h"
#include "lib/kube/status_error.h"

namespace plova::agent {
namespace {

// Bounds a live check or a delete; each makes its own context, so a slow one takes no time from
// the next.
constexpr auto kCheckTimeout = std::chrono::seconds(10);

// Candidates and releases are logged at warning, the framework's default
// threshold: an operator sees every address taken back, and every one about
// to be, without turning anything on.
enum class Weight { kNotice, kDetail };

void logCandidate(std::string_view msg, const std::string& name, alloc::LeakReason reason,
                  const v1::Lease& lease, Weight weight = Weight::kNotice) {
  // The pod is logged as namespace/name, or left empty when the Lease's provenance names none.
  const auto from = alloc::provenanceOf(lease);
  const std::string pod = from && from->hasPod() ? from->pod_namespace + "/" + from->pod_name : "";
  const std::string why(alloc::describe(reason));
  if (weight == Weight::kNotice) {
    cli::logger()->warn(msg, "lease", name, "reason", why, "ip", lease.spec.ip, "for",
                        lease.spec.for_, "agent", lease.spec.agent, "pod", pod);
  } else {
    cli::logger()->info(msg, "lease", name, "reason", why, "ip", lease.spec.ip, "for",
                        lease.spec.for_, "agent", lease.spec.agent, "pod", pod);
  }
}

// Kubernetes allows no slash in a namespace or pod name, so two pods cannot share a key: "default"
// and "web-0" give "default/web-0".
std::string podKey(std::string_view ns, std::string_view name) {
  std::string key(ns);
  key += '/';
  key += name;
  return key;
}

std::string podKey(const nlohmann::json& pod) {
  return podKey(textAt(pod, "metadata", "namespace"), textAt(pod, "metadata", "name"));
}

}  // namespace

// A pod without a uid is left out, since both lookups depend on it. When a pod is made anew under
// its old name, by_uid holds both until the old one's DELETED event, while by_name has the one put
// last. named is moved from in the last line, so by_uid must be filled first.
void PodSet::Pods::put(const nlohmann::json& pod) {
  auto named = ipam::podRequestOf(pod);
  if (!named || named->uid.empty()) return;
  by_uid.insert_or_assign(named->uid, podPhase(pod));
  by_name.insert_or_assign(podKey(pod), std::move(*named));
}

void PodSet::replace(const nlohmann::json& items) {
  startList();
  listed(items);
  finishList();
}

// Drops what an unfinished earlier list had gathered. pods_ stays as it was, so readers keep the
// old view while the new list comes in.
void PodSet::startList() {
  std::lock_guard lock(mu_);
  next_ = {};
}

// May be called several times for one list: the items add up in next_.
void PodSet::listed(const nlohmann::json& items) {
  std::lock_guard lock(mu_);
  if (!items.is_array()) return;
  for (const auto& pod : items) next_.put(pod);
}

// Swaps the whole view under one lock, so no reader sees half a list. Events applied to pods_
// since startList() are lost here: apply() must follow the list that its events continue.
void PodSet::finishList() {
  std::lock_guard lock(mu_);
  pods_ = std::move(next_);
  next_ = {};
  synced_ = true;
}

void PodSet::apply(const kube::WatchEvent& event) {
  std::lock_guard lock(mu_);
  if (event.type == "DELETED") {
    const std::string uid = textAt(event.object, "metadata", "uid");
    pods_.by_uid.erase(uid);
    // The name may already belong to a newer pod. If web-0 with uid b was put before the DELETED
    // event of web-0 with uid a, the entry by name is b's and must stay.
    if (auto it = pods_.by_name.find(podKey(event.object));
        it != pods_.by_name.end() && it->second.uid == uid) {
      pods_.by_name.erase(it);
    }
  } else {
    pods_.put(event.object);
  }
}

// nullopt means that the view lacks the pod: gone, or not seen yet. scan() tells the two apart
// with covers().
std::optional<alloc::PodPhase> PodSet::phase(std::string_view uid) const {
  std::lock_guard lock(mu_);
  auto it = pods_.by_uid.find(std::string(uid));
  if (it == pods_.by_uid.end()) return std::nullopt;
  return it->second;
}

std::optional<ipam::PodRequest> PodSet::byName(std::string_view ns, std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = pods_.by_name.find(podKey(ns, name));
  if (it == pods_.by_name.end()) return std::nullopt;
  return it->second;
}

bool PodSet::synced() const {
  std::lock_guard lock(mu_);
  return synced_;
}

std::size_t PodSet::size() const {
  std::lock_guard lock(mu_);
  return pods_.by_uid.size();
}

// Moves forward only: after 120, a late 115 changes nothing, nor does a version that cannot be
// read as a number.
void PodSet::reached(std::string_view version) {
  const auto n = versionNumber(version);
  std::lock_guard lock(mu_);
  if (n && (!version_ || *n > *version_)) version_ = n;
}

// At version 120 the view covers 118 but not 125. If either version is unknown the answer is
// false, which sends scan() to the live cluster.
bool PodSet::covers(std::string_view version) const {
  const auto n = versionNumber(version);
  std::lock_guard lock(mu_);
  return n && version_ && *version_ >= *n;
}

void NodeSet::replace(const nlohmann::json& items) {
  startList();
  listed(items);
  finishList();
}

void NodeSet::startList() {
  std::lock_guard lock(mu_);
  next_.clear();
}

void NodeSet::listed(const nlohmann::json& items) {
  std::lock_guard lock(mu_);
  if (!items.is_array()) return;
  for (const auto& node : items) next_.insert(textAt(node, "metadata", "name"));
}

// As in PodSet, the old names serve until the new list is complete.
void NodeSet::finishList() {
  std::lock_guard lock(mu_);
  names_ = std::move(next_);
  next_.clear();
  synced_ = true;
}

void NodeSet::apply(const kube::WatchEvent& event) {
  std::lock_guard lock(mu_);
  const std::string name = textAt(event.object, "metadata", "name");
  if (event.type == "DELETED") {
    names_.erase(name);
  } else {
    names_.insert(name);
  }
}

// False for every node until the first list is in, so callers must check synced() first.
bool NodeSet::contains(std::string_view name) const {
  std::lock_guard lock(mu_);
  return names_.contains(name);
}

bool NodeSet::synced() const {
  std::lock_guard lock(mu_);
  return synced_;
}

Reclaimer::Reclaimer(ReclaimOptions options, const Index& index, const PodSet& pods,
                     const NodeSet& nodes, std::unique_ptr<kube::KubeClient> live,
                     ipam::KubeClient& writer, std::function<bool()> leading)
    : options_(std::move(options)),
      index_(index),
      pods_(pods),
      nodes_(nodes),
      live_(std::move(live)),
      writer_(writer),
      leading_(std::move(leading)) {}

// now is passed in, so one time serves the whole scan, both for new candidates and for the grace.
void Reclaimer::scan(std::chrono::steady_clock::time_point now) {
  ++stats_.scans;
  // Without both views, living pods would look gone. Candidates already known keep their times
  // meanwhile.
  if (!index_.ready() || !pods_.synced()) return;

  std::map<std::string, std::pair<alloc::LeakReason, v1::Lease>> found;
  for (v1::Lease& lease : index_.leasesBy(options_.identity)) {
    auto reason = alloc::podLeak(lease, [&](std::string_view uid) { return pods_.phase(uid); });
    // A pod the view lacks may be one it has not seen yet (its watch
    // behind the Lease's): the grace counts from a view that could know
    // it, here the live cluster's.
    if (reason == alloc::LeakReason::kPodGone && !pods_.covers(lease.metadata.resource_version)) {
      auto live = livePod(lease);
      if (!live) {
        cli::logger()->warn("unable to check a leak candidate", "lease", lease.metadata.name,
                            "reading", "pod", "error", live.error().message());
        // Nothing learnt: a candidate stays one, with its time.
        if (auto c = candidates_.find(lease.metadata.name); c != candidates_.end()) {
          std::string name = lease.metadata.name;
          found.try_emplace(std::move(name), c->second.reason, std::move(lease));
        }
        continue;
      }
      // livePod() has already looked up this Lease's pod, so the uid is ignored. The reason may
      // come out empty, and the Lease is then no suspect.
      reason = alloc::podLeak(lease, [&](std::string_view) { return *live; });
    }
    if (reason) {
      // Copied out before the Lease that holds it is moved from.
      std::string name = lease.metadata.name;
      found.try_emplace(std::move(name), *reason, std::move(lease));
    }
  }
  // Leases of other nodes are left to the leader. An unsynced node view would make every node look
  // gone. After the lead is lost these Leases are no longer found, so the next loop drops their
  // candidates.
  if (nodes_.synced() && leading_()) {
    const auto exists = [&](std::string_view node) { return nodes_.contains(node); };
    for (const std::string& agent : index_.leaseAgents()) {
      const std::string_view node = alloc::agentNode(agent);
      // This agent's own Leases were judged above by their pods. An agent name that yields no node
      // gives nothing to check.
      if (agent == options_.identity || node.empty() || exists(node)) continue;
      for (v1::Lease& lease : index_.leasesBy(agent)) {
        // The pods of other nodes are not followed here: the check before
        // a release reads the pod.
        if (auto reason = alloc::nodeLeak(
                lease, exists, [](std::string_view) { return std::optional<alloc::PodPhase>(); })) {
          std::string name = lease.metadata.name;
          found.try_emplace(std::move(name), *reason, std::move(lease));
        }
      }
    }
  }

  // A candidate that no longer is one, or is one in another version of its
  // Lease (an ADD renewed it), starts afresh.
  for (auto it = candidates_.begin(); it != candidates_.end();) {
    auto f = found.find(it->first);
    if (f == found.end() || f->second.first != it->second.reason ||
        f->second.second.metadata.resource_version != it->second.lease.metadata.resource_version) {
      logCandidate("no longer a leak candidate", it->first, it->second.reason, it->second.lease,
                   Weight::kDetail);
      it = candidates_.erase(it);
    } else {
      ++it;
    }
  }
  // A known candidate keeps its first time; overwriting it would start the grace again at each
  // scan and nothing would ever be released.
  for (auto& [name, f] : found) {
    if (candidates_.contains(name)) continue;
    logCandidate("leak candidate", name, f.first, f.second);
    ++stats_.candidates;
    candidates_.emplace(name, Candidate{f.first, now, std::move(f.second)});
  }

  for (auto it = candidates_.begin(); it != candidates_.end();) {
    const Candidate& c = it->second;
    // With a grace of 60 s, a candidate first seen at 0 s waits at 59 s and is checked by the
    // first scan from 60 s on. With a grace of 0 it is checked in the scan that finds it.
    if (now - c.since < options_.grace) {
      ++it;
      continue;
    }
    // Three answers: false drops the candidate, true tries the release, and none leaves it with
    // its time, to be checked again at the next scan. A dropped Lease that is found again starts a
    // new grace.
    const auto confirmed = confirm(it->first, c);
    bool done = false;
    if (confirmed && !*confirmed) {
      ++stats_.kept;
      logCandidate("leak candidate found in use, kept", it->first, c.reason, c.lease);
      done = true;
    } else if (confirmed) {
      done = release(it->first, c);
    }
    it = done ? candidates_.erase(it) : std::next(it);
  }
  stats_.current = static_cast<std::int64_t>(candidates_.size());
}

// True means leaked, false in use, and none that the cluster could not be read, so a failed read
// never leads to a release. The uid and version sent are those of the Lease as the candidate
// recorded it.
std::optional<bool> Reclaimer::confirm(const std::string& name, const Candidate& c) {
  const auto from = alloc::provenanceOf(c.lease);
  const bool pod = from && from->hasPod();
  const ipam::LeakCandidate candidate{.name = name,
                                      .uid = c.lease.metadata.uid,
                                      .resource_version = c.lease.metadata.resource_version,
                                      .reason = c.reason,
                                      .node = std::string(alloc::agentNode(c.lease.spec.agent)),
                                      .pod_namespace = pod ? from->pod_namespace : "",
                                      .pod_name = pod ? from->pod_name : "",
                                      .pod_uid = pod ? from->pod_uid : ""};
  const auto verdict = ipam::checkLeakLive(
      *live_, kube::Context::background().withTimeout(kCheckTimeout), candidate);
  switch (verdict.outcome) {
    case ipam::LiveVerdict::Outcome::kLeaked:
      return true;
    case ipam::LiveVerdict::Outcome::kKept:
      return false;
    case ipam::LiveVerdict::Outcome::kUnreadable:
      break;
  }
  cli::logger()->warn("unable to check a leak candidate", "lease", name, "reading", verdict.why,
                      "error", verdict.error.message());
  return std::nullopt;
}

// An error means nothing was learnt; a value without a phase means that the pod is not there. A
// Lease that names no pod is answered as alive without a read, so a missing name is not taken for
// a missing pod.
Result<std::optional<alloc::PodPhase>> Reclaimer::livePod(const v1::Lease& lease) {
  const auto from = alloc::provenanceOf(lease);
  if (!from || !from->hasPod()) return std::optional<alloc::PodPhase>(alloc::PodPhase::kAlive);
  return ipam::livePodPhase(*live_, kube::Context::background().withTimeout(kCheckTimeout),
                            from->pod_namespace, from->pod_name, from->pod_uid);
}

// Returns whether the candidate is settled. After other errors it stays with its time, and the
// next scan confirms it anew before trying again.
bool Reclaimer::release(const std::string& name, const Candidate& c) {
  const auto ctx = kube::Context::background().withTimeout(kCheckTimeout);
  auto removed = writer_.deleteLease(ctx, c.lease);
  if (removed) {
    ++stats_.released;
    logCandidate("released leaked lease", name, c.reason, c.lease);
    return true;
  }
  // Not found: someone else removed the Lease. Conflict: it is not the one that was judged. Either
  // way this candidate is finished and counts as kept.
  if (kube::isNotFound(removed.error()) || kube::isConflict(removed.error())) {
    ++stats_.kept;
    logCandidate("leak candidate changed before its release, kept", name, c.reason, c.lease);
    return true;
  }
  cli::logger()->warn("unable to release leaked lease", "lease", name, "error",
                      removed.error().message());
  return false;
}

void Reclaimer::run(const std::atomic<bool>& stop) {
  auto next = std::chrono::steady_clock::now();
  while (!stop) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      scan(now);
      // Counted from the start of the scan: with an interval of 30 s and a scan of 5 s, the next
      // starts about 25 s after the end. stop is looked at between scans, so a running one is
      // finished first.
      next = now + options_.interval;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace plova::agent
