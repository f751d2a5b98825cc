// What plovactl's commands share: one list of a kind, decoded, and the
// aligned columns of a table.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "apis/plova/v1/groupversion_info.h"
#include "lib/base/error.h"
#include "lib/kube/client.h"

namespace plova::ctl {

inline const kube::GroupVersionKind kLeaseKind{v1::kGroup, v1::kVersion, "Lease"};
inline const kube::GroupVersionKind kRangeKind{v1::kGroup, v1::kVersion, "Range"};
inline constexpr auto kListTimeout = std::chrono::seconds(120);

// A client of the API server as the kubeconfig setting names it (empty:
// KUBECONFIG, then the in-cluster configuration).
Result<std::unique_ptr<kube::KubeClient>> connect(const std::string& kubeconfig);

// One list of `gvk`; its "items" is an array even when the answer had none.
// `what` names the kind in the error.
Result<nlohmann::json> listAll(kube::KubeClient& client, const kube::Context& ctx,
                               const kube::GroupVersionKind& gvk, std::string_view what);

// The items of a list answer as typed objects; errors name the item.
template <class T>
Result<std::vector<T>> decodeItems(const nlohmann::json& list) {
  std::vector<T> out;
  const nlohmann::json& items = list.at("items");
  for (std::size_t i = 0; i < items.size(); ++i) {
    T item;
    if (auto done = item.fromJson(items[i]); !done) {
      return fail(done.error().context(fmt::format("decoding {} items[{}]", T::kKind, i)));
    }
    out.push_back(std::move(item));
  }
  return out;
}

template <class T>
Result<std::vector<T>> listItems(kube::KubeClient& client, const kube::Context& ctx,
                                 const kube::GroupVersionKind& gvk, std::string_view what) {
  return decodeItems<T>(PLOVA_TRY(listAll(client, ctx, gvk, what)));
}

// The rows (the first one the header) in columns three blanks apart; an
// empty cell shows as "-".
std::string alignColumns(const std::vector<std::vector<std::string>>& cells);

}  // namespace plova::ctl
