// The handler of the process's initial default logger.
#pragma once

#include <memory>

#include "lib/slog/handler.h"
#include "lib/slog/writer.h"

namespace plova::slog {

// Plain lines "2006/01/02 15:04:05 LEVEL message key=value…" in local time,
// minimum level info, no source position; levels by their standard names.
std::shared_ptr<Handler> makeInitialHandler(std::shared_ptr<Writer> writer);

}  // namespace plova::slog
