// One log record: time, level, message, source position and attributes.
#pragma once

#include <string>
#include <utility>

#include "lib/slog/level.h"
#include "lib/slog/value.h"

namespace plova::slog {

struct Record {
  Time time;  // the epoch means "no time": handlers leave it out
  Level level = kLevelInfo;
  std::string message;
  Source source;  // an empty file means "no position"
  Attrs attrs;

  // Adds arguments as attributes by the key/value rule of appendArgs.
  template <class... Args>
  void add(Args&&... args) {
    attrs.reserve(attrs.size() + sizeof...(Args));
    appendArgs(attrs, std::forward<Args>(args)...);
  }
};

}  // namespace plova::slog
