/*
 * Turns log values into text for the handlers by appending to a string the caller owns. Quoting
 * and JSON strings share decodeRune, which walks the input one code point at a time and steps over
 * bad bytes singly. The time writers share localTime, which splits a time into calendar fields and
 * nanoseconds. appendJsonValue picks an encoding by the value's kind and calls itself for maps,
 * groups and tinted values.
 */
#include "lib/slog/format.h"

#include <cmath>
#include <ctime>

#include <fmt/core.h>

namespace plova::slog {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 when the
// bytes are not valid UTF-8, and the number of bytes taken.
std::pair<int, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  int cp = 0;
  // The smallest code point that needs this length. It serves to reject overlong forms: C0 80
  // decodes to 0, which is below 0x80.
  int min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A failure reports one byte taken, even inside a longer sequence. Callers thus always advance
  // and try again at the very next byte.
  if (i + n > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits. For C2 B5, 0x02 shifted by six and joined with 0x35
    // gives 0xB5, the micro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogate halves and values above the Unicode maximum are not valid UTF-8 even when the bit
  // pattern fits.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

bool isSpace(int r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Works by exclusion: a code point outside these ranges counts as printable. The ordinary space
// passes too, so needsQuoting has to test isSpace as well.
bool isPrintable(int r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

void appendUtf8(std::string& out, std::string_view s, std::size_t i, std::size_t n) {
  out.append(s.substr(i, n));
}

struct Broken {
  std::tm tm{};
  long nanos = 0;
};

Broken localTime(Time t) {
  // Rounding down rather than toward zero keeps nanos non-negative for times before the epoch:
  // -0.5 s becomes second -1 plus 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  Broken b;
  b.nanos = static_cast<long>((t - secs).count());
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  localtime_r(&tt, &b.tm);
  return b;
}

void appendZone(std::string& out, const std::tm& tm) {
  // Seconds east of UTC. The sign is taken off before dividing, so -19800 gives 5 hours and 330 %
  // 60 = 30 minutes, written "-05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

void appendDateTime(std::string& out, const std::tm& tm) {
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Pads with zeros to the full width before trimming, so leading zeros keep their place: 5 in three
// digits gives "005", and 500 gives "5". Zero gives an empty string, on which callers leave out
// the point.
std::string trimmedFraction(std::uint64_t frac, int digits) {
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return f;
}

}  // namespace

std::string durationText(Duration d) {
  const std::int64_t v = d.count();
  if (v == 0) return "0s";
  std::string out = v < 0 ? "-" : "";
  // Negating in unsigned arithmetic also works for the most negative count, whose magnitude does
  // not fit in a signed 64-bit integer.
  const std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  auto withFraction = [&](std::uint64_t whole, std::uint64_t frac, int digits) {
    out += fmt::format("{}", whole);
    std::string f = trimmedFraction(frac, digits);
    if (!f.empty()) out += "." + f;
  };
  if (u < 1000) return out + fmt::format("{}ns", u);
  if (u < 1000'000) {
    // 1500 ns splits into 1 and 500, and the trimmed fraction makes it "1.5µs".
    withFraction(u / 1000, u % 1000, 3);
    return out + "µs";
  }
  if (u < 1000'000'000) {
    withFraction(u / 1000'000, u % 1000'000, 6);
    return out + "ms";
  }
  std::uint64_t secs = u / 1000'000'000;
  const std::uint64_t frac = u % 1000'000'000;
  const std::uint64_t hours = secs / 3600;
  const std::uint64_t minutes = (secs / 60) % 60;
  secs %= 60;
  if (hours > 0) out += fmt::format("{}h", hours);
  // Once hours are written, minutes follow even when zero, so 7200 s reads "2h0m0s" and not
  // "2h0s".
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  withFraction(secs, frac, 9);
  return out + "s";
}

void appendTimeMillis(std::string& out, Time t) {
  const Broken b = localTime(t);
  appendDateTime(out, b.tm);
  // Cuts off instead of rounding: 999999999 ns stays ".999", so no carry into the seconds can
  // arise.
  out += fmt::format(".{:03}", b.nanos / 1000'000);
  appendZone(out, b.tm);
}

void appendTimeNano(std::string& out, Time t) {
  const Broken b = localTime(t);
  appendDateTime(out, b.tm);
  std::string f = trimmedFraction(static_cast<std::uint64_t>(b.nanos), 9);
  if (!f.empty()) out += "." + f;
  appendZone(out, b.tm);
}

void appendTimeConsole(std::string& out, Time t) {
  const Broken b = localTime(t);
  out += fmt::format("{:02}-{:02}|{:02}:{:02}:{:02}.{:03}", b.tm.tm_mon + 1, b.tm.tm_mday,
                     b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec, b.nanos / 1000'000);
}

void appendTimePlain(std::string& out, Time t) {
  const Broken b = localTime(t);
  out += fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                     b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    // A backslash alone does not force quotes, though appendQuoted doubles it once something else
    // does. A genuine U+FFFD is quoted just like invalid bytes.
    if (r < 0 || r == 0xFFFD || r == '=' || r == '"' || isSpace(r) || !isPrintable(r)) return true;
    i += n;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view s, EscapeChar esc) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      // decodeRune took a single byte here, so its exact value is kept in the output, unlike in
      // JSON strings.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == 0x1B && esc == EscapeChar::kKeepRaw) {
      // Only ESC gets this exemption; other control characters are still escaped in kKeepRaw mode.
      out += '\x1b';
    } else if (r >= 0x20 && r != 0x7F && (r < 0x80 || isPrintable(r))) {
      appendUtf8(out, s, i, n);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += n;
  }
  out += '"';
}

void appendText(std::string& out, std::string_view s, EscapeChar esc) {
  if (needsQuoting(s)) {
    appendQuoted(out, s, esc);
  } else {
    out += s;
  }
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      out += "\\ufffd";
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r < 0x20) {
      switch (r) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\u{:04x}", r);
      }
    } else {
      // JSON requires escapes only for the quote, the backslash and characters below 0x20, so DEL
      // and non-printable characters pass through unchanged.
      appendUtf8(out, s, i, n);
    }
    i += n;
  }
  out += '"';
}

void appendJsonValue(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kEmpty: out += "null"; return;
    case K::kString: appendJsonString(out, *v.get<std::string>()); return;
    case K::kInt: out += fmt::format("{}", *v.get<std::int64_t>()); return;
    case K::kUint: out += fmt::format("{}", *v.get<std::uint64_t>()); return;
    case K::kDouble: {
      const double d = *v.get<double>();
      // JSON has no notation for NaN or infinity, so those are written as strings.
      if (std::isfinite(d)) {
        out += fmt::format("{}", d);
      } else {
        appendJsonString(out, valueText(v));
      }
      return;
    }
    case K::kBool: out += *v.get<bool>() ? "true" : "false"; return;
    // A duration is a bare integer count of nanoseconds here: 1500 ms becomes 1500000000.
    case K::kDuration: out += fmt::format("{}", v.get<Duration>()->count()); return;
    case K::kTime: {
      std::string t;
      appendTimeNano(t, *v.get<Time>());
      appendJsonString(out, t);
      return;
    }
    case K::kLevel: appendJsonString(out, levelString(*v.get<Level>())); return;
    case K::kError: appendJsonString(out, v.error()->message()); return;
    case K::kSignal: out += fmt::format("{}", v.get<Signal>()->number); return;
    case K::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [key, val] : *v.map()) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        appendJsonValue(out, val);
      }
      out += '}';
      return;
    }
    case K::kGroup: {
      out += '{';
      bool first = true;
      // Members keep their stored order, and repeated keys are not merged.
      for (const Attr& a : *v.groupAttrs()) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, a.key);
        out += ':';
        appendJsonValue(out, a.value);
      }
      out += '}';
      return;
    }
    case K::kAny: {
      const auto& any = **v.get<std::shared_ptr<const AnyValue>>();
      if (any.json.empty()) {
        appendJsonString(out, any.text);
      } else {
        // Copied in without escaping or checking, so whoever builds the AnyValue must supply valid
        // JSON; otherwise the whole line is broken.
        out += any.json;
      }
      return;
    }
    case K::kSource: {
      const Source& s = *v.get<Source>();
      out += "{\"function\":";
      appendJsonString(out, s.function);
      out += ",\"file\":";
      appendJsonString(out, s.file);
      // In a fmt string a doubled brace stands for one literal brace, so this writes the number
      // and then closes the object.
      out += fmt::format(",\"line\":{}}}", s.line);
      return;
    }
    // Colour has no place in JSON, so only the wrapped value is encoded.
    case K::kTinted: appendJsonValue(out, v.tint()->value); return;
  }
}

}  // namespace plova::slog
