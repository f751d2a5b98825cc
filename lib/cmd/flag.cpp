/*
 * Implements typed command-line flags, the set that owns them, and the aligned flag listing shown
 * in help. The type of a flag is the alternative its value holds: set parses text into that
 * alternative, and textOf turns it back into text. The typed add functions of a set all go through
 * add, which treats a bad declaration as a programming error and aborts, whereas bad text given to
 * set comes back as a failed Status. Lookups scan the flags in turn and return null when nothing
 * matches.
 */
#include "lib/cmd/flag.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "lib/cmd/quote.h"

namespace plova::cmd {
namespace {

// Items "a" and "b" give "[a,b]", and an empty list gives "[]". Items are not quoted, so this is
// for display: a single item "a,b" looks the same, and the brackets are not understood by set.
std::string joinSlice(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out + "]";
}

std::string textOf(const Flag::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else {
          // The last branch takes whatever type is left, so a new alternative in Value needs its
          // own branch above.
          return joinSlice(x);
        }
      },
      v);
}

// Only these exact spellings count. Other words, such as "yes" or "tRUE", are errors.
Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return failf("{} is not a boolean", quote(s));
}

Result<std::int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  // from_chars accepts a leading minus but not a plus, so the plus is removed first. The original
  // text is kept for the messages.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return failf("{} is out of range", quote(s));
  // Parsing stops at the first character that does not fit, so "12x" yields 12 with no error code.
  // Comparing the end pointer is what rejects it.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return failf("{} is not an integer", quote(s));
  }
  return v;
}

// Empty text gives no items, but empty parts are kept: "a,,b" gives three items and "a," gives
// two.
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    // Without a further comma the subtraction gives a huge count, which substr cuts down to the
    // rest of the text.
    out.emplace_back(s.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

[[noreturn]] void programmingError(const std::string& what) {
  std::fprintf(stderr, "plova::cmd: %s\n", what.c_str());
  std::abort();
}

}  // namespace

// The current value and the default's text are both built from default_, so it must be initialized
// before them. That order follows the declarations in the class, not this list.
Flag::Flag(std::string name, char shorthand, Value default_value, std::string usage)
    : name_(std::move(name)),
      shorthand_(shorthand),
      default_(std::move(default_value)),
      value_(default_),
      def_text_(textOf(default_)),
      usage_(std::move(usage)) {}

// The enumerators of FlagType must stay in the same order as the alternatives of Value, since the
// index is cast directly.
FlagType Flag::type() const { return static_cast<FlagType>(value_.index()); }

std::string_view Flag::typeName() const {
  switch (type()) {
    case FlagType::kString:
      return "string";
    case FlagType::kBool:
      return "bool";
    case FlagType::kInt:
      return "int";
    case FlagType::kStringSlice:
      return "strings";
  }
  return "";
}

std::string Flag::value() const { return textOf(value_); }

// Looks at the default, not the current value. flagUsages uses it to leave out defaults that say
// nothing, such as 0 or false.
bool Flag::isZeroDefault() const {
  switch (type()) {
    case FlagType::kString:
      return std::get<std::string>(default_).empty();
    case FlagType::kBool:
      return !std::get<bool>(default_);
    case FlagType::kInt:
      return std::get<std::int64_t>(default_) == 0;
    case FlagType::kStringSlice:
      return std::get<std::vector<std::string>>(default_).empty();
  }
  return true;
}

// When parsing fails, PLOVA_TRY returns before the assignment, so the value and the changed mark
// stay as they were.
Status Flag::set(std::string_view text) {
  switch (type()) {
    case FlagType::kString:
      value_ = std::string(text);
      break;
    case FlagType::kBool:
      value_ = PLOVA_TRY(parseBool(text));
      break;
    case FlagType::kInt:
      value_ = PLOVA_TRY(parseInt(text));
      break;
    case FlagType::kStringSlice: {
      std::vector<std::string> items = splitComma(text);
      // The first use replaces the default and later ones append. With a default of "x", setting
      // "a,b" and then "c" gives "[a,b,c]".
      if (changed_) {
        auto& current = std::get<std::vector<std::string>>(value_);
        current.insert(current.end(), items.begin(), items.end());
      } else {
        value_ = std::move(items);
      }
      break;
    }
  }
  changed_ = true;
  return {};
}

