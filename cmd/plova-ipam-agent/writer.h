// The agent's writes to the cluster, as the handlers make them through
// ipam::KubeClient, over a few connections used by one request at a time.
// A successful write enters the index at once. A create first holds its
// address in the index, so that concurrent ADDs on this node pick different
// addresses; an address the server says exists stays taken (Index::markTaken).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "cmd/plova-ipam-agent/index.h"
#include "cmd/plova-ipam/kube_client.h"
#include "lib/kube/client.h"

namespace plova::agent {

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

class IndexedWriter : public ipam::KubeClient {
 public:
  IndexedWriter(ClientPool& pool, Index& index) : pool_(pool), index_(index) {}

  // The handlers read through the index, never these.
  Result<v1::RangeList> listRanges(const kube::Context& ctx) override;
  Result<v1::LeaseList> listLeases(const kube::Context& ctx) override;

  Status createLease(const kube::Context& ctx, const v1::Lease& lease) override;
  Status updateLease(const kube::Context& ctx, const v1::Lease& lease) override;
  Status deleteLease(const kube::Context& ctx, const v1::Lease& lease) override;

 private:
  ClientPool& pool_;
  Index& index_;
};

}  // namespace plova::agent
