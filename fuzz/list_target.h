// The property every protobuf fuzz target checks: whatever Unmarshal accepts
// encodes to exactly Size() bytes, decodes again, and encodes the same way
// the second time. Sanitizers catch the rest.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace plova::fuzz {

template <class List>
int checkList(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  List list;
  if (!Unmarshal(list, in)) return 0;
  auto wire = Marshal(list);
  if (!wire || wire->size() != Size(list)) {
    std::fprintf(stderr, "Marshal failed or disagrees with Size\n");
    std::abort();
  }
  List again;
  auto st = Unmarshal(again, *wire);
  if (!st) {
    std::fprintf(stderr, "own encoding does not decode: %s\n", st.error().message().c_str());
    std::abort();
  }
  if (Marshal(again).value() != *wire) {
    std::fprintf(stderr, "second encoding differs\n");
    std::abort();
  }
  (void)String(&list);
  return 0;
}

}  // namespace plova::fuzz