void Flag::reset() {
  value_ = default_;
  // Clearing the mark also makes the next set of a list replace the default again instead of
  // appending to it.
  changed_ = false;
}

Flag* FlagSet::add(std::string_view name, std::string_view shorthand, Flag::Value def,
                   std::string_view usage) {
  if (name.empty()) programmingError("flag without a name");
  if (shorthand.size() > 1) {
    programmingError(fmt::format("shorthand {} of flag {} is more than one letter",
                                 quote(shorthand), quote(name)));
  }
  if (lookup(name) != nullptr) programmingError(fmt::format("flag redefined: {}", name));
  char sh = shorthand.empty() ? '\0' : shorthand.front();
  if (sh != '\0' && lookupShorthand(sh) != nullptr) {
    programmingError(fmt::format("shorthand '{}' of flag {} is already used", sh, name));
  }
  // Each flag has its own allocation, so the returned pointer stays valid when the vector grows.
  flags_.push_back(
      std::make_unique<Flag>(std::string(name), sh, std::move(def), std::string(usage)));
  return flags_.back().get();
}

Flag* FlagSet::addString(std::string_view name, std::string_view shorthand, std::string_view def,
                         std::string_view usage) {
  return add(name, shorthand, std::string(def), usage);
}

Flag* FlagSet::addBool(std::string_view name, std::string_view shorthand, bool def,
                       std::string_view usage) {
  return add(name, shorthand, def, usage);
}

Flag* FlagSet::addInt(std::string_view name, std::string_view shorthand, std::int64_t def,
                      std::string_view usage) {
  return add(name, shorthand, def, usage);
}

Flag* FlagSet::addStringSlice(std::string_view name, std::string_view shorthand,
                              std::vector<std::string> def, std::string_view usage) {
  return add(name, shorthand, std::move(def), usage);
}

Flag* FlagSet::lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::lookupShorthand(char c) const {
  // A null character means "no shorthand". Without this check it would match the first flag that
  // has none.
  if (c == '\0') return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand() == c) return f.get();
  }
  return nullptr;
}

std::vector<Flag*> FlagSet::flags() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  // Sorts the returned copy only; the set itself keeps the order in which flags were added.
  if (sort_) sortByName(out);
  return out;
}

void sortByName(std::vector<Flag*>& flags) {
  std::stable_sort(flags.begin(), flags.end(),
                   [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
}

// Works in two passes, because the column of the descriptions depends on the longest left part
// among the flags that are not hidden.
std::string flagUsages(const std::vector<Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    if (f->hidden()) continue;
    std::string left = "  ";
    left += f->shorthand() != '\0' ? fmt::format("-{}, ", f->shorthand()) : "    ";
    left += "--" + f->name();
    // A bool gets no type name, unlike the flags listed with a value, as in "--log-level string".
    if (f->type() != FlagType::kBool) left += fmt::format(" {}", f->typeName());
    std::string right = f->usage();
    if (!f->isZeroDefault()) {
      right += f->type() == FlagType::kString ? fmt::format(" (default {})", quote(f->defValue()))
                                              : fmt::format(" (default {})", f->defValue());
    }
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : rows) {
    // Descriptions start three columns after the longest left part. "  -k, --kubeconfig string"
    // has 25 characters, so they start after 28, and "  -h, --help" with 12 is followed by 16
    // spaces. A line break inside a description is followed by the same indent, which keeps its
    // next line in the column.
    std::string indent(width + 3, ' ');
    out += left + std::string(width - left.size() + 3, ' ');
    for (char c : right) {
      out += c;
      if (c == '\n') out += indent;
    }
    out += '\n';
  }
  return out;
}

}  // namespace plova::cmd
