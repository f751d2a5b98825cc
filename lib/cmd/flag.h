// Command-line options: one typed value with its names, default and help.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace plova::cmd {

enum class FlagType { kString, kBool, kInt, kStringSlice };

class Flag {
 public:
  using Value = std::variant<std::string, bool, std::int64_t, std::vector<std::string>>;

  Flag(std::string name, char shorthand, Value default_value, std::string usage);

  const std::string& name() const { return name_; }
  // The one-letter short name, or '\0' when the flag has none.
  char shorthand() const { return shorthand_; }
  FlagType type() const;
  // "string", "bool", "int" or "strings", as shown in help listings.
  std::string_view typeName() const;
  const std::string& usage() const { return usage_; }
  // The default and the current value in text form ("true", "42", "[a,b]").
  const std::string& defValue() const { return def_text_; }
  std::string value() const;
  // True once the value was set from the command line (or by set()).
  bool changed() const { return changed_; }
  bool hidden() const { return hidden_; }
  void setHidden(bool hidden = true) { hidden_ = hidden; }
  bool required() const { return required_; }
  void setRequired(bool required = true) { required_ = required; }
  // True when the flag may stand alone on the command line (booleans).
  bool takesNoValue() const { return type() == FlagType::kBool; }
  // True when the current value equals the type's zero value.
  bool isZeroDefault() const;

  // Parses `text` by the flag's type, stores it and marks the flag changed.
  // A string slice replaces its default on the first call and appends after.
  [[nodiscard]] Status set(std::string_view text);
  // Restores the default and clears the changed mark.
  void reset();

  const std::string& asString() const { return std::get<std::string>(value_); }
  bool asBool() const { return std::get<bool>(value_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(value_); }
  const std::vector<std::string>& asStrings() const {
    return std::get<std::vector<std::string>>(value_);
  }

 private:
  std::string name_;
  char shorthand_;
  Value default_;
  Value value_;
  std::string def_text_;
  std::string usage_;
  bool changed_ = false;
  bool hidden_ = false;
  bool required_ = false;
};

// The flags one command defines at one level (its local or its persistent
// ones). Flags are owned here; the pointers handed out stay valid.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // `shorthand` is empty or one letter. A duplicate name or short name in
  // the same set is a programming error and aborts.
  Flag* addString(std::string_view name, std::string_view shorthand, std::string_view def,
                  std::string_view usage);
  Flag* addBool(std::string_view name, std::string_view shorthand, bool def,
                std::string_view usage);
  Flag* addInt(std::string_view name, std::string_view shorthand, std::int64_t def,
               std::string_view usage);
  Flag* addStringSlice(std::string_view name, std::string_view shorthand,
                       std::vector<std::string> def, std::string_view usage);

  Flag* lookup(std::string_view name) const;
  Flag* lookupShorthand(char c) const;

  // The flags, sorted by name when sorting is on (the default), else in the
  // order they were added.
  std::vector<Flag*> flags() const;
  void setSortFlags(bool sort) { sort_ = sort; }
  bool sortFlags() const { return sort_; }
  bool empty() const { return flags_.empty(); }

 private:
  Flag* add(std::string_view name, std::string_view shorthand, Flag::Value def,
            std::string_view usage);

  std::vector<std::unique_ptr<Flag>> flags_;
  bool sort_ = true;
};

// The help listing of `flags` (hidden ones left out): one line per flag with
// short and long name, value type, usage and a non-zero default, the usage
// texts aligned in one column.
std::string flagUsages(const std::vector<Flag*>& flags);

// Sorts a flag listing by long name.
void sortByName(std::vector<Flag*>& flags);

}  // namespace plova::cmd
