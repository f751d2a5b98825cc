/*
 * Decodes list answers in a single pass over the bytes, filling the typed structs without a JSON
 * tree in between. A Scanner holds the read position and knows JSON's tokens; a Decoder on top of
 * it matches keys to fields and descends from list to item to metadata and spec through callbacks
 * that each read one value. A failure travels up through these callbacks and ends as an empty
 * optional without a reason. decodeLeaseList and decodeRangeList then take the tree, so giving up
 * costs only time, whereas an accepted body must give what the tree would.
 */
#include "cmd/plova-ipam/list_scan.h"

#include <cstdint>
#include <cstring>

namespace plova::ipam {
namespace {

using meta::Json;

// Nesting beyond this is left to the full decoder.
constexpr int kMaxDepth = 256;

// Every member returns false to give up; the position is then meaningless.
class Scanner {
 public:
  // Only views the body, which has to outlive the scanner. The end is kept as a pointer, so no
  // closing NUL is needed.
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool atEnd() {
    ws();
    return p_ == end_;
  }
  // False means only that c is not next. Blanks are passed but nothing else, so the position stays
  // good and the caller can try something else, as object() does when it looks for '}' before the
  // first key.
  bool consume(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return p_ < end_ && *p_ == c;
  }
  // Compares four bytes without looking at what follows. For "nullx" it returns true, and the 'x'
  // then fails the caller's search for a comma or closing bracket.
  bool null() {
    ws();
    if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    return false;
  }
  bool boolean(bool& out) {
    ws();
    if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
      p_ += 4;
      out = true;
      return true;
    }
    if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
      p_ += 5;
      out = false;
      return true;
    }
    return false;
  }

  // A string; `out` is replaced.
  bool string(std::string& out) {
    ws();
    if (p_ >= end_ || *p_ != '"') return false;
    ++p_;
    // Plain ASCII is copied in one go at the closing quote. The first backslash, control byte or
    // non-ASCII byte ends the loop, and stringTail goes on from there, appending to the part
    // already read.
    const char* start = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.assign(start, p_);
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    out.assign(start, p_);
    return stringTail(out);
  }

  // An object key, viewed in place when it has nothing to unescape.
  bool key(std::string_view& out) {
    ws();
    if (p_ >= end_ || *p_ != '"') return false;
    ++p_;
    const char* start = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        // The view points into the body here, but into key_ further down, where the next key with
        // an escape overwrites it. Callbacks therefore compare or copy the key before they read
        // the value, which may hold keys of its own.
        out = std::string_view(start, p_ - start);
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    key_.assign(start, p_);
    if (!stringTail(key_)) return false;
    out = key_;
    return true;
  }

