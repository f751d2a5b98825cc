/*
 * Parses RFC 3339 text into a time in whole seconds UTC, formats it back, and maps both to JSON
 * with null as the zero time. The parser moves one position through the text with digits() and
 * literal(), checks the form first and the ranges after, and then subtracts the zone offset.
 */
#include "lib/meta/time.h"

#include <cctype>

namespace plova::meta {

namespace {

using namespace std::chrono;

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, int width, int& out) {
  // On failure `pos` stays put, but `out` may already hold part of the number.
  if (pos + width > s.size()) return false;
  out = 0;
  for (int i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

// Steps forward only on a match, so a caller can try another character at the same place.
bool literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Result<Time> Time::parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return failf("invalid time \"{}\": {}", text, why);
  };
  std::size_t p = 0;
  int y, mo, d, h, mi, s;
  if (!digits(text, p, 4, y) || !literal(text, p, '-') || !digits(text, p, 2, mo) ||
      !literal(text, p, '-') || !digits(text, p, 2, d) || !literal(text, p, 'T') ||
      !digits(text, p, 2, h) || !literal(text, p, ':') || !digits(text, p, 2, mi) ||
      !literal(text, p, ':') || !digits(text, p, 2, s)) {
    return bad("not in RFC 3339 form");
  }
  // Digits of a fraction are checked but dropped: 12:00:00.999Z gives the same time as 12:00:00Z.
  if (p < text.size() && text[p] == '.') {
    std::size_t start = ++p;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) ++p;
    if (p == start) return bad("empty fraction of a second");
  }
  int offset = 0;
  // The call has already stepped past the Z, and the offset stays 0.
  if (literal(text, p, 'Z')) {
  } else if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    int sign = text[p++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(text, p, 2, oh) || !literal(text, p, ':') || !digits(text, p, 2, om)) {
      return bad("bad time zone offset");
    }
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    // For +02:00 this is 7200; subtracting it below turns 14:00:00+02:00 into 12:00:00 UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad("missing time zone");
  }
  if (p != text.size()) return bad("extra text after the time");

  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // The date type can hold impossible dates, so this check is what refuses 2023-02-29.
  if (!date.ok()) return bad("date out of range");
  // Second 60 is refused, so a leap second cannot be read.
  if (h > 23 || mi > 59 || s > 59) return bad("time of day out of range");
  Seconds t = sys_days(date) + hours(h) + minutes(mi) + seconds(s) - seconds(offset);
  return Time(t);
}

std::string Time::rfc3339() const {
  // Rounds down, not toward zero, so times before 1970 work: -1 second is day -1 plus 86399
  // seconds, 1969-12-31T23:59:59Z.
  auto days = floor<std::chrono::days>(t_);
  year_month_day date(days);
  hh_mm_ss<seconds> tod(t_ - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

Json toJson(const Time& t) {
  if (t.isZero()) return nullptr;
  return t.rfc3339();
}

Status fromJson(const Json& value, Time& out) {
  if (value.is_null()) {
    out = Time();
    return {};
  }
  if (!value.is_string()) return fail(wrongType("string", value));
  // A parse error returns before the assignment, so `out` keeps its value.
  out = PLOVA_TRY(Time::parse(value.get_ref<const std::string&>()));
  return {};
}

}  // namespace plova::meta
