// An in-memory cluster for the handler tests: Leases keyed by name with uid
// and resource version, refusals as the API server words them, and hooks to
// inject failures and races.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "alloc/testing.h"
#include "cmd/plova-ipam/kube_client.h"
#include "lib/kube/status_error.h"

namespace plova::ipam::testing {

// An API error with the given HTTP code and status reason.
inline Error apiError(int code, const std::string& reason, const std::string& message) {
  // The error is made from a JSON Status body by kube::statusErrorFrom. AlreadyExists and Conflict
  // share code 409, so the reason has to be right for the two to be told apart.
  nlohmann::json status = {{"kind", "Status"}, {"code", code}, {"reason", reason},
                           {"message", message}};
  return kube::statusErrorFrom(code, status.dump());
}

// Stands in for the API server by keeping Leases and Ranges in plain vectors that a test may read
// and change directly. Each operation counts itself and records its deadline first, then gives the
// injected error or hook its say, and only then touches the stored objects. A hook can therefore
// change the cluster and let the operation run against the changed state.
class FakeKubeClient : public KubeClient {
 public:
  // Runs before the operation; an error returned is the operation's answer.
  using Hook = std::function<std::optional<Error>(const v1::Lease&)>;

  std::vector<v1::Range> ranges;
  std::vector<v1::Lease> leases;
  std::optional<Error> range_list_error;
  std::optional<Error> lease_list_error;
  Hook before_create;
  Hook before_update;
  Hook before_delete;

  int range_lists = 0;
  int lease_lists = 0;
  int creates = 0;
  int updates = 0;
  int deletes = 0;
  int gets = 0;
  std::vector<std::optional<kube::Clock::time_point>> deadlines;  // of every call

  // Stores a Lease as the server would: with a uid and a resource version.
  v1::Lease& store(v1::Lease lease) {
    // One counter feeds both values: the first Lease stored gets uid-1 and version 2, the second
    // uid-3 and version 4. A Lease stored again under an old name thus differs from its
    // predecessor in both. Duplicate names are not looked for here; createLease does that before
    // calling this.
    lease.metadata.uid = "uid-" + std::to_string(++serial_);
    lease.metadata.resource_version = std::to_string(++serial_);
    leases.push_back(std::move(lease));
    return leases.back();
  }

  // The pointer leads into the vector, so storing or deleting a Lease may invalidate it.
  v1::Lease* find(const std::string& name) {
    for (auto& l : leases) {
      if (l.metadata.name == name) return &l;
    }
    return nullptr;
  }

  Result<v1::RangeList> listRanges(const kube::Context& ctx) override {
    ++range_lists;
    deadlines.push_back(ctx.deadline());
    if (range_list_error) return fail(*range_list_error);
    v1::RangeList list;
    list.items = ranges;
    return list;
  }

  Result<v1::LeaseList> listLeases(const kube::Context& ctx) override {
    ++lease_lists;
    deadlines.push_back(ctx.deadline());
    if (lease_list_error) return fail(*lease_list_error);
    v1::LeaseList list;
    list.items = leases;
    return list;
  }

  Status createLease(const kube::Context& ctx, const v1::Lease& lease) override {
    ++creates;
    deadlines.push_back(ctx.deadline());
    if (before_create) {
      if (auto e = before_create(lease)) return fail(*e);
    }
    if (find(lease.metadata.name) != nullptr) {
      return fail(apiError(409, "AlreadyExists",
                           "leases.ipam.plova.dev \"" + lease.metadata.name + "\" already exists"));
    }
    store(lease);
    return {};
  }

  Status updateLease(const kube::Context& ctx, const v1::Lease& lease) override {
    ++updates;
    deadlines.push_back(ctx.deadline());
    if (before_update) {
      if (auto e = before_update(lease)) return fail(*e);
    }
    v1::Lease* stored = find(lease.metadata.name);
    if (stored == nullptr) return fail(apiError(404, "NotFound", "not found"));
    // An update made from an outdated copy is refused, as under the API server's optimistic
    // locking.
    if (stored->metadata.resource_version != lease.metadata.resource_version) {
      return fail(apiError(409, "Conflict", "the object has been modified"));
    }
    *stored = lease;
    // The new version is set after the copy, since the copy brought the old one along. A second
    // update from the same caller's object then ends in a conflict.
    stored->metadata.resource_version = std::to_string(++serial_);
    return {};
  }

  Status deleteLease(const kube::Context& ctx, const v1::Lease& lease) override {
    ++deletes;
    deadlines.push_back(ctx.deadline());
    if (before_delete) {
      if (auto e = before_delete(lease)) return fail(*e);
    }
    v1::Lease* stored = find(lease.metadata.name);
    if (stored == nullptr) return fail(apiError(404, "NotFound", "not found"));
    // Both must match, so that neither a rewritten Lease nor a new one under the same name is
    // deleted through an old copy.
    if (stored->metadata.uid != lease.metadata.uid ||
        stored->metadata.resource_version != lease.metadata.resource_version) {
      return fail(apiError(409, "Conflict", "Precondition failed"));
    }
    std::erase_if(leases, [&](const v1::Lease& l) { return l.metadata.name == lease.metadata.name; });
    return {};
  }

  Result<std::optional<v1::Lease>> getLease(const kube::Context& ctx,
                                            const std::string& name) override {
    ++gets;
    deadlines.push_back(ctx.deadline());
    if (const v1::Lease* stored = find(name)) return std::optional<v1::Lease>(*stored);
    // Absence is an empty value and not an error; DEL takes it to mean released already.
    return std::optional<v1::Lease>();
  }

  // Pods by "namespace/name".
  std::map<std::string, PodRequest> pods;
  std::optional<Error> pod_error;
  int pod_gets = 0;

  Result<std::optional<PodRequest>> getPod(const kube::Context& ctx, const std::string& ns,
                                           const std::string& name,
                                           const std::string& /*uid*/) override {
    ++pod_gets;
    deadlines.push_back(ctx.deadline());
    if (pod_error) return fail(*pod_error);
    // The uid asked for is not compared; the stored PodRequest carries its own for the caller.
    auto it = pods.find(ns + "/" + name);
    if (it == pods.end()) return std::optional<PodRequest>();
    return std::optional<PodRequest>(it->second);
  }

 private:
  int serial_ = 0;
};

using alloc::testing::makeLease;
using alloc::testing::makeRange;

}  // namespace plova::ipam::testing
