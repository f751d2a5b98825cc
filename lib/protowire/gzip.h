// gzip compression of small in-memory blobs (schema descriptors).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plova::protowire {

// A gzip member holding `data`, with no name and a zero time stamp, so equal
// input gives equal bytes.
[[nodiscard]] Result<std::string> gzip(std::string_view data);
// The content of a gzip member.
[[nodiscard]] Result<std::string> gunzip(std::span<const unsigned char> compressed);

}  // namespace plova::protowire
