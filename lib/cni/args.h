// CNI_ARGS: "KEY=VALUE" pairs separated by ";", as runtimes pass them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace plova::cni {

struct ArgPair {
  std::string key;
  std::string value;
  bool operator==(const ArgPair&) const = default;
};

// The pairs in the order given; empty pieces (";;", a trailing ";") are
// skipped. A piece without "=" fails: "invalid CNI_ARGS pair \"<piece>\"".
[[nodiscard]] Result<std::vector<ArgPair>> parseArgs(std::string_view text);

// The value of the first pair named `key` (case matters), none when absent.
std::optional<std::string> argValue(const std::vector<ArgPair>& pairs, std::string_view key);

// The keys of `pairs` that are not in `known`, unless the pairs carry
// IgnoreUnknown with a true value ("1" or "true" in any letter case), as the
// CNI conventions say. An IgnoreUnknown that is neither true nor false
// ("0", "false") fails.
[[nodiscard]] Result<std::vector<std::string>> unknownArgs(const std::vector<ArgPair>& pairs,
                                                           std::span<const std::string_view> known);

}  // namespace plova::cni
