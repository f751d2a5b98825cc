// The attribute rewritings installed with the json, keyvalue and pretty handlers.
#pragma once

#include <span>

#include "lib/slog/handler.h"
#include "lib/slog/level.h"

namespace plova::slog {

// For json and keyvalue: the top-level "level" attribute becomes its name
// from `names` (copied), or its standard name; nothing else changes.
ReplaceAttrFunc rewriteLevelNames(std::span<const LevelName> names);

// For pretty: a top-level "level" at or below -8 becomes "TRC" in bright
// magenta, at or above 12 "FTL" in bright red; any error value elsewhere is
// tinted bright red; nothing else changes.
ReplaceAttrFunc rewriteConsole();

}  // namespace plova::slog
