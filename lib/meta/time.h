// A point in time with whole-second precision, as API objects carry it: RFC
// 3339 text in UTC in JSON, null for the zero time.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/meta/json.h"

namespace plova::meta {

class Time {
 public:
  using Seconds = std::chrono::sys_seconds;

  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;
  // Sub-second parts are dropped (rounded towards the past).
  explicit Time(std::chrono::system_clock::time_point t)
      : t_(std::chrono::floor<std::chrono::seconds>(t)) {}

  static Time now() { return Time(std::chrono::system_clock::now()); }
  static Time fromUnix(std::int64_t seconds) { return Time(Seconds(std::chrono::seconds(seconds))); }

  // RFC 3339 text with an optional fraction (dropped) and a "Z" or numeric
  // offset, converted to UTC.
  [[nodiscard]] static Result<Time> parse(std::string_view text);

  bool isZero() const { return t_ == kZero; }
  Seconds time() const { return t_; }
  std::int64_t unixSeconds() const { return t_.time_since_epoch().count(); }
  // "2024-05-01T12:00:00Z".
  std::string rfc3339() const;

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;

 private:
  explicit Time(Seconds t) : t_(t) {}

  static constexpr Seconds kZero{std::chrono::seconds(-62135596800)};
  Seconds t_ = kZero;
};

// The zero time encodes as null.
Json toJson(const Time& t);
// Null decodes as the zero time; anything but a string or null is an error.
[[nodiscard]] Status fromJson(const Json& value, Time& out);

}  // namespace plova::meta
