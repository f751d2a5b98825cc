// One JSON object per record.
#pragma once

#include <memory>

#include "lib/slog/handler.h"
#include "lib/slog/writer.h"

namespace plova::slog {

// {"time":…,"level":…,"source":{"function","file","line"},"msg":…, attributes…};
// groups are nested objects, durations whole nanoseconds.
std::shared_ptr<Handler> makeJsonHandler(std::shared_ptr<Writer> writer, HandlerOptions options);

}  // namespace plova::slog
