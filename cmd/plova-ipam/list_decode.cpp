#include "cmd/plova-ipam/list_decode.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "apis/plova/v1/groupversion_info.h"
#include "cmd/plova-ipam/list_scan.h"
#include "lib/kube/client.h"

namespace plova::ipam {
namespace {

using nlohmann::json;

std::string defaultPath(std::string_view resource) {
  return fmt::format("/apis/{}/{}/{}", v1::kGroup, v1::kVersion, resource);
}

// The whole body as a JSON tree, then the typed decoder over it.
template <class List>
Result<List> decodeTree(std::string_view body, std::string_view path) {
  const json doc = PLOVA_TRY(kube::decodeListAnswer(path, body));
  List list;
  if (auto decoded = list.fromJson(doc); !decoded) {
    return fail(std::move(decoded).error().context("decoding list"));
  }
  dropManagedFields(list);
  return list;
}

}  // namespace

// The single pass takes what the API server writes; anything it gives up on
// (errors included) goes to the tree, which has the last word.
Result<v1::LeaseList> decodeLeaseList(std::string_view body, std::string_view path) {
  if (auto list = scanLeaseList(body)) return std::move(*list);
  return decodeTree<v1::LeaseList>(body, path);
}

Result<v1::RangeList> decodeRangeList(std::string_view body, std::string_view path) {
  if (auto list = scanRangeList(body)) return std::move(*list);
  return decodeTree<v1::RangeList>(body, path);
}

Result<v1::LeaseList> decodeLeaseList(std::string_view body) {
  return decodeLeaseList(body, defaultPath("leases"));
}

Result<v1::RangeList> decodeRangeList(std::string_view body) {
  return decodeRangeList(body, defaultPath("ranges"));
}

}  // namespace plova::ipam
