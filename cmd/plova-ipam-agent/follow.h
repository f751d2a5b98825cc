// Keeps a copy of some objects of one kind in step with the cluster: list
// in pages (kube/list_pages.h), then watch from the list's version with bookmarks; an expired
// version lists afresh, any other failure watches again after a back-off (100 ms doubling to 10 s).
// The caller's copy takes lists page by page and single events.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "lib/kube/client.h"
#include "lib/kube/list_pages.h"

namespace plova::agent {

// The text at object[k1][k2]... ({"metadata", "uid"}); empty when absent or
// not a text.
std::string textAt(const nlohmann::json& object, std::initializer_list<std::string_view> path);
inline std::string textAt(const nlohmann::json& object, std::string_view outer,
                          std::string_view key) {
  return textAt(object, {outer, key});
}
// An object's metadata.resourceVersion; empty when it has none.
inline std::string versionOf(const nlohmann::json& object) {
  return textAt(object, "metadata", "resourceVersion");
}

// The fields of a listed item that its reader needs, by the item's key
// ("metadata", "status") and the keys within it: {"metadata", {"name"}}
// keeps metadata.name alone. Empty: every field.
using ItemFields = std::map<std::string, std::set<std::string>, std::less<>>;

// A page of a list decoded (an absent or null "items" as an empty list)
// with only the items' `fields`: the rest is skipped as it is read, never
// held.
Result<nlohmann::json> decodeListPage(std::string_view path, std::string_view body,
                                      const ItemFields& fields);

struct Followed {
  kube::GroupVersionKind gvk;
  kube::ListOptions options;
  ItemFields fields{};  // of the listed items (not of the watched ones)
  // A fresh list: `start` as it begins (again, after an expired continue
  // token), `listed` with each page's items, `finish` once it is whole.
  std::function<void()> start;
  std::function<void(const nlohmann::json& items)> listed;
  std::function<void()> finish;
  // One ADDED, MODIFIED or DELETED event.
  std::function<void(const kube::WatchEvent& event)> apply;
  // The version the copy has reached: a list's, then each event's and
  // bookmark's, after the copy took it. Optional.
  std::function<void(std::string_view version)> reached;
};

// Runs until `stop` is set (checked between requests).
void follow(kube::KubeClient& client, const Followed& kind, const std::atomic<bool>& stop,
            const std::function<void(std::string_view msg, std::string_view error)>& warn,
            std::chrono::seconds watch_timeout = std::chrono::seconds(300),
            std::int64_t page_size = kube::kDefaultPageSize);

}  // namespace plova::agent
