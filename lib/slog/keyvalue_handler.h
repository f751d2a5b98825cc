// One line of key=value pairs per record.
#pragma once

#include <memory>

#include "lib/slog/handler.h"
#include "lib/slog/writer.h"

namespace plova::slog {

// time=… level=… source=file:line msg=… key=value…; group keys are prefixed
// with "group."; keys and values are quoted when needsQuoting says so.
std::shared_ptr<Handler> makeKeyValueHandler(std::shared_ptr<Writer> writer,
                                             HandlerOptions options);

}  // namespace plova::slog
