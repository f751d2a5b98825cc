/*
 * Parses network configurations, reads typed values out of them and encodes JSON for output.
 * parseJson() passes the text through a depth check, UTF-8 repair and normalizeJson() before the
 * library sees it. The getters look a key up with findKey(), treat absent and null alike as an
 * empty value and turn a wrong type into an error that names the key. Exceptions from the
 * library's parse and dump are caught here and returned as errors.
 */
#include "lib/cni/json.h"

#include <fmt/core.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace plova::cni {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `s[i]`, or 0.
std::size_t validSequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // These bound the second byte only. The narrowed ranges refuse overlong forms after E0 and F0,
  // surrogates after ED and values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, since byte() does not check its index.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// Whether `text` nests arrays and objects deeper than kMaxJsonDepth, counting
// brackets outside strings.
bool tooDeep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The bracket that reaches kMaxJsonDepth still passes; the next one is refused.
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test keeps a stray closing bracket from wrapping the unsigned counter.
      // Brackets are not matched by kind, which is left to the parser.
      --depth;
    }
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `s[i]`, or -1.
long escapedUnit(std::string_view s, std::size_t i) {
  // The length test comes first, so i may be the end of the text, as when a high surrogate escape
  // is the last thing in it.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool numberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Valid JSON that the decoder would refuse, made acceptable as the CNI peers
// read it: a surrogate escape without its other half becomes U+FFFD, and a
// number beyond a double becomes the largest double of its sign. Keys the
// plugin ignores may hold any valid JSON.
std::string normalizeJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        const long unit = escapedUnit(text, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const long low = escapedUnit(text, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            out.append(text.substr(i, 12));
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
          }
          continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          out += "\\ufffd";
          i += 6;
          continue;
        }
        if (i + 1 < text.size()) {  // the escaped character is never the closing quote
          out.append(text.substr(i, 2));
          i += 2;
          continue;
        }
      }
      out += c;
      ++i;
    } else if (c == '"') {
      in_string = true;
      out += c;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && numberChar(text[end])) ++end;
      // The copy gives strtod() the terminating zero that a string_view lacks.
      const std::string token(text.substr(i, end - i));
      char* stop = nullptr;
      const double v = std::strtod(token.c_str(), &stop);
      // strtod() gives an infinity on overflow, so 1e999 becomes the largest double. For "1-2" it
      // stops at the minus sign, short of the token's end, and the text is kept as it is.
      if (stop == token.c_str() + token.size() && std::isinf(v)) {
        out += v < 0 ? "-1.7976931348623157e308" : "1.7976931348623157e308";
      } else {
        out += token;  // malformed numbers are the decoder's to report
      }
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The decoder's complaint in our own words: where the input stopped making
// sense, and why.
Error syntaxError(std::string_view text, std::size_t byte) {
  // The decoder counts bytes from 1, so a position past the size means that the input ran out.
  if (byte == 0 || byte > text.size()) return Error("unexpected end of JSON input");
  const auto c = static_cast<unsigned char>(text[byte - 1]);
  std::size_t line = 1;
  // Counts the line feeds before the byte. The line also fits the text as given, because the two
  // rewriting steps neither add nor remove line feeds.
  for (std::size_t k = 0; k + 1 < byte; ++k) line += text[k] == '\n';
  if (c >= 0x20 && c < 0x7F) {
    return Error(fmt::format("invalid character '{}' on line {}", static_cast<char>(c), line));
  }
  return Error(fmt::format("invalid character 0x{:02x} on line {}", c, line));
}

Error typeError(const Json& value, std::string_view key, std::string_view want) {
  return Error(
      fmt::format("cannot decode {} into \"{}\" of type {}", jsonTypeName(value), key, want));
}

}  // namespace

// A byte that starts no valid sequence is replaced on its own and the scan goes on at the next
// one. A surrogate encoded in three bytes thus gives three replacements, and the text can grow to
// three times its size.
std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = validSequence(text, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<Json> parseJson(std::string_view text) {
  if (tooDeep(text)) return failf("nested deeper than {} levels", kMaxJsonDepth);
  const std::string input = normalizeJson(sanitizeUtf8(text));
  try {
    return Json::parse(input);
  } catch (const Json::parse_error& e) {
    // The position refers to the rewritten input, so the character is looked up there and not in
    // `text`.
    return fail(syntaxError(input, e.byte));
  } catch (const Json::exception&) {
    return fail(Error("invalid JSON input"));
  }
}

// The loop does not stop at a match: if keys differ only in case, the last one in the object's
// iteration order wins. The pointer refers into `object` and must not outlive it.
const Json* findKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [k, v] : object.items()) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) found = &v;
  }
  return found;
}

// Absent, null and "" give the same result; a caller that has to tell them apart needs findKey().
Result<std::string> getString(const Json& object, std::string_view key) {
  const Json* v = findKey(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return fail(typeError(*v, key, "string"));
  return v->get<std::string>();
}

Result<std::vector<std::string>> getStringList(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = findKey(object, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return fail(typeError(*v, key, "list of strings"));
  for (const Json& item : *v) {
    if (item.is_null()) {
      // Keeps the list's length and the positions of the other items.
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return fail(typeError(item, fmt::format("{}[]", key), "string"));
    }
  }
  return out;
}

Result<std::map<std::string, bool>> getBoolMap(const Json& object, std::string_view key) {
  std::map<std::string, bool> out;
  const Json* v = findKey(object, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_object()) return fail(typeError(*v, key, "map of booleans"));
  for (const auto& [k, item] : v->items()) {
    if (item.is_null()) {
      out[k] = false;
    } else if (item.is_boolean()) {
      out[k] = item.get<bool>();
    } else {
      // Names the entry as well: entry "a" under key "m" is reported as "m.a".
      return fail(typeError(item, fmt::format("{}.{}", key, k), "bool"));
    }
  }
  return out;
}

// Success may hold a null pointer, for a key that is absent or null, so a caller has to check the
// Result and then the pointer. The pointer refers into `object`.
Result<const Json*> getObject(const Json& object, std::string_view key) {
  const Json* v = findKey(object, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return fail(typeError(*v, key, "object"));
  return v;
}

std::string_view jsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    // The library keeps signed, unsigned and floating-point numbers as separate types; they share
    // one name here.
    default:
      return "number";
  }
}

Result<std::string> encodeJson(const Json& value, int indent) {
  std::string text;
  try {
    // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw. A
    // negative indent gives compact output on one line.
    text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return fail(Error(e.what()));
  }
  // These bytes occur only inside strings, where the escapes mean the same.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace plova::cni
