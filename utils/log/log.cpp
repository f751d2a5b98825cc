/*
 * Applies LevelNames to slog's rewriting and exits through std::_Exit, without exit handlers or
 * destructors.
 */
#include "utils/log/log.h"

#include <cstdlib>

#include "lib/slog/rewrite.h"

namespace plova::log {

slog::ReplaceAttrFunc levelNamesRewrite() { return slog::rewriteLevelNames(LevelNames); }

void exitNow(int status) { std::_Exit(status); }

}  // namespace plova::log
