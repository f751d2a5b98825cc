// The API server's answer to a list request, as the plugin decodes it. The
// first byte picks the list ('R' RangeList, anything else LeaseList); the
// rest is the body.
//
// Checked: the plugin's decoder agrees with the plain route (a JSON tree
// and fromJson, absent or null items read as empty, the items' managed
// fields left out) on whether a body decodes and to what; what decodes
// prints as JSON that decodes to the same list.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "cmd/plova-ipam/list_decode.h"
#include "lib/meta/json.h"

namespace {

using namespace plova;

[[noreturn]] void failure(const char* what, const std::string& a, const std::string& b = "") {
  std::fprintf(stderr, "fuzz_list_answer: %s\n%s\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

template <class List>
Result<List> decode(std::string_view body) {
  if constexpr (std::is_same_v<List, v1::RangeList>) {
    return ipam::decodeRangeList(body);
  } else {
    return ipam::decodeLeaseList(body);
  }
}

template <class List>
Result<List> decodeByTree(std::string_view body) {
  meta::Json doc = PLOVA_TRY(meta::parseJson(body));
  if (!doc.is_object()) return failf("not an object");
  auto items = doc.find("items");
  if (items == doc.end() || items->is_null()) {
    doc["items"] = meta::Json::array();
  } else if (!items->is_array()) {
    return failf("items is not a list");
  }
  List list;
  PLOVA_CHECK(list.fromJson(doc));
  ipam::dropManagedFields(list);
  return list;
}

std::string show(const auto& list) {
  if (!list) return "error: " + list.error().message();
  return list->toJson().dump(-1, ' ', false, meta::Json::error_handler_t::replace);
}

template <class List>
void check(std::string_view body) {
  auto list = decode<List>(body);
  auto tree = decodeByTree<List>(body);
  if (list.has_value() != tree.has_value() || (list && !(*list == *tree))) {
    failure("the decoder and the tree disagree:", show(list), show(tree));
  }
  if (!list) return;
  const std::string printed =
      list->toJson().dump(-1, ' ', false, meta::Json::error_handler_t::strict);
  auto again = decode<List>(printed);
  if (!again) failure("own encoding does not decode:", again.error().message(), printed);
  if (!(*again == *list)) failure("list changed through its encoding:", printed, show(again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 'R') {
    check<v1::RangeList>(body);
  } else {
    check<v1::LeaseList>(body);
  }
  return 0;
}
