// The interface between a Logger and the output format.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/slog/level.h"
#include "lib/slog/record.h"

namespace plova::slog {

class Handler {
 public:
  virtual ~Handler() = default;
  // False when records of this level would be dropped.
  virtual bool enabled(Level level) const = 0;
  virtual Status handle(const Record& record) = 0;
  // A handler that adds these attributes to every record.
  virtual std::shared_ptr<Handler> withAttrs(Attrs attrs) const = 0;
  // A handler that puts every later attribute in the named group.
  virtual std::shared_ptr<Handler> withGroup(std::string name) const = 0;
};

// Rewrites an attribute before output; `groups` are the enclosing group
// names. Called for the built-in time, level, source and msg attributes too
// (with no groups), never for groups themselves. An attribute returned with
// an empty key and an empty value is dropped.
using ReplaceAttrFunc = std::function<Attr(const std::vector<std::string>& groups, Attr attr)>;

struct HandlerOptions {
  Level level = kLevelInfo;  // minimum level
  bool add_source = false;
  ReplaceAttrFunc replace_attr;
};

// Keys of the built-in attributes.
inline constexpr std::string_view kTimeKey = "time";
inline constexpr std::string_view kLevelKey = "level";
inline constexpr std::string_view kSourceKey = "source";
inline constexpr std::string_view kMessageKey = "msg";

}  // namespace plova::slog
