// Unmarshal of RangeList from untrusted bytes.
#include "apis/plova/v1/range.pb.h"
#include "fuzz/list_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return plova::fuzz::checkList<plova::v1::RangeList>(data, size);
}
