// A client of API objects, cluster-scoped or namespaced, generic over JSON
// objects: a kind is named by group, version and kind and mapped to its
// resource (and whether it lives in namespaces) through discovery the first
// time it is used. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/kube/context.h"
#include "lib/kube/rest_config.h"
#include "lib/kube/status_error.h"
#include "lib/kube/transport.h"

namespace plova::kube {

struct Preconditions {
  std::string uid;
  std::string resource_version;
};

// A successful answer's body, undecoded, with the path it came from.
struct RawAnswer {
  std::string path;
  std::string body;
};

// A successful answer's body as a JSON object; errors name the request.
Result<nlohmann::json> decodeAnswer(std::string_view method, std::string_view path,
                                    std::string_view body);
// The same for the answer to a list request at `path`, with an absent or
// null "items" made an empty list.
Result<nlohmann::json> decodeListAnswer(std::string_view path, std::string_view body);

struct GroupVersionKind {
  std::string group;  // empty for the core group
  std::string version;
  std::string kind;

  std::string groupVersion() const { return group.empty() ? version : group + "/" + version; }
};

// What a list or a watch covers. An empty namespace means every namespace
// of a namespaced kind (and is the only choice for a cluster-scoped one).
// Selectors are sent as given, URL-encoded: "spec.nodeName=node-1",
// "app=agent,tier!=db". (The {} keep -Wmissing-field-initializers quiet for
// designated initializers that name only some.) A list with a `limit`
// answers at most that many items and, when more are left, a continue
// token in its metadata; the next page is asked for with that token and
// the same selectors, and comes from the same snapshot. The server answers
// 410 (reason "Expired") once the token's version is compacted away: the
// list must start again. Watches ignore both.
struct ListOptions {
  std::string ns{};
  std::string field_selector{};
  std::string label_selector{};
  std::int64_t limit = 0;  // 0: every item at once
  std::string continue_token{};
};

// The field selector term "field=value", with the characters the server
// reads as syntax (backslash, comma, equals sign) escaped in the value, for
// values that come from configuration.
std::string fieldSelectorTerm(std::string_view field, std::string_view value);

// One change a watch reports: "ADDED", "MODIFIED", "DELETED" or "BOOKMARK"
// (only the object's resourceVersion set).
struct WatchEvent {
  std::string type;
  nlohmann::json object;
};

// The server no longer has the history a watch asked for (HTTP 410, or an
// ERROR event with code 410): list afresh.
inline constexpr ErrorValue kWatchExpired{"watch expired"};

class KubeClient {
 public:
  static Result<std::unique_ptr<KubeClient>> fromConfig(RestConfig config,
                                                        TransportOptions options = {});

  // The list object ({"items": [...], "metadata": {...}}).
  Result<nlohmann::json> list(const Context& ctx, const GroupVersionKind& gvk);
  Result<nlohmann::json> list(const Context& ctx, const GroupVersionKind& gvk,
                              const ListOptions& options);
  // The same request, the body left for the caller to decode.
  Result<RawAnswer> listRaw(const Context& ctx, const GroupVersionKind& gvk);
  Result<RawAnswer> listRaw(const Context& ctx, const GroupVersionKind& gvk,
                            const ListOptions& options);

  // Takes `gvk` to be served as `resource` (the plural in paths), namespaced
  // or not, without asking the server: for built-in kinds whose names are
  // fixed, so that one request for one object is all it costs.
  void assumeResource(const GroupVersionKind& gvk, std::string resource, bool namespaced);

