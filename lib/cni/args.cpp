/*
 * Splits an argument string into pairs, then searches or filters them. parseArgs() cuts its view
 * piece by piece, argValue() scans the resulting list, and unknownArgs() first asks argValue()
 * whether filtering is wanted at all.
 */
#include "lib/cni/args.h"

#include <algorithm>
#include <cctype>

namespace plova::cni {

Result<std::vector<ArgPair>> parseArgs(std::string_view text) {
  std::vector<ArgPair> pairs;
  while (!text.empty()) {
    const auto end = text.find(';');
    const std::string_view piece = text.substr(0, end);
    // When no semicolon is left the rest becomes empty, which ends the loop after this piece.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return failf("invalid CNI_ARGS pair \"{}\"", piece);
    // Only the first equals sign splits: "B=x=y" gives key B and value "x=y".
    pairs.push_back(ArgPair{std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1))});
  }
  return pairs;
}

std::optional<std::string> argValue(const std::vector<ArgPair>& pairs, std::string_view key) {
  for (const ArgPair& p : pairs) {
    if (p.key == key) return p.value;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> unknownArgs(const std::vector<ArgPair>& pairs,
                                             std::span<const std::string_view> known) {
  std::vector<std::string> unknown;
  if (auto ignore = argValue(pairs, "IgnoreUnknown")) {
    std::string v = *ignore;
    std::ranges::transform(v, v.begin(), [](unsigned char c) { return std::tolower(c); });
    if (v == "1" || v == "true") return unknown;
    if (v != "0" && v != "false") return failf("invalid IgnoreUnknown value \"{}\"", *ignore);
  }
  for (const ArgPair& p : pairs) {
    if (p.key == "IgnoreUnknown" || std::ranges::find(known, p.key) != known.end()) continue;
    // A repeated key is listed once, at its first position: FOO, BAR, FOO gives FOO, BAR.
    if (std::ranges::find(unknown, p.key) == unknown.end()) unknown.push_back(p.key);
  }
  return unknown;
}

}  // namespace plova::cni
