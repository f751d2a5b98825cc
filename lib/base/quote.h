// Double-quoted text with escapes, for messages that name a value.
#pragma once

#include <string>
#include <string_view>

namespace plova {

// "text" with backslash escapes for quotes, backslashes and control bytes
// (\n, \t, \x01, ...); other bytes, UTF-8 included, are kept as they are.
std::string quote(std::string_view text);

}  // namespace plova
