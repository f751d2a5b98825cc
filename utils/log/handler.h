// A handler that forwards to whatever logger is the process-wide default at
// the moment of each call, and the framework's logger built on it.
#pragma once

#include <memory>

#include "lib/slog/handler.h"
#include "lib/slog/logger.h"

namespace plova::log {

// Stateless. withAttrs and withGroup return handlers derived from the
// default's handler of that moment: they no longer follow later changes.
// Never install a logger over it as the default: it would forward to itself.
std::shared_ptr<slog::Handler> deferredHandler();

// The framework's logger over deferredHandler(), made on first use.
const std::shared_ptr<slog::Logger>& DeferredLogger();

}  // namespace plova::log
