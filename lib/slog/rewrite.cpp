/*
 * Supplies attribute rewriters that change how levels and errors appear. Both find the level
 * through topLevel, so an attribute with the level key inside a group is left alone.
 */
#include "lib/slog/rewrite.h"

#include <vector>

namespace plova::slog {
namespace {

constexpr Level kTraceLevel{-8};
constexpr Level kFatalLevel{12};
constexpr int kBrightRed = 9;
constexpr int kBrightMagenta = 13;

const Level* topLevel(const std::vector<std::string>& groups, const Attr& a) {
  if (!groups.empty() || a.key != kLevelKey) return nullptr;
  return a.value.get<Level>();
}

}  // namespace

ReplaceAttrFunc rewriteLevelNames(std::span<const LevelName> names) {
  // The entries are copied, but each name is a string_view whose characters must outlive the
  // returned function.
  return [table = std::vector<LevelName>(names.begin(), names.end())](
             const std::vector<std::string>& groups, Attr a) {
    if (const Level* l = topLevel(groups, a)) a.value = levelDisplayName(*l, table);
    return a;
  };
}

ReplaceAttrFunc rewriteConsole() {
  return [](const std::vector<std::string>& groups, Attr a) {
    if (const Level* l = topLevel(groups, a)) {
      // Levels of -8 and below all become "TRC" and those of 12 and above "FTL", without an
      // offset; those between pass unchanged.
      if (*l <= kTraceLevel) {
        a.value = Value::tinted("TRC", kBrightMagenta);
      } else if (*l >= kFatalLevel) {
        a.value = Value::tinted("FTL", kBrightRed);
      }
      return a;
    }
    // Unlike the level, errors are tinted at every group depth.
    if (a.value.kind() == Value::Kind::kError) a.value = Value::tinted(std::move(a.value), kBrightRed);
    return a;
  };
}

}  // namespace plova::slog
