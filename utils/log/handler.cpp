/*
 * Passes each logging call to the handler of the process-wide default logger, looked up anew each
 * time, so a logger obtained early follows later slog::setDefault calls.
 */
#include "utils/log/handler.h"

namespace plova::log {
namespace {

// The returned shared_ptr keeps the handler alive through the call, even if the default is
// replaced meanwhile.
std::shared_ptr<slog::Handler> current() { return slog::defaultLogger()->handler(); }

class DeferredHandler final : public slog::Handler {
 public:
  bool enabled(slog::Level level) const override { return current()->enabled(level); }
  Status handle(const slog::Record& record) override { return current()->handle(record); }
  std::shared_ptr<slog::Handler> withAttrs(slog::Attrs attrs) const override {
    return current()->withAttrs(std::move(attrs));
  }
  std::shared_ptr<slog::Handler> withGroup(std::string name) const override {
    return current()->withGroup(std::move(name));
  }
};

}  // namespace

std::shared_ptr<slog::Handler> deferredHandler() { return std::make_shared<DeferredHandler>(); }

const std::shared_ptr<slog::Logger>& DeferredLogger() {
  static const std::shared_ptr<slog::Logger> logger =
      std::make_shared<slog::Logger>(deferredHandler());
  return logger;
}

}  // namespace plova::log
