// The agent's writes to the cluster, as the handlers make them through
// ipam::KubeClient, over a few connections used by one request at a time,
// and the handlers' views of the index. What the server answers a write
// with enters the index at once (Index::answeredLease). A create first
// holds its address in the index, so that concurrent ADDs on this node pick
// different addresses. A refusal that shows the index was behind (the
// Lease exists, or changed) reads that Lease back into the index. A write
// whose outcome is unknown (a time-out, a lost connection, a server error)
// leaves its container in doubt: the container's next view first reads
// that Lease back, so that no decision is made on a view that may lack it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/plova-ipam-agent/index.h"
#include "cmd/plova-ipam/kube_client.h"
#include "lib/kube/client.h"

namespace plova::agent {

class PodSet;

class ClientPool {
 public:
  explicit ClientPool(std::vector<std::unique_ptr<kube::KubeClient>> clients);

  // A client for the caller alone until the returned holder goes.
  class Held {
   public:
    Held(ClientPool& pool, std::unique_ptr<kube::KubeClient> client)
        : pool_(pool), client_(std::move(client)) {}
    ~Held() { pool_.giveBack(std::move(client_)); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    kube::KubeClient* operator->() const { return client_.get(); }

   private:
    ClientPool& pool_;
    std::unique_ptr<kube::KubeClient> client_;
  };
  Held take();

 private:
  void giveBack(std::unique_ptr<kube::KubeClient> client);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<kube::KubeClient>> free_;
};

class IndexedWriter : public ipam::KubeClient, public ipam::ViewSource {
 public:
  IndexedWriter(ClientPool& pool, Index& index) : pool_(pool), index_(index) {}

  // The handlers read through the index, never these.
  Result<v1::RangeList> listRanges(const kube::Context& ctx) override;
  Result<v1::LeaseList> listLeases(const kube::Context& ctx) override;

  Status createLease(const kube::Context& ctx, const v1::Lease& lease) override;
  Status updateLease(const kube::Context& ctx, const v1::Lease& lease) override;
  Status deleteLease(const kube::Context& ctx, const v1::Lease& lease) override;
  // Reads into the index too.
  Result<std::optional<v1::Lease>> getLease(const kube::Context& ctx,
                                            const std::string& name) override;
  // From the followed pods when they know it under `uid`; otherwise live.
  Result<std::optional<ipam::PodRequest>> getPod(const kube::Context& ctx, const std::string& ns,
                                                 const std::string& name,
                                                 const std::string& uid) override;
  // This node's pods, where the agent follows them.
  void followPods(const PodSet* pods) { pods_ = pods; }

  // The index, once it is known what became of the container's last write.
  Result<std::unique_ptr<const alloc::ClusterView>> view(const ipam::IPAM& ipam,
                                                         const kube::Context& ctx,
                                                         ipam::NeedRanges need) override;

  // Settles every container in doubt; those whose Lease cannot be read stay.
  void settleAll(const kube::Context& ctx);

 private:
  struct Doubt {
    std::uint64_t serial = 0;
    v1::Lease lease;             // as sent
    bool holds_address = false;  // a create's reservation, kept until settled
  };
  void doubt(const v1::Lease& lease, bool holds_address);
  Status settle(const kube::Context& ctx, const std::string& container);

  ClientPool& pool_;
  Index& index_;
  std::atomic<const PodSet*> pods_{nullptr};
  mutable std::mutex doubt_mu_;
  std::uint64_t serial_ = 0;
  std::unordered_map<std::string, std::vector<Doubt>> doubts_;  // by container
};

}  // namespace plova::agent
