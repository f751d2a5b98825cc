// The plugin's view of the cluster: the operations it needs on Ranges
// and Leases. Abstract so that the allocation logic can be tested without a
// cluster; the real one works over lib/kube.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"
#include "lib/base/error.h"
#include "lib/kube/client.h"
#include "lib/kube/context.h"
#include "lib/scheme/scheme.h"

namespace plova::ipam {

// What ADD reads of a pod: its UID and the address its annotation asks for.
struct PodRequest {
  std::string uid;
  std::optional<std::string> address;  // alloc::kRequestAnnotation's value
};

class KubeClient {
 public:
  virtual ~KubeClient() = default;
  virtual Result<v1::RangeList> listRanges(const kube::Context& ctx) = 0;
  virtual Result<v1::LeaseList> listLeases(const kube::Context& ctx) = 0;
  // Creates a Lease whose metadata carries a name only.
  virtual Status createLease(const kube::Context& ctx, const v1::Lease& lease) = 0;
  // Rewrites the listed Lease; its resource version is sent back.
  virtual Status updateLease(const kube::Context& ctx, const v1::Lease& lease) = 0;
  // Deletes the listed Lease, and only while it is unchanged (otherwise the
  // error's reason is "Conflict").
  virtual Status deleteLease(const kube::Context& ctx, const v1::Lease& lease) = 0;
  // The Lease of this name as stored now; none when there is none.
  virtual Result<std::optional<v1::Lease>> getLease(const kube::Context& ctx,
                                                    const std::string& name) = 0;
  // The pod namespace/name; none when there is none. A source that keeps a
  // view of pods reads one it knows under another UID than `uid` (when not
  // empty) live.
  virtual Result<std::optional<PodRequest>> getPod(const kube::Context& ctx, const std::string& ns,
                                                   const std::string& name,
                                                   const std::string& uid) = 0;
};

// What ADD reads of a pod object; none when it has no metadata.
std::optional<PodRequest> podRequestOf(const nlohmann::json& pod);

// The answer to a GET of one pod: none for "not found".
Result<std::optional<PodRequest>> readPod(Result<nlohmann::json> got);

// The answer to a GET of one Lease: none for "not found".
Result<std::optional<v1::Lease>> readLease(Result<nlohmann::json> got);

// The real client over a connection to the API server, for the kinds that
// `registry` knows.
Result<std::unique_ptr<KubeClient>> newKubeClient(std::unique_ptr<kube::KubeClient> client,
                                                  const scheme::Scheme& registry);

}  // namespace plova::ipam
