// Double-quoted text with escapes, as error messages print names and paths.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace plova::config {

// "text" with backslash, quote and control characters escaped.
std::string quote(std::string_view text);

// ["a" "b"]: each item quoted, blank-separated, in brackets.
std::string quoteList(std::span<const std::string> items);

}  // namespace plova::config