  // An integer without fraction or exponent that fits in 64 bits signed;
  // `negative` tells how the full decoder would type it.
  bool integer(std::int64_t& out, bool* negative = nullptr) {
    ws();
    const bool neg = p_ < end_ && *p_ == '-';
    if (neg) ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    // A zero stands alone: for "01" the check after this block finds the 1 and gives up, while
    // "-0" gives 0.
    if (*p_ == '0') {
      ++p_;
      out = 0;
    } else {
      std::int64_t v = 0;
      int n = 0;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        // Eighteen digits reach at most 999999999999999999, so neither the multiplication nor the
        // negation can overflow. Nineteen digits give up even where they would fit, as
        // 9223372036854775807 would.
        if (++n > 18) return false;
        v = v * 10 + (*p_++ - '0');
      }
      out = neg ? -v : v;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) {
      return false;
    }
    if (negative != nullptr) *negative = neg;
    return true;
  }

  // Calls on(key) for each member; on reads the value.
  template <class F>
  bool object(F&& on) {
    if (!consume('{')) return false;
    if (consume('}')) return true;
    // A comma has to be followed by another key, so {"a":1,} gives up at the '}'. The callback has
    // to consume exactly one value, or the search for the next comma starts in the wrong place.
    do {
      std::string_view k;
      if (!key(k) || !consume(':') || !on(k)) return false;
    } while (consume(','));
    return consume('}');
  }

  // Calls on(index) for each element; on reads the value.
  template <class F>
  bool array(F&& on) {
    if (!consume('[')) return false;
    if (consume(']')) return true;
    std::size_t i = 0;
    // As with objects, a trailing comma fails: in [1,] the callback meets ']' where a value should
    // be.
    do {
      if (!on(i++)) return false;
    } while (consume(','));
    return consume(']');
  }

  // Any value, checked and dropped.
  bool skip(int depth = 0) {
    // Bounds the recursion, and with it the stack, on deeply nested input. The depth counts from
    // the skipped value, not from the start of the body.
    if (depth > kMaxDepth) return false;
    ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return object([&](std::string_view) { return skip(depth + 1); });
      case '[':
        return array([&](std::size_t) { return skip(depth + 1); });
      case '"':
        // Read in full rather than passed over, so that a bad escape or malformed UTF-8 gives up
        // even in a field that is ignored.
        return string(scratch_);
      case 't':
      case 'f': {
        bool b;
        return boolean(b);
      }
      case 'n':
        return null();
      // Only integers pass: an unknown field holding 1.5 or 1e5 sends the whole body to the full
      // decoder.
      default: {
        std::int64_t n;
        return integer(n);
      }
    }
  }

  // Any value, as the full decoder would build it.
  bool value(Json& out, int depth = 0) {
    if (depth > kMaxDepth) return false;
    ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        out = Json::object();
        return object([&](std::string_view k) { return value(out[std::string(k)], depth + 1); });
      case '[':
        out = Json::array();
        return array([&](std::size_t) {
          out.push_back(Json());
          return value(out.back(), depth + 1);
        });
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
      case 'f': {
        bool b;
        if (!boolean(b)) return false;
        out = b;
        return true;
      }
      case 'n':
        if (!null()) return false;
        out = nullptr;
        return true;
      default: {
        std::int64_t n;
        bool negative;
        if (!integer(n, &negative)) return false;
        if (negative) {
          out = n;
        } else {
          out = static_cast<std::uint64_t>(n);
        }
        return true;
      }
    }
  }

 private:
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Four hex digits, the highest first: "20ac" gives 0x20AC. The position moves only once all four
  // have proved good.
  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }
  // Writes a code point in one to four bytes, with six bits in each byte after the first: 0x20AC
  // becomes E2 82 AC. Surrogates have to be joined or refused beforehand, as stringTail does; here
  // they would come out as three bytes that utf8() itself refuses.
  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  static bool cont(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return c >= lo && c <= hi;
  }
  // One well-formed UTF-8 sequence (RFC 3629) copied to out.
  bool utf8(std::string& out) {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const std::ptrdiff_t left = end_ - p_;
    int n;
    // The caller has checked that one byte is left, so u[0] may be read; each branch tests left
    // before it looks at the bytes after it.
    const unsigned char c = u[0];
    // C0 and C1 could only begin an overlong form of an ASCII character, and 80 to BF only
    // continue a sequence, so they end in the refusal below.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      if (left < 2 || !cont(u[1])) return false;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      // Two lead bytes narrow the second byte's range: below A0 after E0 the form would be
      // overlong, and above 9F after ED it would encode a surrogate. ED A0 80 is refused for that
      // reason.
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      if (left < 3 || !cont(u[1], lo, hi) || !cont(u[2])) return false;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      // Below 90 after F0 the form would be overlong, and above 8F after F4 it would lie past
      // U+10FFFF.
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      if (left < 4 || !cont(u[1], lo, hi) || !cont(u[2]) || !cont(u[3])) return false;
    } else {
      return false;
    }
    out.append(p_, n);
    p_ += n;
    return true;
  }
  // The rest of a string from the first byte that needs care.
  bool stringTail(std::string& out) {
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // JSON allows no raw control characters in a string, so a line break inside one gives up.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      // A backslash as the body's last byte has nothing left to escape.
      if (++p_ >= end_) return false;
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          // A low surrogate with no high one before it stands for no character.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    // The body ended before the closing quote.
    return false;
  }

  const char* p_;
  const char* end_;
  // Backs the view that key() returns for a key with escapes. scratch_ only takes skipped strings,
  // whose text is not used.
  std::string key_;
  std::string scratch_;
};

// Known keys of one object, each to be met at most once (a repeated key is
// left to the full decoder).
class Seen {
 public:
  // Takes bits 0 to 31; a larger one would shift past the mask's width. Callers ask before they
  // read the value, so a second "ip" in one spec stops before it can overwrite the first.
  bool first(int bit) {
    const std::uint32_t m = std::uint32_t{1} << bit;
    if (bits_ & m) return false;
    bits_ |= m;
    return true;
  }

