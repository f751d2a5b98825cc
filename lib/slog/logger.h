// The Logger front end and the process-wide default logger.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "lib/slog/handler.h"
#include "lib/slog/record.h"

namespace plova::slog {

// A log message and the position of the call that wrote it: built
// implicitly from the message text at the caller, so the default
// source_location argument is the caller's line.
struct Message {
  Message(const char* t, std::source_location w = std::source_location::current())
      : text(t != nullptr ? t : ""), where(w) {}
  Message(std::string_view t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
  Message(const std::string& t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}

  std::string_view text;
  std::source_location where;

  Source source() const { return Source{where.function_name(), where.file_name(), where.line()}; }
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  const std::shared_ptr<Handler>& handler() const { return handler_; }

  // A logger whose records carry these attributes (key/value rule).
  template <class... Args>
  Logger with(Args&&... args) const {
    Attrs attrs;
    appendArgs(attrs, std::forward<Args>(args)...);
    if (attrs.empty()) return *this;
    return Logger(handler_->withAttrs(std::move(attrs)));
  }
  // A logger whose later attributes sit in the named group.
  Logger withGroup(std::string name) const;

  bool enabled(Level level) const { return handler_->enabled(level); }

  // Writes a record unless the level is disabled; write errors are dropped.
  template <class... Args>
  void log(Level level, Message msg, Args&&... args) const {
    if (!enabled(level)) return;
    Record r = makeRecord(level, msg);
    r.add(std::forward<Args>(args)...);
    (void)handler_->handle(r);
  }
  template <class... Args>
  void debug(Message msg, Args&&... args) const {
    log(kLevelDebug, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(Message msg, Args&&... args) const {
    log(kLevelInfo, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(Message msg, Args&&... args) const {
    log(kLevelWarn, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(Message msg, Args&&... args) const {
    log(kLevelError, msg, std::forward<Args>(args)...);
  }

  // A record stamped now with the message's text and position.
  static Record makeRecord(Level level, const Message& msg);

 private:
  std::shared_ptr<Handler> handler_;
};

// The process-wide default logger; initially plain lines on standard error
// (see makeInitialHandler). Reads and replacements are atomic; a null
// replacement is ignored.
std::shared_ptr<Logger> defaultLogger();
void setDefault(std::shared_ptr<Logger> logger);

}  // namespace plova::slog
