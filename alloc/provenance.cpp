/*
 * Stores where a Lease came from in its annotations and reads it back. Writing clears the old pod
 * before adding a new one, and reading checks the pod text again, so a malformed annotation yields
 * a record without a pod.
 */
#include "alloc/provenance.h"

namespace plova::alloc {
namespace {

// A missing key and an empty value look the same to the caller. The view points into the Lease's
// own map.
std::string_view annotation(const v1::Lease& lease, std::string_view key) {
  const auto& a = lease.metadata.annotations;
  auto it = a.find(std::string(key));
  return it == a.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

void recordProvenance(v1::Lease& lease, const Provenance& p) {
  auto& a = lease.metadata.annotations;
  a[std::string(kNetworkAnnotation)] = p.network;
  a[std::string(kInterfaceAnnotation)] = p.interface;
  // Erased before the pod check: a Lease rewritten for a request without a pod would otherwise
  // still name the earlier one.
  a.erase(std::string(kPodAnnotation));
  a.erase(std::string(kPodUIDAnnotation));
  if (!p.hasPod()) return;
  a[std::string(kPodAnnotation)] = p.pod_namespace + "/" + p.pod_name;
  if (!p.pod_uid.empty()) a[std::string(kPodUIDAnnotation)] = p.pod_uid;
}

std::optional<Provenance> provenanceOf(const v1::Lease& lease) {
  Provenance p;
  p.network = std::string(annotation(lease, kNetworkAnnotation));
  p.interface = std::string(annotation(lease, kInterfaceAnnotation));
  if (p.network.empty() || p.interface.empty()) return std::nullopt;
  const std::string_view pod = annotation(lease, kPodAnnotation);
  const auto slash = pod.find('/');
  // Exactly one slash with text on both sides: "default/web-0" splits into "default" and "web-0",
  // while "/web-0", "default/" and "a/b/c" leave the pod fields, the UID included, empty.
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < pod.size() &&
      pod.find('/', slash + 1) == std::string_view::npos) {
    p.pod_namespace = std::string(pod.substr(0, slash));
    p.pod_name = std::string(pod.substr(slash + 1));
    p.pod_uid = std::string(annotation(lease, kPodUIDAnnotation));
  }
  return p;
}

}  // namespace plova::alloc
