// The framework's levels and its Trace and Fatal helpers.
#pragma once

#include <array>
#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

#include "lib/slog/handler.h"
#include "lib/slog/level.h"
#include "lib/slog/logger.h"

namespace plova::log {

inline constexpr slog::Level LevelTrace{-8};
inline constexpr slog::Level LevelFatal{12};

// Display names of the framework's own levels, for the json and keyvalue output.
inline constexpr std::array<slog::LevelName, 2> LevelNames{{
    {LevelTrace, "TRACE"},
    {LevelFatal, "FATAL"},
}};

// The json and keyvalue rewriting over LevelNames.
slog::ReplaceAttrFunc levelNamesRewrite();

// Ends the process at once with the status; nothing else runs.
[[noreturn]] void exitNow(int status);

namespace detail {

template <class T>
concept LoggerArg = std::same_as<std::remove_cvref_t<T>, slog::Logger*> ||
                    std::same_as<std::remove_cvref_t<T>, const slog::Logger*> ||
                    std::same_as<std::remove_cvref_t<T>, slog::Logger> ||
                    std::same_as<std::remove_cvref_t<T>, std::shared_ptr<slog::Logger>> ||
                    std::same_as<std::remove_cvref_t<T>, std::shared_ptr<const slog::Logger>>;

template <class T>
concept ExitCodeArg =
    std::integral<std::remove_cvref_t<T>> && !std::same_as<std::remove_cvref_t<T>, bool> &&
    !std::same_as<std::remove_cvref_t<T>, char> && !std::same_as<std::remove_cvref_t<T>, char8_t> &&
    !std::same_as<std::remove_cvref_t<T>, char16_t> && !std::same_as<std::remove_cvref_t<T>, char32_t> &&
    !std::same_as<std::remove_cvref_t<T>, wchar_t>;

inline const slog::Logger* loggerOf(const slog::Logger* l) { return l; }
inline const slog::Logger* loggerOf(const slog::Logger& l) { return &l; }
inline const slog::Logger* loggerOf(const std::shared_ptr<slog::Logger>& l) { return l.get(); }
inline const slog::Logger* loggerOf(const std::shared_ptr<const slog::Logger>& l) { return l.get(); }

template <class... Args>
void emit(const slog::Logger& logger, slog::Level level, const slog::Message& msg, Args&&... args) {
  if (!logger.enabled(level)) return;
  slog::Record r = slog::Logger::makeRecord(level, msg);
  r.add(std::forward<Args>(args)...);
  (void)logger.handler()->handle(r);
}

}  // namespace detail

// Writes a record through the logger given as the first argument (a pointer,
// reference or shared_ptr; null means the default) or else through the
// process-wide default logger. The remaining arguments are key/value pairs.
inline void logWrapped(slog::Level level, slog::Message msg) {
  detail::emit(*slog::defaultLogger(), level, msg);
}

template <class First, class... Rest>
void logWrapped(slog::Level level, slog::Message msg, First&& first, Rest&&... rest) {
  if constexpr (detail::LoggerArg<First>) {
    if (const slog::Logger* l = detail::loggerOf(first)) {
      detail::emit(*l, level, msg, std::forward<Rest>(rest)...);
      return;
    }
    detail::emit(*slog::defaultLogger(), level, msg, std::forward<Rest>(rest)...);
  } else {
    detail::emit(*slog::defaultLogger(), level, msg, std::forward<First>(first),
                 std::forward<Rest>(rest)...);
  }
}

// A record at LevelTrace, with logWrapped's arguments.
template <class... Args>
void Trace(slog::Message msg, Args&&... args) {
  logWrapped(LevelTrace, msg, std::forward<Args>(args)...);
}

// A record at LevelFatal, then the end of the process. An integer first
// argument is the exit status (values below 1 give 1; default 1); then
// logWrapped's arguments.
[[noreturn]] inline void Fatal(slog::Message msg) {
  logWrapped(LevelFatal, msg);
  exitNow(1);
}

template <class First, class... Rest>
[[noreturn]] void Fatal(slog::Message msg, First&& first, Rest&&... rest) {
  if constexpr (detail::ExitCodeArg<First>) {
    const int status = first > 0 ? static_cast<int>(first) : 1;
    logWrapped(LevelFatal, msg, std::forward<Rest>(rest)...);
    exitNow(status);
  } else {
    logWrapped(LevelFatal, msg, std::forward<First>(first), std::forward<Rest>(rest)...);
    exitNow(1);
  }
}

}  // namespace plova::log