 private:
  std::uint32_t bits_ = 0;
};

// A string field: null leaves it alone.
bool str(Scanner& s, std::string& out) { return s.null() || s.string(out); }

// Null sets the zero time here, where str would keep the old value. The text goes through the
// caller's scratch buffer, which is reused from one timestamp to the next.
bool time(Scanner& s, std::string& scratch, meta::Time& out) {
  if (s.null()) {
    out = meta::Time();
    return true;
  }
  if (!s.string(scratch)) return false;
  auto t = meta::Time::parse(scratch);
  if (!t) return false;
  out = *t;
  return true;
}

bool optTime(Scanner& s, std::string& scratch, std::optional<meta::Time>& out) {
  if (s.null()) {
    out.reset();
    return true;
  }
  // Read into a local first, so that out is set only once the time has parsed. Null is dealt with
  // above because time() would turn it into a zero time, where this field needs an empty optional.
  meta::Time t;
  if (!time(s, scratch, t)) return false;
  out = t;
  return true;
}

bool optInt(Scanner& s, std::optional<std::int64_t>& out) {
  if (s.null()) {
    out.reset();
    return true;
  }
  std::int64_t n;
  if (!s.integer(n)) return false;
  out = n;
  return true;
}

bool optBool(Scanner& s, std::optional<bool>& out) {
  if (s.null()) {
    out.reset();
    return true;
  }
  bool b;
  if (!s.boolean(b)) return false;
  out = b;
  return true;
}

// Null keeps the map as it is; otherwise the whole map is replaced, and only after it has been
// read to its end.
bool stringMap(Scanner& s, std::map<std::string, std::string>& out) {
  if (s.null()) return true;
  std::map<std::string, std::string> result;
  if (!s.object([&](std::string_view k) {
        std::string& v = result[std::string(k)];
        // A repeated key finds its earlier entry here, and a null would leave that entry's text
        // standing: {"a":"1","a":null} has to end as an empty string.
        v.clear();
        return s.null() || s.string(v);
      })) {
    return false;
  }
  out = std::move(result);
  return true;
}

bool stringList(Scanner& s, std::vector<std::string>& out) {
  if (s.null()) return true;
  std::vector<std::string> result;
  if (!s.array([&](std::size_t) {
        // The entry is added before its value is read, so a null leaves an empty string in its
        // place: ["a",null,"b"] gives three entries.
        result.emplace_back();
        return s.null() || s.string(result.back());
      })) {
    return false;
  }
  out = std::move(result);
  return true;
}

// A list of objects: null leaves it alone, a null entry is the zero value.
template <class T, class F>
bool objectList(Scanner& s, std::vector<T>& out, F&& decode) {
  if (s.null()) return true;
  std::vector<T> result;
  if (!s.array([&](std::size_t) {
        result.emplace_back();
        return s.null() || decode(result.back());
      })) {
    return false;
  }
  out = std::move(result);
  return true;
}

// Gives two answers: false gives up, while known tells whether the key was one of these two and
// its value has been read. For another key the value is still unread, and the caller has to go on
// matching. Bits 30 and 31 stay clear of the callers' own numbers, which start at 0.
bool typeMetaKey(Scanner& s, Seen& seen, std::string_view k, meta::TypeMeta& out, bool& known) {
  known = true;
  if (k == "apiVersion") return seen.first(30) && str(s, out.api_version);
  if (k == "kind") return seen.first(31) && str(s, out.kind);
  known = false;
  return true;
}

class Decoder {
 public:
  explicit Decoder(std::string_view body) : s_(body), body_size_(body.size()) {}

  // Each known key has its own bit and is read at most once; unknown keys are checked, dropped and
  // free to repeat. The bit numbers matter only within one object, since each call starts with a
  // fresh Seen.
  bool ownerReference(meta::OwnerReference& out) {
    Seen seen;
    return s_.object([&](std::string_view k) {
      if (k == "apiVersion") return seen.first(0) && str(s_, out.api_version);
      if (k == "kind") return seen.first(1) && str(s_, out.kind);
      if (k == "name") return seen.first(2) && str(s_, out.name);
      if (k == "uid") return seen.first(3) && str(s_, out.uid);
      if (k == "controller") return seen.first(4) && optBool(s_, out.controller);
      if (k == "blockOwnerDeletion") return seen.first(5) && optBool(s_, out.block_owner_deletion);
      return s_.skip();
    });
  }

