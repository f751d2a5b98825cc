/*
 * Turns operations on API objects into HTTP requests and the answers back into JSON or errors. A
 * call on one object goes through pathFor, which asks discover for the kind's plural and scope,
 * and then through call, which sends the request and decodes the body. Lists stop at callRaw when
 * the caller wants the raw text, and watches read a stream of JSON lines instead of one body. The
 * discovery cache and the assumed kinds are the state kept between calls, so the first use of a
 * group version can cost an extra request.
 */
#include "lib/kube/client.h"

namespace plova::kube {
namespace {

using nlohmann::json;

// Percent-encodes byte by byte, so a name cannot add a path segment and a value cannot start
// another query parameter: "a/b" becomes "a%2Fb" and a space becomes "%20".
std::string escapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char is undefined input for isalnum and would index
  // kHex out of range.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Serves both as the address of the discovery document and as the prefix of object paths. The core
// group gives "/api/v1", the group "coordination.k8s.io" gives "/apis/coordination.k8s.io/v1".
std::string basePath(const GroupVersionKind& gvk) {
  return gvk.group.empty() ? "/api/" + gvk.version : "/apis/" + gvk.group + "/" + gvk.version;
}

// The object with apiVersion and kind filled in when missing.
Result<json> withTypeMeta(const GroupVersionKind& gvk, const json& object) {
  // Indexing an array or a string by key would throw in the lines below, so those are turned into
  // an error first.
  if (!object.is_object()) return failf("a {} must be a JSON object", gvk.kind);
  json out = object;
  // A value the caller has set is kept, even if it differs from gvk.
  if (!out.contains("apiVersion")) out["apiVersion"] = gvk.groupVersion();
  if (!out.contains("kind")) out["kind"] = gvk.kind;
  return out;
}

// Missing metadata, a missing name and a name that is not a string all give "", so update needs
// only one check.
std::string nameOf(const json& object) {
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return "";
  auto name = meta->find("name");
  return name != meta->end() && name->is_string() ? name->get<std::string>() : "";
}

}  // namespace

Result<json> decodeAnswer(std::string_view method, std::string_view path, std::string_view body) {
  // With exceptions off, a parse failure comes back as a discarded value and can be returned as an
  // ordinary error.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    // The quote is cut at 80 bytes so that a large body does not end up in the error message.
    return failf("unable to decode the answer to {} {}: not a JSON object (starts with \"{}\")",
                 method, path, body.substr(0, 80));
  }
  return doc;
}

Result<json> decodeListAnswer(std::string_view path, std::string_view body) {
  json doc = PLOVA_TRY(decodeAnswer("GET", path, body));
  auto items = doc.find("items");
  // Callers can loop over "items" without checking for its presence. A value of another type is
  // still an error, since an empty list would hide it.
  if (items == doc.end() || items->is_null()) {
    doc["items"] = json::array();
  } else if (!items->is_array()) {
    return failf("unable to decode the answer to GET {}: items is not a list", path);
  }
  return doc;
}

