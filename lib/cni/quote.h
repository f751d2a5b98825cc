// Double-quoted text with escapes: printable characters as they are, control
// and invisible characters as \n, \t, \xNN, \uNNNN, invalid UTF-8 bytes as \xNN.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plova::cni {

std::string quote(std::string_view text);

// ["a" "b"]: each item quoted, blank-separated, in brackets.
std::string quoteList(const std::vector<std::string>& items);

}  // namespace plova::cni
