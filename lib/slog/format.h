// Text pieces shared by the handlers: times, durations, quoting, JSON.
#pragma once

#include <string>
#include <string_view>

#include "lib/slog/value.h"

namespace plova::slog {

// "1.5s", "2h0m0s", "250ms", "1.5µs", "0s".
std::string durationText(Duration d);

// Local time as 2006-01-02T15:04:05.000+01:00 ("Z" for a zero offset).
void appendTimeMillis(std::string& out, Time t);
// Local time with up to nine fractional digits, trailing zeros dropped.
void appendTimeNano(std::string& out, Time t);
// Local time as "01-02|15:04:05.000".
void appendTimeConsole(std::string& out, Time t);
// Local time as "2006/01/02 15:04:05".
void appendTimePlain(std::string& out, Time t);

// True when a key or value must be written in double quotes: it is empty or
// holds a blank, "=", a double quote, a control, space or non-printable
// character, or invalid UTF-8.
bool needsQuoting(std::string_view s);

enum class EscapeChar { kEscape, kKeepRaw };

// The text in double quotes with backslash escapes; kKeepRaw leaves the ESC
// character itself unescaped so embedded colour codes survive.
void appendQuoted(std::string& out, std::string_view s, EscapeChar esc = EscapeChar::kEscape);
// Quoted only when needsQuoting says so.
void appendText(std::string& out, std::string_view s, EscapeChar esc = EscapeChar::kEscape);

// A JSON string literal; invalid UTF-8 becomes U+FFFD.
void appendJsonString(std::string& out, std::string_view s);
// The JSON encoding of a value (groups as objects).
void appendJsonValue(std::string& out, const Value& v);

}  // namespace plova::slog