// Escapes selector syntax only; URL encoding follows in listPathFor. The value a,b=c\d becomes
// a\,b\=c\\d, while the field and the joining equals sign stay as they are.
std::string fieldSelectorTerm(std::string_view field, std::string_view value) {
  std::string out(field);
  out += '=';
  for (char c : value) {
    if (c == '\\' || c == ',' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

Result<std::unique_ptr<KubeClient>> KubeClient::fromConfig(RestConfig config,
                                                           TransportOptions options) {
  auto t = PLOVA_TRY(Transport::create(std::move(config), std::move(options)));
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<KubeClient>(new KubeClient(std::move(t)));
}

Result<std::string> KubeClient::callRaw(const Context& ctx, std::string_view method,
                                        const std::string& path, std::string_view body) {
  HttpResponse resp = PLOVA_TRY(transport_->send(ctx, method, path, body));
  // The whole 2xx range counts as success, because a create may answer 201 instead of 200.
  if (resp.status < 200 || resp.status > 299) return fail(statusErrorFrom(resp.status, resp.body));
  return std::move(resp.body);
}

Result<json> KubeClient::call(const Context& ctx, std::string_view method, const std::string& path,
                              std::string_view body) {
  // The status is judged before the body is parsed, so an HTML error page goes to statusErrorFrom
  // and not to decodeAnswer. A success without a JSON object as its body is an error here.
  const std::string answer = PLOVA_TRY(callRaw(ctx, method, path, body));
  return decodeAnswer(method, path, answer);
}

void KubeClient::assumeResource(const GroupVersionKind& gvk, std::string resource,
                                bool namespaced) {
  // The key has the form "v1/Pod" or "group/v1/Kind". A second call for the same kind replaces the
  // first, and discover looks here before its cache, so an assumption also overrides what was
  // already discovered.
  assumed_.insert_or_assign(gvk.groupVersion() + "/" + gvk.kind,
                            Resource{std::move(resource), namespaced});
}

// Looks in the assumed kinds, then in the cache, then asks the server. The cache holds whole group
// versions: after a lookup of Pod, one of Node in "v1" needs no request. Entries stay for the life
// of the client, and a kind absent from a cached document keeps failing without a new request.
Result<KubeClient::Resource> KubeClient::discover(const Context& ctx, const GroupVersionKind& gvk) {
  std::string gv = gvk.groupVersion();
  if (!assumed_.empty()) {
    if (auto it = assumed_.find(gv + "/" + gvk.kind); it != assumed_.end()) return it->second;
  }
  auto cached = discovery_.find(gv);
  if (cached == discovery_.end()) {
    // The core group's document is at /api/v1, the others' at
    // /apis/GROUP/VERSION; both are APIResourceLists.
    auto doc = call(ctx, "GET", basePath(gvk), {});
    // Nothing is cached on this path, so the next call asks the server again.
    if (!doc) return fail(doc.error().context(fmt::format("unable to discover {}", gv)));
    std::map<std::string, Resource> kinds;
    auto resources = doc->find("resources");
    // A document without a resources array is cached as an empty map, and its kinds are then
    // reported as having no match.
    if (resources != doc->end() && resources->is_array()) {
      for (const auto& r : *resources) {
        if (!r.is_object()) continue;
        std::string name = r.value("name", "");
        std::string kind = r.value("kind", "");
        // Subresources ("leases/status", "pods/binding") share the kind.
        if (name.empty() || kind.empty() || name.find('/') != std::string::npos) continue;
        // An absent or non-boolean value is read as cluster-scoped.
        const auto scope = r.find("namespaced");
        const bool namespaced = scope != r.end() && scope->is_boolean() && scope->get<bool>();
        // try_emplace keeps the first resource listed for a kind and ignores later ones.
        kinds.try_emplace(kind, Resource{std::move(name), namespaced});
      }
    }
    cached = discovery_.emplace(gv, std::move(kinds)).first;
  }
  auto it = cached->second.find(gvk.kind);
  if (it == cached->second.end()) {
    return failf("no matches for kind \"{}\" in version \"{}\"", gvk.kind, gv);
  }
  return it->second;
}

Result<std::string> KubeClient::resourceFor(const Context& ctx, const GroupVersionKind& gvk) {
  Resource r = PLOVA_TRY(discover(ctx, gvk));
  return std::move(r.name);
}

// Checks the scope before building anything, so a mismatch costs at most the discovery request.
// For a pod "web-0" in "team a" the result is "/api/v1/namespaces/team%20a/pods/web-0"; without
// the name it is the collection that create posts to.
Result<std::string> KubeClient::pathFor(const Context& ctx, const GroupVersionKind& gvk,
                                        std::string_view ns, std::string_view name,
                                        bool every_namespace) {
  const Resource resource = PLOVA_TRY(discover(ctx, gvk));
  if (!ns.empty() && !resource.namespaced) {
    return failf("{} are not namespaced (namespace \"{}\" given)", resource.name, ns);
  }
  if (ns.empty() && resource.namespaced && !every_namespace) {
    return failf("{} are namespaced: a namespace is needed", resource.name);
  }
  std::string path = basePath(gvk);
  // g++ 12 at -O3 reports a false -Wrestrict inside std::string's operator+
  // (clang has no such warning).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  if (!ns.empty()) path += "/namespaces/" + escapeSegment(ns);
  path += "/" + resource.name;
  if (!name.empty()) path += "/" + escapeSegment(name);
#pragma GCC diagnostic pop
  return path;
}

Result<std::string> KubeClient::listPathFor(const Context& ctx, const GroupVersionKind& gvk,
                                            const ListOptions& options) {
  std::string path = PLOVA_TRY(pathFor(ctx, gvk, options.ns, "", /*every_namespace=*/true));
  char sep = '?';
  // Skips empty values and switches the separator after the first parameter written, so a label
  // selector on its own still begins with '?'.
  auto add = [&](std::string_view key, std::string_view value) {
    if (value.empty()) return;
    path += sep;
    path += key;
    path += '=';
    path += escapeSegment(value);
    sep = '&';
  };
  add("fieldSelector", options.field_selector);
  add("labelSelector", options.label_selector);
  return path;
}

namespace {

// The query of one page: limit and continue, after listPathFor's.
std::string withPage(std::string path, const ListOptions& options) {
  // A continue token is sent only along with a limit; without one the path stays as it is.
  if (options.limit <= 0) return path;
  // listPathFor has opened a query only if there was a selector.
  path += path.find('?') == std::string::npos ? '?' : '&';
  path += fmt::format("limit={}", options.limit);
  if (!options.continue_token.empty()) path += "&continue=" + escapeSegment(options.continue_token);
  return path;
}

}  // namespace

Result<json> KubeClient::list(const Context& ctx, const GroupVersionKind& gvk) {
  return list(ctx, gvk, ListOptions{});
}

Result<json> KubeClient::list(const Context& ctx, const GroupVersionKind& gvk,
                              const ListOptions& options) {
  const RawAnswer answer = PLOVA_TRY(listRaw(ctx, gvk, options));
  return decodeListAnswer(answer.path, answer.body);
}

Result<RawAnswer> KubeClient::listRaw(const Context& ctx, const GroupVersionKind& gvk) {
  return listRaw(ctx, gvk, ListOptions{});
}

Result<RawAnswer> KubeClient::listRaw(const Context& ctx, const GroupVersionKind& gvk,
                                      const ListOptions& options) {
  std::string path = withPage(PLOVA_TRY(listPathFor(ctx, gvk, options)), options);
  std::string body = PLOVA_TRY(callRaw(ctx, "GET", path, {}));
  // The path keeps its query, so that an error from decoding the body later can name the exact
  // request.
  return RawAnswer{std::move(path), std::move(body)};
}

Status KubeClient::watch(const Context& ctx, const GroupVersionKind& gvk,
                         std::string_view resource_version, std::chrono::seconds timeout,
                         const std::function<Status(WatchEvent event)>& on_event) {
  return watch(ctx, gvk, ListOptions{}, resource_version, timeout, on_event);
}

Status KubeClient::watch(const Context& ctx, const GroupVersionKind& gvk,
                         const ListOptions& options, std::string_view resource_version,
                         std::chrono::seconds timeout,
                         const std::function<Status(WatchEvent event)>& on_event) {
  // withPage is left out here, which is why limit and continue token have no effect on a watch.
  std::string path = PLOVA_TRY(listPathFor(ctx, gvk, options));
  path += path.find('?') == std::string::npos ? '?' : '&';
  path += fmt::format("watch=1&allowWatchBookmarks=true&timeoutSeconds={}", timeout.count());
  if (!resource_version.empty()) path += "&resourceVersion=" + escapeSegment(resource_version);
  // Makes kWatchExpired the error callers can test for and keeps the server's explanation in the
  // text, as in "watch expired: too old resource version: 5 (9)".
  auto expired = [](const Error& status) {
    return Error::wrapping(Error(kWatchExpired),
                           fmt::format("{}: {}", kWatchExpired.text, status.message()));
  };
  std::string pending;  // a line not yet whole
  // Receives the stream in pieces that may end anywhere. Each whole line is one event; the rest
  // waits in pending for the next piece. An error returned from here ends the watch.
  auto sink = [&](std::string_view data) -> Status {
    pending.append(data);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The line is a view into pending, which therefore must not change until the loop is done.
      std::string_view line(pending.data() + start, nl - start);
      if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
      json doc = json::parse(line, nullptr, /*allow_exceptions=*/false);
      // The object check has to come first, because indexing an array by key throws. On an object,
      // operator[] adds a null for a missing key, which then fails the type check.
      if (doc.is_discarded() || !doc.is_object() || !doc["type"].is_string() ||
          !doc["object"].is_object()) {
        return failf("unable to decode a watch event of GET {} (starts with \"{}\")", path,
                     line.substr(0, 80));
      }
      WatchEvent event{doc["type"].get<std::string>(), std::move(doc["object"])};
      // The stream has already answered 200 by now, so a failure can only arrive as an event. Its
      // object is dumped back to text because statusErrorFrom takes a body.
      if (event.type == "ERROR") {
        const int code = event.object.value("code", 0);
        Error status = statusErrorFrom(code, event.object.dump());
        if (code == 410) return fail(expired(status));
        return fail(std::move(status));
      }
      PLOVA_CHECK(on_event(std::move(event)));
    }
    // Drops the handled lines in one step and keeps the unfinished tail.
    pending.erase(0, start);
    return {};
  };
  HttpResponse resp = PLOVA_TRY(transport_->stream(ctx, path, sink));
  // A version that is too old can also be refused before the stream begins; both routes give the
  // same error.
  if (resp.status == 410) return fail(expired(statusErrorFrom(resp.status, resp.body)));
  if (resp.status < 200 || resp.status > 299) return fail(statusErrorFrom(resp.status, resp.body));
  return {};
}

Result<json> KubeClient::get(const Context& ctx, const GroupVersionKind& gvk,
                             std::string_view name) {
  return get(ctx, gvk, "", name);
}

Result<json> KubeClient::get(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns,
                             std::string_view name) {
  // An empty name would make pathFor return the collection, and the answer would be a list.
  if (name.empty()) return failf("resource name may not be empty");
  std::string path = PLOVA_TRY(pathFor(ctx, gvk, ns, name));
  return call(ctx, "GET", path, {});
}

Result<json> KubeClient::create(const Context& ctx, const GroupVersionKind& gvk,
                                const json& object) {
  return create(ctx, gvk, "", object);
}

Result<json> KubeClient::create(const Context& ctx, const GroupVersionKind& gvk,
                                std::string_view ns, const json& object) {
  // Done before pathFor, so that a malformed object fails without even a discovery request.
  json obj = PLOVA_TRY(withTypeMeta(gvk, object));
  std::string path = PLOVA_TRY(pathFor(ctx, gvk, ns, ""));
  return call(ctx, "POST", path, obj.dump());
}

Result<json> KubeClient::update(const Context& ctx, const GroupVersionKind& gvk,
                                const json& object) {
  return update(ctx, gvk, "", object);
}

Result<json> KubeClient::update(const Context& ctx, const GroupVersionKind& gvk,
                                std::string_view ns, const json& object) {
  json obj = PLOVA_TRY(withTypeMeta(gvk, object));
  // The path takes its name from the body being sent, so the two cannot disagree.
  std::string name = nameOf(obj);
  if (name.empty()) return failf("resource name may not be empty");
  std::string path = PLOVA_TRY(pathFor(ctx, gvk, ns, name));
  return call(ctx, "PUT", path, obj.dump());
}

Result<json> KubeClient::patchStatus(const Context& ctx, const GroupVersionKind& gvk,
                                     std::string_view name, const json& patch) {
  return patchStatus(ctx, gvk, "", name, patch);
}

Result<json> KubeClient::patchStatus(const Context& ctx, const GroupVersionKind& gvk,
                                     std::string_view ns, std::string_view name,
                                     const json& patch) {
  if (name.empty()) return failf("resource name may not be empty");
  // In a JSON merge patch, anything but an object replaces the whole target instead of merging
  // into it.
  if (!patch.is_object()) return failf("a merge patch of a {} must be a JSON object", gvk.kind);
  std::string path = PLOVA_TRY(pathFor(ctx, gvk, ns, name));
  path += "/status";
  return call(ctx, "PATCH", path, patch.dump());
}

Status KubeClient::remove(const Context& ctx, const GroupVersionKind& gvk, std::string_view name) {
  return remove(ctx, gvk, "", name);
}

Status KubeClient::remove(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns,
                          std::string_view name) {
  // A DELETE on the collection path would ask for the removal of every object in it, so this check
  // must stay ahead of the request.
  if (name.empty()) return failf("resource name may not be empty");
  std::string path = PLOVA_TRY(pathFor(ctx, gvk, ns, name));
  PLOVA_CHECK(call(ctx, "DELETE", path, {}));
  return {};
}

Status KubeClient::remove(const Context& ctx, const GroupVersionKind& gvk, std::string_view name,
                          const Preconditions& preconditions) {
  return remove(ctx, gvk, "", name, preconditions);
}

Status KubeClient::remove(const Context& ctx, const GroupVersionKind& gvk, std::string_view ns,
                          std::string_view name, const Preconditions& preconditions) {
  if (name.empty()) return failf("resource name may not be empty");
  std::string path = PLOVA_TRY(pathFor(ctx, gvk, ns, name));
  nlohmann::json body = {{"apiVersion", "v1"}, {"kind", "DeleteOptions"}};
  nlohmann::json pre = nlohmann::json::object();
  // The uid guards against an object deleted and recreated under the same name, the resource
  // version against any change since it was read.
  if (!preconditions.uid.empty()) pre["uid"] = preconditions.uid;
  if (!preconditions.resource_version.empty()) {
    pre["resourceVersion"] = preconditions.resource_version;
  }
  // With both fields empty the key is left out, and the deletion is unconditional.
  if (!pre.empty()) body["preconditions"] = pre;
  PLOVA_CHECK(call(ctx, "DELETE", path, body.dump()));
  return {};
}

}  // namespace plova::kube
