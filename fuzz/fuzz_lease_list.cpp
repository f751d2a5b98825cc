// Unmarshal of LeaseList from untrusted bytes.
#include "apis/plova/v1/lease.pb.h"
#include "fuzz/list_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return plova::fuzz::checkList<plova::v1::LeaseList>(data, size);
}
