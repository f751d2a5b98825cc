#include "cmd/plova-ipam-agent/writer.h"

#include "apis/plova/v1/groupversion_info.h"
#include "lib/kube/status_error.h"
#include "lib/net/ip.h"

namespace plova::agent {
namespace {

const kube::GroupVersionKind kLeaseKind{v1::kGroup, v1::kVersion, "Lease"};

nlohmann::json withKind(const v1::Lease& lease) {
  nlohmann::json j = lease.toJson();
  j["apiVersion"] = v1::kAPIVersion;
  j["kind"] = "Lease";
  return j;
}

// The stored object the server answered a write with, into the index.
void remember(Index& index, const nlohmann::json& stored) {
  v1::Lease lease;
  if (lease.fromJson(stored)) index.putLease(std::move(lease));
}

}  // namespace

ClientPool::ClientPool(std::vector<std::unique_ptr<kube::KubeClient>> clients)
    : free_(std::move(clients)) {}

ClientPool::Held ClientPool::take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !free_.empty(); });
  auto client = std::move(free_.back());
  free_.pop_back();
  return Held(*this, std::move(client));
}

void ClientPool::giveBack(std::unique_ptr<kube::KubeClient> client) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(client));
  }
  cv_.notify_one();
}

Result<v1::RangeList> IndexedWriter::listRanges(const kube::Context&) {
  return failf("the agent reads Ranges from its index");
}

Result<v1::LeaseList> IndexedWriter::listLeases(const kube::Context&) {
  return failf("the agent reads Leases from its index");
}

Status IndexedWriter::createLease(const kube::Context& ctx, const v1::Lease& lease) {
  auto ip = net::parseIP(lease.spec.ip);
  if (!ip) return failf("unable to parse lease IP {}", lease.spec.ip);
  if (!index_.reserve(*ip)) {
    // Another request of this node is writing it: as the server would say.
    return fail(kube::statusErrorFrom(
        409, fmt::format(R"({{"kind":"Status","status":"Failure","message":"leases.{} \"{}\" )"
                         R"(already exists","reason":"AlreadyExists","code":409}})",
                         v1::kGroup, lease.metadata.name)));
  }
  Result<nlohmann::json> stored = [&] {
    auto client = pool_.take();
    return client->create(ctx, kLeaseKind, withKind(lease));
  }();
  if (stored) remember(index_, *stored);
  if (!stored && kube::isAlreadyExists(stored.error())) index_.markTaken(lease.metadata.name, *ip);
  index_.release(*ip);
  if (!stored) return fail(std::move(stored).error());
  return {};
}

Status IndexedWriter::updateLease(const kube::Context& ctx, const v1::Lease& lease) {
  Result<nlohmann::json> stored = [&] {
    auto client = pool_.take();
    return client->update(ctx, kLeaseKind, withKind(lease));
  }();
  if (!stored) return fail(std::move(stored).error());
  remember(index_, *stored);
  return {};
}

Status IndexedWriter::deleteLease(const kube::Context& ctx, const v1::Lease& lease) {
  Status removed = [&] {
    auto client = pool_.take();
    return client->remove(ctx, kLeaseKind, lease.metadata.name,
                          kube::Preconditions{lease.metadata.uid, lease.metadata.resource_version});
  }();
  if (removed || kube::isNotFound(removed.error())) index_.removeLease(lease.metadata.name);
  return removed;
}

}  // namespace plova::agent
