/*
 * Adapts the general API server client to the plugin's operations on Ranges, Leases and pods.
 * Lists arrive as raw bodies and go through the decoders of list_decode.h; single objects arrive
 * as JSON and go through readLease or readPod, which turn "not found" into an empty optional and
 * pass other errors on. Writes send the Lease's JSON with its apiVersion and kind set.
 */
#include "cmd/plova-ipam/kube_client.h"

#include "alloc/request.h"
#include "apis/plova/v1/groupversion_info.h"
#include "cmd/plova-ipam/list_decode.h"
#include "lib/kube/status_error.h"

namespace plova::ipam {
namespace {

const kube::GroupVersionKind kRangeKind{v1::kGroup, v1::kVersion, "Range"};
const kube::GroupVersionKind kLeaseKind{v1::kGroup, v1::kVersion, "Lease"};
const kube::GroupVersionKind kPodKind{"", "v1", "Pod"};

class RealKubeClient : public KubeClient {
 public:
  // The body works on client_, because the parameter has already been moved from by then.
  explicit RealKubeClient(std::unique_ptr<kube::KubeClient> client) : client_(std::move(client)) {
    // A built-in kind: no discovery request on the way to one pod.
    client_->assumeResource(kPodKind, "pods", /*namespaced=*/true);
  }

  Result<v1::RangeList> listRanges(const kube::Context& ctx) override {
    // The decoder takes views of the body and the path, so the answer has to stay alive until it
    // returns.
    const kube::RawAnswer answer = PLOVA_TRY(client_->listRaw(ctx, kRangeKind));
    return decodeRangeList(answer.body, answer.path);
  }
  Result<v1::LeaseList> listLeases(const kube::Context& ctx) override {
    const kube::RawAnswer answer = PLOVA_TRY(client_->listRaw(ctx, kLeaseKind));
    return decodeLeaseList(answer.body, answer.path);
  }
  Status createLease(const kube::Context& ctx, const v1::Lease& lease) override {
    // The Lease passed in is const and stays as it was: a caller that needs the stored uid or
    // resource version has to read the Lease again.
    PLOVA_CHECK(client_->create(ctx, kLeaseKind, withKind(lease)));
    return {};
  }
  Status updateLease(const kube::Context& ctx, const v1::Lease& lease) override {
    PLOVA_CHECK(client_->update(ctx, kLeaseKind, withKind(lease)));
    return {};
  }
  Status deleteLease(const kube::Context& ctx, const v1::Lease& lease) override {
    // Only the Lease as listed: a Lease of the same name written since then
    // belongs to someone else.
    return client_->remove(ctx, kLeaseKind, lease.metadata.name,
                           kube::Preconditions{lease.metadata.uid, lease.metadata.resource_version});
  }
  Result<std::optional<v1::Lease>> getLease(const kube::Context& ctx,
                                            const std::string& name) override {
    return readLease(client_->get(ctx, kLeaseKind, name));
  }
  Result<std::optional<PodRequest>> getPod(const kube::Context& ctx, const std::string& ns,
                                           const std::string& name,
                                           const std::string& /*uid*/) override {
    return readPod(client_->get(ctx, kPodKind, ns, name));
  }

 private:
  static nlohmann::json withKind(const v1::Lease& lease) {
    nlohmann::json j = lease.toJson();
    // Set after toJson(), so these two win over whatever type the Lease itself carries.
    j["apiVersion"] = v1::kAPIVersion;
    j["kind"] = "Lease";
    return j;
  }

  std::unique_ptr<kube::KubeClient> client_;
};

}  // namespace

Result<std::optional<v1::Lease>> readLease(Result<nlohmann::json> got) {
  if (!got) {
    if (kube::isNotFound(got.error())) return std::optional<v1::Lease>();
    return fail(std::move(got).error());
  }
  v1::Lease lease;
  PLOVA_CHECK(lease.fromJson(*got));
  return std::optional<v1::Lease>(std::move(lease));
}

// Only missing metadata gives none. A uid or annotation of another type than string is passed
// over: {"metadata":{"uid":5}} gives an empty uid and no address.
std::optional<PodRequest> podRequestOf(const nlohmann::json& pod) {
  if (!pod.is_object()) return std::nullopt;
  const auto meta = pod.find("metadata");
  if (meta == pod.end() || !meta->is_object()) return std::nullopt;
  PodRequest out;
  if (auto uid = meta->find("uid"); uid != meta->end() && uid->is_string()) out.uid = *uid;
  if (auto notes = meta->find("annotations"); notes != meta->end() && notes->is_object()) {
    auto it = notes->find(alloc::kRequestAnnotation);
    if (it != notes->end() && it->is_string()) out.address = it->get<std::string>();
  }
  return out;
}

Result<std::optional<PodRequest>> readPod(Result<nlohmann::json> got) {
  if (!got) {
    if (kube::isNotFound(got.error())) return std::optional<PodRequest>();
    return fail(std::move(got).error());
  }
  auto pod = podRequestOf(*got);
  // An error rather than an empty optional, which has to keep its one meaning: there is no such
  // pod.
  if (!pod) return failf("the pod's answer has no metadata");
  return pod;
}

Result<std::unique_ptr<KubeClient>> newKubeClient(std::unique_ptr<kube::KubeClient> client,
                                                  const scheme::Scheme& registry) {
  // Checked before the client is built, so an unregistered kind fails here and not at the first
  // request. Pods are not looked up in the registry.
  for (const auto& gvk : {kRangeKind, kLeaseKind}) {
    if (!registry.recognizes(meta::GroupVersionKind{gvk.group, gvk.version, gvk.kind})) {
      return failf("kind {} of {} is not registered", gvk.kind, gvk.groupVersion());
    }
  }
  return std::unique_ptr<KubeClient>(std::make_unique<RealKubeClient>(std::move(client)));
}

}  // namespace plova::ipam
