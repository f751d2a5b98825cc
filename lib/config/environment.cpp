/*
 * Looks up variables through a replaceable function and substitutes them, or fixed pairs, into
 * text. Both substitution functions scan once from left to right and append to a new string, so
 * inserted text is never scanned again.
 */
#include "lib/config/environment.h"

#include <cstdlib>

namespace plova::config {

EnvSource processEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The copy supplies the terminating zero that std::getenv needs and a string_view does not
    // promise. The lookup happens at each call, not when the source is made.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

EnvSource mapEnv(std::map<std::string, std::string, std::less<>> vars) {
  // The map moves into the function, so the source does not depend on the caller's variables.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string replaceAll(std::string_view text,
                       const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (const auto& [from, to] : pairs) {
      // An empty old text would match everywhere without advancing i, so the loop would never end.
      if (!from.empty() && text.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

namespace {

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string expandEnv(std::string_view text, const EnvSource& env) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    std::string_view name;
    size_t next = 0;
    if (text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      // Without a closing brace the "$" is copied as it is and the scan goes on after it.
      if (close == std::string_view::npos) {
        out += text[i++];
        continue;
      }
      name = text.substr(i + 2, close - i - 2);
      next = close + 1;
    } else {
      size_t end = i + 1;
      while (end < text.size() && isNameChar(text[end])) ++end;
      // No name follows, as in "$-" or "$$", so the "$" stays.
      if (end == i + 1) {
        out += text[i++];
        continue;
      }
      name = text.substr(i + 1, end - i - 1);
      next = end;
    }
    if (auto value = env(name)) out += *value;
    i = next;
  }
  return out;
}

}  // namespace plova::config