  bool managedFields(meta::ManagedFieldsEntry& out) {
    Seen seen;
    return s_.object([&](std::string_view k) {
      if (k == "manager") return seen.first(0) && str(s_, out.manager);
      if (k == "operation") return seen.first(1) && str(s_, out.operation);
      if (k == "apiVersion") return seen.first(2) && str(s_, out.api_version);
      if (k == "time") return seen.first(3) && optTime(s_, scratch_, out.time);
      if (k == "fieldsType") return seen.first(4) && str(s_, out.fields_type);
      if (k == "subresource") return seen.first(5) && str(s_, out.subresource);
      if (k == "fieldsV1") {
        if (!seen.first(6)) return false;
        // Only null or an object passes. The peek() below leaves the '{' for skip() to read, and a
        // list such as [] gives up, so that the full decoder can name the field in its error.
        if (s_.null()) {
          out.fields_v1.reset();
          return true;
        }
        // Checked, not kept (see objectMeta).
        if (!s_.peek('{')) return false;
        return s_.skip();
      }
      return s_.skip();
    });
  }

  bool objectMeta(meta::ObjectMeta& out) {
    // Null leaves a fresh item's metadata at its defaults, the same result as when the key is
    // absent.
    if (s_.null()) return true;
    Seen seen;
    return s_.object([&](std::string_view k) {
      if (k == "name") return seen.first(0) && str(s_, out.name);
      if (k == "generateName") return seen.first(1) && str(s_, out.generate_name);
      if (k == "namespace") return seen.first(2) && str(s_, out.namespace_);
      if (k == "selfLink") return seen.first(3) && str(s_, out.self_link);
      if (k == "uid") return seen.first(4) && str(s_, out.uid);
      if (k == "resourceVersion") return seen.first(5) && str(s_, out.resource_version);
      if (k == "generation") return seen.first(6) && (s_.null() || s_.integer(out.generation));
      if (k == "creationTimestamp") {
        return seen.first(7) && time(s_, scratch_, out.creation_timestamp);
      }
      if (k == "deletionTimestamp") {
        return seen.first(8) && optTime(s_, scratch_, out.deletion_timestamp);
      }
      if (k == "deletionGracePeriodSeconds") {
        return seen.first(9) && optInt(s_, out.deletion_grace_period_seconds);
      }
      if (k == "labels") return seen.first(10) && stringMap(s_, out.labels);
      if (k == "annotations") return seen.first(11) && stringMap(s_, out.annotations);
      if (k == "ownerReferences") {
        return seen.first(12) && objectList(s_, out.owner_references, [&](auto& r) {
                 return ownerReference(r);
               });
      }
      if (k == "finalizers") return seen.first(13) && stringList(s_, out.finalizers);
      if (k == "managedFields") {
        // Checked, never kept: the plugin has no use for them, and their
        // field sets were the largest part of a decoded Lease.
        std::vector<meta::ManagedFieldsEntry> checked;
        return seen.first(14) && objectList(s_, checked, [&](auto& e) {
                 return managedFields(e);
               });
      }
      return s_.skip();
    });
  }

  bool leaseSpec(v1::LeaseSpec& out) {
    if (s_.null()) return true;
    Seen seen;
    return s_.object([&](std::string_view k) {
      if (k == "ip") return seen.first(0) && str(s_, out.ip);
      if (k == "for") return seen.first(1) && str(s_, out.for_);
      if (k == "agent") return seen.first(2) && str(s_, out.agent);
      if (k == "lastAssigned") return seen.first(3) && optTime(s_, scratch_, out.last_assigned);
      return s_.skip();
    });
  }

  bool availableRange(v1::AvailableRange& out) {
    Seen seen;
    return s_.object([&](std::string_view k) {
      if (k == "from") return seen.first(0) && str(s_, out.from);
      if (k == "to") return seen.first(1) && str(s_, out.to);
      return s_.skip();
    });
  }

