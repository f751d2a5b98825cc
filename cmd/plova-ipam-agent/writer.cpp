#include "cmd/plova-ipam-agent/writer.h"

#include "cmd/plova-ipam-agent/reclaimer.h"

#include "apis/plova/v1/groupversion_info.h"
#include "cmd/plova-ipam/context.h"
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
  if (lease.fromJson(stored)) index.answeredLease(std::move(lease));
}

// The request may or may not have been carried out: no answer, or a server
// error after it was sent. Refusals (4xx) are certain.
bool outcomeUnknown(const Error& err) {
  const int code = kube::codeOf(err);
  return code == 0 || code >= 500;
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
  if (stored) {
    remember(index_, *stored);
  } else if (kube::isAlreadyExists(stored.error())) {
    // The index did not know it: whose it is decides the next attempt (it
    // may be this container's own, from a write whose answer was lost).
    // Whatever the read shows, the address is taken in the index before
    // the next attempt plans: until that Lease shows up, or the next list.
    (void)getLease(ctx, lease.metadata.name);
    index_.markTaken(lease.metadata.name, *ip);
  } else if (outcomeUnknown(stored.error())) {
    doubt(lease, /*holds_address=*/true);
    return fail(std::move(stored).error());
  }
  index_.release(*ip);
  if (!stored) return fail(std::move(stored).error());
  return {};
}

Result<std::optional<ipam::PodRequest>> IndexedWriter::getPod(const kube::Context& ctx,
                                                             const std::string& ns,
                                                             const std::string& name,
                                                             const std::string& uid) {
  // A pod not seen yet (its watch event may be on the way), or seen under
  // another UID (a name used again), is read live.
  if (const PodSet* pods = pods_.load(); pods != nullptr && pods->synced()) {
    if (auto known = pods->byName(ns, name); known && (uid.empty() || known->uid == uid)) {
      return known;
    }
  }
  auto client = pool_.take();
  return ipam::readPod(client->get(ctx, kPodKind, ns, name));
}

Status IndexedWriter::updateLease(const kube::Context& ctx, const v1::Lease& lease) {
  Result<nlohmann::json> stored = [&] {
    auto client = pool_.take();
    return client->update(ctx, kLeaseKind, withKind(lease));
  }();
  if (stored) {
    remember(index_, *stored);
    return {};
  }
  if (kube::isConflict(stored.error())) {
    (void)getLease(ctx, lease.metadata.name);  // the next attempt plans with what is stored
  } else if (kube::isNotFound(stored.error())) {
    index_.answeredLeaseGone(lease.metadata.name, lease.metadata.resource_version);
  } else if (outcomeUnknown(stored.error())) {
    doubt(lease, /*holds_address=*/false);
  }
  return fail(std::move(stored).error());
}

Status IndexedWriter::deleteLease(const kube::Context& ctx, const v1::Lease& lease) {
  Status removed = [&] {
    auto client = pool_.take();
    return client->remove(ctx, kLeaseKind, lease.metadata.name,
                          kube::Preconditions{lease.metadata.uid, lease.metadata.resource_version});
  }();
  if (removed || kube::isNotFound(removed.error())) {
    index_.answeredLeaseGone(lease.metadata.name, lease.metadata.resource_version);
  } else if (outcomeUnknown(removed.error())) {
    doubt(lease, /*holds_address=*/false);
  }
  return removed;
}

Result<std::optional<v1::Lease>> IndexedWriter::getLease(const kube::Context& ctx,
                                                         const std::string& name) {
  const std::string held = index_.leaseVersion(name);
  std::optional<v1::Lease> got = PLOVA_TRY([&] {
    auto client = pool_.take();
    return ipam::readLease(client->get(ctx, kLeaseKind, name));
  }());
  if (got) {
    index_.answeredLease(*got);
  } else {
    index_.answeredLeaseGone(name, held);
  }
  return got;
}

void IndexedWriter::doubt(const v1::Lease& lease, bool holds_address) {
  std::lock_guard lock(doubt_mu_);
  doubts_[lease.spec.for_].push_back(Doubt{++serial_, lease, holds_address});
}

Status IndexedWriter::settle(const kube::Context& ctx, const std::string& container) {
  std::vector<Doubt> open;
  {
    std::lock_guard lock(doubt_mu_);
    auto it = doubts_.find(container);
    if (it == doubts_.end()) return {};
    open = it->second;
  }
  for (const Doubt& d : open) {
    const std::string& name = d.lease.metadata.name;
    if (auto read = getLease(ctx.withTimeout(ipam::LeaseWriteTimeout), name); !read) {
      return fail(std::move(read).error().context(
          fmt::format("unable to learn what became of an earlier write of lease {}", name)));
    }
    bool mine = false;  // not settled meanwhile by another caller
    {
      std::lock_guard lock(doubt_mu_);
      if (auto it = doubts_.find(container); it != doubts_.end()) {
        mine = std::erase_if(it->second, [&](const Doubt& o) { return o.serial == d.serial; }) > 0;
        if (it->second.empty()) doubts_.erase(it);
      }
    }
    if (mine && d.holds_address) {
      if (auto ip = net::parseIP(d.lease.spec.ip)) index_.release(*ip);
    }
  }
  return {};
}

void IndexedWriter::settleAll(const kube::Context& ctx) {
  std::vector<std::string> containers;
  {
    std::lock_guard lock(doubt_mu_);
    for (const auto& [container, d] : doubts_) containers.push_back(container);
  }
  for (const std::string& c : containers) (void)settle(ctx, c);
}

Result<std::unique_ptr<const alloc::ClusterView>> IndexedWriter::view(const ipam::IPAM& ipam,
                                                                     const kube::Context& ctx,
                                                                     ipam::NeedRanges need) {
  if (ipam.args) PLOVA_CHECK(settle(ctx, ipam.args->container_id));
  return index_.view(ipam, ctx, need);
}

}  // namespace plova::agent