  // Single objects. The forms without a namespace address cluster-scoped
  // kinds; those with one, objects of namespaced kinds. A namespaced kind
  // without a namespace, or a cluster-scoped one with, is refused before any
  // request (the server would answer NotFound, as if the object were gone).
  Result<nlohmann::json> get(const Context& ctx, const GroupVersionKind& gvk,
                             std::string_view name);
  Result<nlohmann::json> get(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns,
                             std::string_view name);
  // Returns the object as stored.
  Result<nlohmann::json> create(const Context& ctx, const GroupVersionKind& gvk,
                                const nlohmann::json& object);
  Result<nlohmann::json> create(const Context& ctx, const GroupVersionKind& gvk,
                                std::string_view ns, const nlohmann::json& object);
  // Replaces the object named in its metadata; a stale resourceVersion is
  // refused with reason "Conflict".
  Result<nlohmann::json> update(const Context& ctx, const GroupVersionKind& gvk,
                                const nlohmann::json& object);
  Result<nlohmann::json> update(const Context& ctx, const GroupVersionKind& gvk,
                                std::string_view ns, const nlohmann::json& object);
  // Merges `patch` (a JSON merge patch, e.g. {"status": {...}}) into the
  // status subresource of object `name`; fields of the object other than its
  // status are left alone by the server. Returns the object as stored.
  Result<nlohmann::json> patchStatus(const Context& ctx, const GroupVersionKind& gvk,
                                     std::string_view name, const nlohmann::json& patch);
  Result<nlohmann::json> patchStatus(const Context& ctx, const GroupVersionKind& gvk,
                                     std::string_view ns, std::string_view name,
                                     const nlohmann::json& patch);
  Status remove(const Context& ctx, const GroupVersionKind& gvk, std::string_view name);
  Status remove(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns,
                std::string_view name);
  // Deletes only while the stored object still has this uid and resource
  // version (either may be empty to skip it); otherwise the server answers
  // with reason "Conflict".
  Status remove(const Context& ctx, const GroupVersionKind& gvk, std::string_view name,
                const Preconditions& preconditions);
  Status remove(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns,
                std::string_view name, const Preconditions& preconditions);

  // Watches every object of the kind from `resource_version` with
  // bookmarks; the server ends the watch after `timeout` and the call
  // returns success. Each event goes to `on_event` as it arrives; its error
  // ends the watch. Fails with kWatchExpired (and the server's message)
  // when the version is too old.
  Status watch(const Context& ctx, const GroupVersionKind& gvk, std::string_view resource_version,
               std::chrono::seconds timeout,
               const std::function<Status(WatchEvent event)>& on_event);
  // The same for the objects `options` picks: the resource version to start
  // from is that of a list with the same options.
  Status watch(const Context& ctx, const GroupVersionKind& gvk, const ListOptions& options,
               std::string_view resource_version, std::chrono::seconds timeout,
               const std::function<Status(WatchEvent event)>& on_event);

  // The plural resource name of a kind, from the cached discovery document.
  Result<std::string> resourceFor(const Context& ctx, const GroupVersionKind& gvk);

  const TransportStats& stats() const { return transport_->stats(); }

 private:
  struct Resource {
    std::string name;  // plural, as in paths
    bool namespaced = false;
  };

  explicit KubeClient(std::unique_ptr<Transport> t) : transport_(std::move(t)) {}
  Result<Resource> discover(const Context& ctx, const GroupVersionKind& gvk);
  // The path of the object `name` in `ns`, or of the collection when the
  // name is empty. `every_namespace` lets a namespaced kind's collection be
  // addressed without a namespace (lists and watches).
  Result<std::string> pathFor(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns,
                              std::string_view name, bool every_namespace = false);
  // The collection path with the options' namespace and selectors.
  Result<std::string> listPathFor(const Context& ctx, const GroupVersionKind& gvk,
                                  const ListOptions& options);
  // Sends and maps non-success answers to API errors.
  Result<std::string> callRaw(const Context& ctx, std::string_view method, const std::string& path,
                              std::string_view body);
  // callRaw, then decodes JSON.
  Result<nlohmann::json> call(const Context& ctx, std::string_view method, const std::string& path,
                              std::string_view body);

  std::unique_ptr<Transport> transport_;
  // group/version -> kind -> resource
  std::map<std::string, std::map<std::string, Resource>> discovery_;
  std::map<std::string, Resource> assumed_;  // by "group/version/kind"
};

}  // namespace plova::kube