  bool rangeSpec(v1::RangeSpec& out) {
    if (s_.null()) return true;
    Seen seen;
    return s_.object([&](std::string_view k) {
      if (k == "type") {
        if (!seen.first(0)) return false;
        std::string type;
        // A null leaves the string empty, so a null type is stored as a RangeType made from an
        // empty string.
        if (!str(s_, type)) return false;
        out.type = v1::RangeType(std::move(type));
        return true;
      }
      if (k == "network") return seen.first(1) && str(s_, out.network);
      if (k == "gateway") return seen.first(2) && str(s_, out.gateway);
      if (k == "ranges") {
        if (!seen.first(3)) return false;
        // Null leaves ranges unset, while [] makes it an empty list, so the two can still be told
        // apart afterwards.
        if (s_.null()) return true;
        auto& ranges = out.ranges.emplace();
        return s_.array([&](std::size_t) {
          // An entry is itself optional: a null one stays in the list as an empty optional, so the
          // entries after it keep their index.
          auto& entry = ranges.emplace_back();
          return s_.null() || availableRange(entry.emplace());
        });
      }
      return s_.skip();
    });
  }

  // An item: a Lease or a Range.
  template <class T, class Spec>
  bool item(T& out, Spec&& spec) {
    // One Seen covers the whole item: bits 0 and 1 here, 30 and 31 in typeMetaKey. The spec
    // callback is what lets the same code read a Lease or a Range.
    Seen seen;
    return s_.object([&](std::string_view k) {
      bool known;
      if (!typeMetaKey(s_, seen, k, out.type_meta, known)) return false;
      if (known) return true;
      if (k == "metadata") return seen.first(0) && objectMeta(out.metadata);
      if (k == "spec") return seen.first(1) && spec(out.spec);
      return s_.skip();
    });
  }

  bool listMeta(meta::ListMeta& out) {
    if (s_.null()) return true;
    Seen seen;
    return s_.object([&](std::string_view k) {
      if (k == "selfLink") return seen.first(0) && str(s_, out.self_link);
      if (k == "resourceVersion") return seen.first(1) && str(s_, out.resource_version);
      if (k == "continue") return seen.first(2) && str(s_, out.continue_);
      if (k == "remainingItemCount") return seen.first(3) && optInt(s_, out.remaining_item_count);
      return s_.skip();
    });
  }

  template <class List, class Spec>
  std::optional<List> list(Spec&& spec) {
    List out;
    // Set before the first key is read, so that an absent or null "items" gives an empty list and
    // not an unset one.
    auto& items = out.items.emplace();
    Seen seen;
    const bool ok = s_.object([&](std::string_view k) {
      bool known;
      if (!typeMetaKey(s_, seen, k, out.type_meta, known)) return false;
      if (known) return true;
      if (k == "metadata") return seen.first(0) && listMeta(out.metadata);
      if (k == "items") {
        if (!seen.first(1)) return false;
        if (s_.null()) return true;
        // Room for as many items as the body could hold at the least size
        // the API server writes one in: growing a vector of 10,000 Leases by
        // doubling moved and touched twice their memory, and pages reserved
        // but never written cost no memory.
        items.reserve(body_size_ / kLeastItemBytes);
        return s_.array([&](std::size_t) {
          // The reference stays good while the item is decoded, since the vector can grow again
          // only at the next element.
          auto& it = items.emplace_back();
          return s_.null() || item(it, spec);
        });
      }
      return s_.skip();
    });
    // A complete object with more behind it, as in {"items":[]} {}, is refused too; trailing
    // blanks are allowed.
    if (!ok || !s_.atEnd()) return std::nullopt;
    return out;
  }

 private:
  // Below any object the API server lists (its metadata alone is larger).
  static constexpr std::size_t kLeastItemBytes = 256;

  // The one read position that all the methods share: each goes on where the last one stopped, so
  // values are read in the order of the body.
  Scanner s_;
  std::size_t body_size_;
  // Holds a timestamp's text just until it is parsed; the next timestamp overwrites it.
  std::string scratch_;
};

}  // namespace

// The callback works on the same Decoder that list() is running on, so both move one position. The
// result holds copies and no views, and may outlive the body.
std::optional<v1::LeaseList> scanLeaseList(std::string_view body) {
  Decoder d(body);
  return d.list<v1::LeaseList>([&](v1::LeaseSpec& spec) { return d.leaseSpec(spec); });
}

std::optional<v1::RangeList> scanRangeList(std::string_view body) {
  Decoder d(body);
  return d.list<v1::RangeList>([&](v1::RangeSpec& spec) { return d.rangeSpec(spec); });
}

}  // namespace plova::ipam
