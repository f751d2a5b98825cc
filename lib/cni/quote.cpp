/*
 * Writes text in double quotes so that it stays on one line and shows what would otherwise be
 * invisible. The text is read one UTF-8 character at a time: bytes that do not decode are written
 * in hex, special and invisible characters as escapes, and the rest is copied unchanged. quoteList
 * applies the same form to each item of a list.
 */
#include "lib/cni/quote.h"

#include <fmt/core.h>

namespace plova::cni {

namespace {

// Decodes one valid UTF-8 sequence at s[i]; false for an invalid byte.
bool decodeRune(std::string_view s, std::size_t i, char32_t& rune, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    rune = c;
    len = 1;
    return true;
  }
  // C0 and C1 are left out because they could only start overlong forms, and bytes from F5 up
  // would lead past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    rune = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    rune = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    rune = c & 0x07;
  } else {
    return false;
  }
  // Has to come before the loop, which reads the following bytes without a bounds check of its
  // own.
  if (i + len > s.size()) return false;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: c3 a9 gives 3 << 6 | 0x29, which is U+00E9.
    rune = (rune << 6) | (b(i + k) & 0x3F);
  }
  // The smallest value that needs this many bytes. The sequence e0 80 af decodes to 0x2F, below
  // 0x800, and is refused as overlong.
  const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  return rune >= min && rune <= 0x10FFFF && !(rune >= 0xD800 && rune <= 0xDFFF);
}

// Characters written as escapes although valid: C1 controls, spaces other
// than the blank, format characters and private use.
bool invisible(char32_t r) {
  // ASCII controls are not listed, because quote handles them before it asks here.
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
         r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF) ||
         r >= 0xF0000;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t r = 0;
    std::size_t len = 0;
    // After a failure `r` and `len` may hold partial values and must not be used. One byte is
    // written and the next is tried afresh, so the cut-off sequence e2 82 becomes \xe2\x82.
    if (!decodeRune(text, i, r, len)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Controls without a short escape of their own, such as 0x01, written \x01.
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (invisible(r)) {
          // Four hex digits reach only up to U+FFFF; characters beyond it take the eight-digit
          // form.
          out += r < 0x10000 ? fmt::format("\\u{:04x}", static_cast<unsigned>(r))
                             : fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Items are separated by a blank, as in ["a" "b"]; an empty list gives [].
std::string quoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += quote(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace plova::cni
