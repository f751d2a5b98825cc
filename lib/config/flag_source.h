// What the store needs from command-line options, so it can bind them
// without knowing the command tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plova::config {

enum class FlagType { kString, kBool, kInt, kStringList };

// One option's state in text form. Lists are "[a,b]" or "a,b".
struct FlagValue {
  FlagType type = FlagType::kString;
  bool changed = false;  // given on the command line
  std::string value;
  std::string default_value;
};

class FlagSource {
 public:
  virtual ~FlagSource() = default;
  // The option with this long name, or nothing when there is none.
  virtual std::optional<FlagValue> lookup(std::string_view name) const = 0;
};

}  // namespace plova::config
