// Coloured console lines: "01-02|15:04:05.000 INF dir/file.cpp:12 message key=value".
#pragma once

#include <memory>

#include "lib/slog/handler.h"
#include "lib/slog/writer.h"

namespace plova::slog {

inline constexpr std::string_view kConsoleTimeLayout = "01-02|15:04:05.000";

// Colours are always on. Time and source are faint; the level is "DBG"
// (bare), "INF" (bright green), "WRN" (bright yellow) or "ERR" (bright red);
// keys are faint; a value tinted by the rewriting (Value::tinted) colours its
// key and value.
std::shared_ptr<Handler> makePrettyHandler(std::shared_ptr<Writer> writer,
                                           HandlerOptions options);

}  // namespace plova::slog
