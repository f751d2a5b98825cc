// Helpers for the one-line text form of messages.
#pragma once

#include <string>
#include <string_view>

namespace plova::protowire {

// `s` with the first occurrence of `from` replaced by `to`.
inline std::string replaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// A member's text as a container shows it: the first "&" dropped.
inline std::string withoutAmpersand(std::string s) { return replaceFirst(std::move(s), "&", ""); }

}  // namespace plova::protowire
