/*
 * Measures, encodes, decodes and prints the metadata types in the protobuf wire format. Encoding
 * runs backwards: marshalBackward writes the highest field first and each nested body through
 * putMessage, so the finished bytes read in ascending field order. Size predicts the length of
 * those same bytes, so the two must change together. Unmarshal goes through a Reader field by
 * field and skips unknown fields, which are not kept. Apart from Time, which is replaced whole, it
 * merges into the object it is given.
 */
#include "lib/meta/meta_pb.h"

#include <fmt/format.h>

#include <cmath>

namespace plova::meta {

namespace {

using protowire::Reader;
using protowire::sizeField;
using protowire::sizeVarint;
using protowire::sizeVarintField;
using protowire::Tag;
using protowire::Writer;

// ---- FieldsV1: the field set as compact JSON text, written back to front.

// The text of a number; `buf` holds it when it is not a constant.
std::string_view numberText(const Json& j, char (&buf)[40]) {
  // Forty bytes hold the longest integer, the 20 characters of -9223372036854775808, and a double
  // in its shortest round-trip form. The result can point into buf, so it must be used before buf
  // is reused or goes out of scope.
  char* end = buf;
  switch (j.type()) {
    case Json::value_t::number_integer:
      end = fmt::format_to(buf, "{}", j.get_ref<const Json::number_integer_t&>());
      break;
    case Json::value_t::number_unsigned:
      end = fmt::format_to(buf, "{}", j.get_ref<const Json::number_unsigned_t&>());
      break;
    default: {
      double d = j.get_ref<const Json::number_float_t&>();
      // JSON has no NaN or infinity; jsonSize counts the four characters of this constant through
      // the same function.
      if (!std::isfinite(d)) return "null";
      end = fmt::format_to(buf, "{}", d);
      // A whole double can format without a point or exponent; 3.0 then becomes "3" and gets ".0"
      // back, so that it parses as a float again and not as an integer.
      if (std::string_view(buf, end).find_first_of(".e") == std::string_view::npos) {
        *end++ = '.';
        *end++ = '0';
      }
    }
  }
  return {buf, static_cast<std::size_t>(end - buf)};
}

// The escape of one byte of a JSON string, empty when it stands as itself.
std::string_view escapeOf(unsigned char c, char (&buf)[8]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      // Bytes from 0x20 up, those of multi-byte UTF-8 included, stand as themselves. Lower ones
      // without a short form take six characters, 0x1f giving a backslash and u001f, which fits
      // the eight-byte buffer.
      if (c >= 0x20) return {};
      char* end = fmt::format_to(buf, "\\u{:04x}", c);
      return {buf, static_cast<std::size_t>(end - buf)};
  }
}

std::size_t jsonStringSize(std::string_view s) {
  // Starts with the two quotes. For the three characters a, quote, b the sum is 2 + 1 + 2 + 1 = 6.
  std::size_t n = 2;
  char buf[8];
  for (char c : s) {
    std::string_view esc = escapeOf(static_cast<unsigned char>(c), buf);
    n += esc.empty() ? 1 : esc.size();
  }
  return n;
}

void writeJsonString(Writer& w, std::string_view s) {
  // The closing quote comes first, since later writes land in front of earlier ones.
  w.putByte('"');
  char buf[8];
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    std::string_view esc = escapeOf(static_cast<unsigned char>(*it), buf);
    if (esc.empty()) {
      w.putByte(static_cast<std::uint8_t>(*it));
    } else {
      // An escape goes in as one block that keeps its own order; put byte by byte from its front
      // it would come out reversed.
      w.putBytes(esc);
    }
  }
  w.putByte('"');
}

// Walks the value the way writeJson does and must give the exact number of bytes written there, so
// a case changed in one must be changed in the other.
std::size_t jsonSize(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return j.get<bool>() ? 4 : 5;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      char buf[40];
      return numberText(j, buf).size();
    }
    case Json::value_t::string:
      return jsonStringSize(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      // Two brackets and a comma between neighbours: [1,2,3] takes 2 + 2 + 3 = 7. The empty test
      // keeps size() - 1 from wrapping around.
      std::size_t n = 2 + (j.empty() ? 0 : j.size() - 1);
      for (const auto& e : j) n += jsonSize(e);
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 2 + (j.empty() ? 0 : j.size() - 1);
      // Each member adds its quoted key, a colon and its value, so {"a":1} takes 2 + 3 + 1 + 1 =
      // 7.
      for (const auto& [k, v] : j.items()) n += jsonStringSize(k) + 1 + jsonSize(v);
      return n;
    }
    default:
      return 4;  // null
  }
}

void writeJson(Writer& w, const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      w.putBytes(j.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      char buf[40];
      w.putBytes(numberText(j, buf));
      return;
    }
    case Json::value_t::string:
      writeJsonString(w, j.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
      w.putByte(']');
      for (auto it = j.rbegin(); it != j.rend(); ++it) {
        // The last element is written first, so a comma goes in ahead of each later turn and ends
        // up between the elements.
        if (it != j.rbegin()) w.putByte(',');
        writeJson(w, *it);
      }
      w.putByte('[');
      return;
    case Json::value_t::object: {
      w.putByte('}');
      // Walks the underlying map, since the key is needed beside the value; it is sorted, so keys
      // come out ascending whatever order they were added in.
      const auto& obj = j.get_ref<const Json::object_t&>();
      for (auto it = obj.rbegin(); it != obj.rend(); ++it) {
        if (it != obj.rbegin()) w.putByte(',');
        // Value, colon, key: the mirror image of the order in the finished text.
        writeJson(w, it->second);
        w.putByte(':');
        writeJsonString(w, it->first);
      }
      w.putByte('{');
      return;
    }
    default:
      w.putBytes("null");
  }
}

// FieldsV1 holds the JSON text as field 1; a null field set has no text.
std::size_t fieldsV1Size(const Json& j) { return j.is_null() ? 0 : sizeField(1, jsonSize(j)); }

void writeFieldsV1(Writer& w, const Json& j) {
  if (j.is_null()) return;
  w.putMessage(1, [&](Writer& in) { writeJson(in, j); });
}

// ---- Decoding helpers.

Status skip(Reader& r, std::size_t key_at) { return r.skipFrom(key_at, skipGenerated); }

// A map<string, string> entry: key 1, value 2.
Status unmarshalEntry(std::map<std::string, std::string>& m, std::string_view data,
                      std::string_view member) {
  // Both strings start empty, so an entry without key or value still yields one: with only key "a"
  // it stores "a" with an empty value.
  Reader r(data, kGeneratedErrors);
  std::string key, value;
  while (!r.done()) {
    // Taken before the tag is read, because skipping an unknown field starts from its key.
    std::size_t at = r.position();
    Tag t = PLOVA_TRY(r.tag());
    if (t.field == 1) {
      key = PLOVA_TRY(r.bytesField(t, member));
    } else if (t.field == 2) {
      value = PLOVA_TRY(r.bytesField(t, member));
    } else {
      PLOVA_CHECK(skip(r, at));
    }
  }
  // A repeated map key overwrites the earlier value.
  m[std::move(key)] = std::move(value);
  return {};
}

Status unmarshalFieldsV1(std::optional<Json>& out, std::string_view data) {
  Reader r(data, kGeneratedErrors);
  Json value;
  // Even an empty body makes the optional set, holding JSON null. That is the counterpart of
  // writeFieldsV1, which writes no body for null.
  if (!out) out.emplace();
  while (!r.done()) {
    std::size_t at = r.position();
    Tag t = PLOVA_TRY(r.fieldTag("FieldsV1"));
    if (t.field == 1) {
      std::string_view raw = PLOVA_TRY(r.bytesField(t, "Raw"));
      // Empty text is not valid JSON, so it is taken as null before parsing; it also replaces the
      // value of an earlier field 1.
      if (raw.empty()) {
        *out = Json();
        continue;
      }
      // With exceptions turned off a syntax error gives a discarded value, which the next line
      // turns into a Status.
      Json parsed = Json::parse(raw, nullptr, false);
      if (parsed.is_discarded()) return failf("proto: FieldsV1: Raw is not valid JSON");
      *out = std::move(parsed);
    } else {
      PLOVA_CHECK(skip(r, at));
    }
  }
  return {};
}

// The three overloads print an unset value as <nil>, which keeps it apart from false, 0 or a zero
// time.
std::string optText(const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "<nil>"; }
std::string optText(const std::optional<std::int64_t>& v) {
  return v ? fmt::format("{}", *v) : "<nil>";
}
std::string optText(const std::optional<Time>& t) { return t ? String(*t) : "<nil>"; }

std::string mapText(const std::map<std::string, std::string>& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += ' ';
    first = false;
    s += k + ":" + v;
  }
  return s + "]";
}

template <class T, class F>
std::string listText(const std::vector<T>& list, F&& text) {
  std::string s = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) s += ' ';
    s += text(list[i]);
  }
  return s + "]";
}

}  // namespace

Result<std::size_t> skipGenerated(std::string_view data) {
  return protowire::skipField(data, kGeneratedErrors);
}

// ---- Time: seconds 1, nanos 2 (always 0: whole seconds).

std::size_t Size(const Time& m) {
  // A zero time has an empty body, which Unmarshal turns back into a default Time. marshalBackward
  // makes the same test.
  if (m.isZero()) return 0;
  return sizeVarintField(1, static_cast<std::uint64_t>(m.unixSeconds())) + sizeVarintField(2, 0);
}

std::size_t marshalBackward(Writer& w, const Time& m) {
  if (m.isZero()) return 0;
  std::size_t before = w.written();
  w.putVarintField(2, 0);
  // A time before 1970 is negative and becomes a large unsigned value: -1 turns into 2^64 - 1, a
  // ten-byte varint. Unmarshal undoes this with the opposite cast.
  w.putVarintField(1, static_cast<std::uint64_t>(m.unixSeconds()));
  return w.written() - before;
}

Status Unmarshal(Time& m, std::string_view data) {
  // An empty body resets m to the default Time, whereas a body with fields but no seconds gives
  // fromUnix(0).
  if (data.empty()) {
    m = Time();
    return {};
  }
  Reader r(data, kGeneratedErrors);
  std::int64_t seconds = 0;
  while (!r.done()) {
    std::size_t at = r.position();
    Tag t = PLOVA_TRY(r.fieldTag("Timestamp"));
    switch (t.field) {
      case 1:
        seconds = static_cast<std::int64_t>(PLOVA_TRY(r.varintField(t, "Seconds")));
        break;
      case 2:  // nanos: below the precision kept
        PLOVA_CHECK(r.varintField(t, "Nanos"));
        break;
      default:
        PLOVA_CHECK(skip(r, at));
    }
  }
  // Assigned only after the whole body has been read, so an error leaves m unchanged. The other
  // types fill their members as they go.
  m = Time::fromUnix(seconds);
  return {};
}

std::string String(const Time& m) {
  using namespace std::chrono;
  auto secs = m.time();
  // floor rounds towards the past, which keeps the time of day non-negative: one second before
  // 1970 is day 1969-12-31 and 23:59:59. Truncation would give day 1970-01-01 and a negative time.
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// ---- TypeMeta: kind 1, apiVersion 2.

std::size_t Size(const TypeMeta& m) {
  return sizeField(1, m.kind.size()) + sizeField(2, m.api_version.size());
}

std::size_t marshalBackward(Writer& w, const TypeMeta& m) {
  std::size_t before = w.written();
  // Field 2 before field 1: the writer fills from the end, so kind ends up in front.
  w.putString(2, m.api_version);
  w.putString(1, m.kind);
  return w.written() - before;
}

Status Unmarshal(TypeMeta& m, std::string_view data) {
  Reader r(data, kGeneratedErrors);
  // Fields may come in any order and more than once, the last one winning; a field missing from
  // the data leaves its member as it was.
  while (!r.done()) {
    std::size_t at = r.position();
    Tag t = PLOVA_TRY(r.fieldTag("TypeMeta"));
    switch (t.field) {
      case 1:
        m.kind = PLOVA_TRY(r.bytesField(t, "Kind"));
        break;
      case 2:
        m.api_version = PLOVA_TRY(r.bytesField(t, "APIVersion"));
        break;
      default:
        PLOVA_CHECK(skip(r, at));
    }
  }
  return {};
}

// The doubled braces print as literal ones, so kind Pod and version v1 give {Pod v1}.
std::string String(const TypeMeta& m) { return fmt::format("{{{} {}}}", m.kind, m.api_version); }

// ---- ListMeta: selfLink 1, resourceVersion 2, continue 3, remainingItemCount 4.

std::size_t Size(const ListMeta& m) {
  std::size_t n = sizeField(1, m.self_link.size()) + sizeField(2, m.resource_version.size()) +
                  sizeField(3, m.continue_.size());
  // Presence decides, not value: a count of 0 is still encoded, and marshalBackward tests the same
  // thing.
  if (m.remaining_item_count) {
    n += sizeVarintField(4, static_cast<std::uint64_t>(*m.remaining_item_count));
  }
  return n;
}

std::size_t marshalBackward(Writer& w, const ListMeta& m) {
  std::size_t before = w.written();
  if (m.remaining_item_count) {
    w.putVarintField(4, static_cast<std::uint64_t>(*m.remaining_item_count));
  }
  w.putString(3, m.continue_);
  w.putString(2, m.resource_version);
  w.putString(1, m.self_link);
  return w.written() - before;
}

Status Unmarshal(ListMeta& m, std::string_view data) {
  Reader r(data, kGeneratedErrors);
  while (!r.done()) {
    std::size_t at = r.position();
    Tag t = PLOVA_TRY(r.fieldTag("ListMeta"));
    switch (t.field) {
      case 1:
        m.self_link = PLOVA_TRY(r.bytesField(t, "SelfLink"));
        break;
      case 2:
        m.resource_version = PLOVA_TRY(r.bytesField(t, "ResourceVersion"));
        break;
      case 3:
        m.continue_ = PLOVA_TRY(r.bytesField(t, "Continue"));
        break;
      case 4:
        m.remaining_item_count =
            static_cast<std::int64_t>(PLOVA_TRY(r.varintField(t, "RemainingItemCount")));
        break;
      default:
        PLOVA_CHECK(skip(r, at));
    }
  }
  return {};
}

std::string String(const ListMeta& m) {
  // Empty strings leave only their separators: resourceVersion 42 alone prints as { 42  <nil>}.
  return fmt::format("{{{} {} {} {}}}", m.self_link, m.resource_version, m.continue_,
                     optText(m.remaining_item_count));
}

// ---- OwnerReference: kind 1, name 3, uid 4, apiVersion 5, controller 6,
// blockOwnerDeletion 7.

std::size_t Size(const OwnerReference& m) {
  std::size_t n = sizeField(1, m.kind.size()) + sizeField(3, m.name.size()) +
                  sizeField(4, m.uid.size()) + sizeField(5, m.api_version.size());
  // Two bytes: field numbers up to 15 fit a one-byte tag, and 0 or 1 fits a one-byte varint.
  if (m.controller) n += 2;
  if (m.block_owner_deletion) n += 2;
  return n;
}

std::size_t marshalBackward(Writer& w, const OwnerReference& m) {
  std::size_t before = w.written();
  // An explicit false is written as 0 and so is decoded as set, not as absent.
  if (m.block_owner_deletion) w.putVarintField(7, *m.block_owner_deletion ? 1 : 0);
  if (m.controller) w.putVarintField(6, *m.controller ? 1 : 0);
  w.putString(5, m.api_version);
  w.putString(4, m.uid);
  w.putString(3, m.name);
  w.putString(1, m.kind);
  return w.written() - before;
}

Status Unmarshal(OwnerReference& m, std::string_view data) {
  Reader r(data, kGeneratedErrors);
  while (!r.done()) {
    std::size_t at = r.position();
    Tag t = PLOVA_TRY(r.fieldTag("OwnerReference"));
    switch (t.field) {
      case 1:
        m.kind = PLOVA_TRY(r.bytesField(t, "Kind"));
        break;
      case 3:
        m.name = PLOVA_TRY(r.bytesField(t, "Name"));
        break;
      case 4:
        m.uid = PLOVA_TRY(r.bytesField(t, "UID"));
        break;
      case 5:
        m.api_version = PLOVA_TRY(r.bytesField(t, "APIVersion"));
        break;
      case 6:
        m.controller = PLOVA_TRY(r.varintField(t, "Controller")) != 0;
        break;
      case 7:
        m.block_owner_deletion = PLOVA_TRY(r.varintField(t, "BlockOwnerDeletion")) != 0;
        break;
      default:
        PLOVA_CHECK(skip(r, at));
    }
  }
  return {};
}

std::string String(const OwnerReference& m) {
  return fmt::format("{{{} {} {} {} {} {}}}", m.api_version, m.kind, m.name, m.uid,
                     optText(m.controller), optText(m.block_owner_deletion));
}

// ---- ManagedFieldsEntry: manager 1, operation 2, apiVersion 3, time 4,
// fieldsType 6, fieldsV1 7, subresource 8.

std::size_t Size(const ManagedFieldsEntry& m) {
  std::size_t n = sizeField(1, m.manager.size()) + sizeField(2, m.operation.size()) +
                  sizeField(3, m.api_version.size()) + sizeField(6, m.fields_type.size()) +
                  sizeField(8, m.subresource.size());
  // For a set but zero time the body size is 0, yet the field itself still counts, so it is
  // decoded as set.
  if (m.time) n += sizeField(4, Size(*m.time));
  if (m.fields_v1) n += sizeField(7, fieldsV1Size(*m.fields_v1));
  return n;
}

std::size_t marshalBackward(Writer& w, const ManagedFieldsEntry& m) {
  std::size_t before = w.written();
  w.putString(8, m.subresource);
  // A set field with JSON null gives an empty message, which decodes to null again; an unset one
  // writes nothing.
  if (m.fields_v1) w.putMessage(7, [&](Writer& in) { writeFieldsV1(in, *m.fields_v1); });
  w.putString(6, m.fields_type);
  if (m.time) w.putMessage(4, [&](Writer& in) { marshalBackward(in, *m.time); });
  w.putString(3, m.api_version);
  w.putString(2, m.operation);
  w.putString(1, m.manager);
  return w.written() - before;
}

Status Unmarshal(ManagedFieldsEntry& m, std::string_view data) {
  Reader r(data, kGeneratedErrors);
  while (!r.done()) {
    std::size_t at = r.position();
    Tag t = PLOVA_TRY(r.fieldTag("ManagedFieldsEntry"));
    switch (t.field) {
      case 1:
        m.manager = PLOVA_TRY(r.bytesField(t, "Manager"));
        break;
      case 2:
        m.operation = PLOVA_TRY(r.bytesField(t, "Operation"));
        break;
      case 3:
        m.api_version = PLOVA_TRY(r.bytesField(t, "APIVersion"));
        break;
      case 4: {
        std::string_view body = PLOVA_TRY(r.bytesField(t, "Time"));
        if (!m.time) m.time.emplace();
        PLOVA_CHECK(Unmarshal(*m.time, body));
        break;
      }
      case 6:
        m.fields_type = PLOVA_TRY(r.bytesField(t, "FieldsType"));
        break;
      case 7: {
        std::string_view body = PLOVA_TRY(r.bytesField(t, "FieldsV1"));
        PLOVA_CHECK(unmarshalFieldsV1(m.fields_v1, body));
        break;
      }
      case 8:
        m.subresource = PLOVA_TRY(r.bytesField(t, "Subresource"));
        break;
      default:
        PLOVA_CHECK(skip(r, at));
    }
  }
  return {};
}

std::string String(const ManagedFieldsEntry& m) {
  std::string fields = "<nil>";
  // Indent -1 keeps the dump on one line, and the replace handler substitutes invalid UTF-8 where
  // the default would throw.
  if (m.fields_v1) fields = m.fields_v1->dump(-1, ' ', false, Json::error_handler_t::replace);
  return fmt::format("{{{} {} {} {} {} {} {}}}", m.manager, m.operation, m.api_version,
                     optText(m.time), m.fields_type, fields, m.subresource);
}

// ---- ObjectMeta: name 1, generateName 2, namespace 3, selfLink 4, uid 5,
// resourceVersion 6, generation 7, creationTimestamp 8, deletionTimestamp 9,
// deletionGracePeriodSeconds 10, labels 11, annotations 12,
// ownerReferences 13, finalizers 14, managedFields 17.

namespace {

std::size_t entrySize(const std::string& k, const std::string& v) {
  return sizeField(1, k.size()) + sizeField(2, v.size());
}

void writeMap(Writer& w, std::uint32_t field, const std::map<std::string, std::string>& m) {
  // Walking the map backwards puts its keys in ascending order in the finished bytes, so equal
  // maps encode to equal bytes.
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    w.putMessage(field, [&](Writer& in) {
      in.putString(2, it->second);
      in.putString(1, it->first);
    });
  }
}

}  // namespace

std::size_t Size(const ObjectMeta& m) {
  // generation and creationTimestamp are counted unconditionally, since marshalBackward hands them
  // to the writer even when zero.
  std::size_t n = sizeField(1, m.name.size()) + sizeField(2, m.generate_name.size()) +
                  sizeField(3, m.namespace_.size()) + sizeField(4, m.self_link.size()) +
                  sizeField(5, m.uid.size()) + sizeField(6, m.resource_version.size()) +
                  sizeVarintField(7, static_cast<std::uint64_t>(m.generation)) +
                  sizeField(8, Size(m.creation_timestamp));
  if (m.deletion_timestamp) n += sizeField(9, Size(*m.deletion_timestamp));
  if (m.deletion_grace_period_seconds) {
    n += sizeVarintField(10, static_cast<std::uint64_t>(*m.deletion_grace_period_seconds));
  }
  for (const auto& [k, v] : m.labels) n += sizeField(11, entrySize(k, v));
  for (const auto& [k, v] : m.annotations) n += sizeField(12, entrySize(k, v));
  for (const auto& r : m.owner_references) n += sizeField(13, Size(r));
  for (const auto& f : m.finalizers) n += sizeField(14, f.size());
  // Field 17 needs a two-byte tag, as 17 * 8 + 2 = 138 exceeds 127; the smaller numbers here fit
  // in one.
  for (const auto& e : m.managed_fields) n += sizeField(17, Size(e));
  return n;
}

std::size_t marshalBackward(Writer& w, const ObjectMeta& m) {
  std::size_t before = w.written();
  // Lists are written from the last element, so that decoding, which appends, restores their
  // order.
  for (auto it = m.managed_fields.rbegin(); it != m.managed_fields.rend(); ++it) {
    w.putMessage(17, [&](Writer& in) { marshalBackward(in, *it); });
  }
  for (auto it = m.finalizers.rbegin(); it != m.finalizers.rend(); ++it) w.putString(14, *it);
  for (auto it = m.owner_references.rbegin(); it != m.owner_references.rend(); ++it) {
    w.putMessage(13, [&](Writer& in) { marshalBackward(in, *it); });
  }
  writeMap(w, 12, m.annotations);
  writeMap(w, 11, m.labels);
  if (m.deletion_grace_period_seconds) {
    w.putVarintField(10, static_cast<std::uint64_t>(*m.deletion_grace_period_seconds));
  }
  if (m.deletion_timestamp) {
    w.putMessage(9, [&](Writer& in) { marshalBackward(in, *m.deletion_timestamp); });
  }
  w.putMessage(8, [&](Writer& in) { marshalBackward(in, m.creation_timestamp); });
  w.putVarintField(7, static_cast<std::uint64_t>(m.generation));
  w.putString(6, m.resource_version);
  w.putString(5, m.uid);
  w.putString(4, m.self_link);
  w.putString(3, m.namespace_);
  w.putString(2, m.generate_name);
  w.putString(1, m.name);
  return w.written() - before;
}

Status Unmarshal(ObjectMeta& m, std::string_view data) {
  Reader r(data, kGeneratedErrors);
  while (!r.done()) {
    std::size_t at = r.position();
    Tag t = PLOVA_TRY(r.fieldTag("ObjectMeta"));
    switch (t.field) {
      case 1:
        m.name = PLOVA_TRY(r.bytesField(t, "Name"));
        break;
      case 2:
        m.generate_name = PLOVA_TRY(r.bytesField(t, "GenerateName"));
        break;
      case 3:
        m.namespace_ = PLOVA_TRY(r.bytesField(t, "Namespace"));
        break;
      case 4:
        m.self_link = PLOVA_TRY(r.bytesField(t, "SelfLink"));
        break;
      case 5:
        m.uid = PLOVA_TRY(r.bytesField(t, "UID"));
        break;
      case 6:
        m.resource_version = PLOVA_TRY(r.bytesField(t, "ResourceVersion"));
        break;
      case 7:
        m.generation = static_cast<std::int64_t>(PLOVA_TRY(r.varintField(t, "Generation")));
        break;
      case 8:
        // Not optional, so an empty body sets the default Time and a missing field leaves the old
        // value.
        PLOVA_CHECK(
            Unmarshal(m.creation_timestamp, PLOVA_TRY(r.bytesField(t, "CreationTimestamp"))));
        break;
      case 9: {
        std::string_view body = PLOVA_TRY(r.bytesField(t, "DeletionTimestamp"));
        if (!m.deletion_timestamp) m.deletion_timestamp.emplace();
        PLOVA_CHECK(Unmarshal(*m.deletion_timestamp, body));
        break;
      }
      case 10:
        m.deletion_grace_period_seconds =
            static_cast<std::int64_t>(PLOVA_TRY(r.varintField(t, "DeletionGracePeriodSeconds")));
        break;
      case 11:
        // Each map entry is a field of its own and is added to what the map already holds.
        PLOVA_CHECK(unmarshalEntry(m.labels, PLOVA_TRY(r.bytesField(t, "Labels")), "Labels"));
        break;
      case 12:
        PLOVA_CHECK(unmarshalEntry(m.annotations, PLOVA_TRY(r.bytesField(t, "Annotations")),
                                   "Annotations"));
        break;
      case 13: {
        std::string_view body = PLOVA_TRY(r.bytesField(t, "OwnerReferences"));
        // Appended before it is decoded, so each occurrence gives a fresh element and nothing
        // merges with an earlier one. Decoding into a used object therefore lengthens its lists.
        PLOVA_CHECK(Unmarshal(m.owner_references.emplace_back(), body));
        break;
      }
      case 14:
        m.finalizers.emplace_back(PLOVA_TRY(r.bytesField(t, "Finalizers")));
        break;
      case 17: {
        std::string_view body = PLOVA_TRY(r.bytesField(t, "ManagedFields"));
        PLOVA_CHECK(Unmarshal(m.managed_fields.emplace_back(), body));
        break;
      }
      default:
        PLOVA_CHECK(skip(r, at));
    }
  }
  return {};
}

std::string String(const ObjectMeta& m) {
  // String is overloaded and cannot be passed by name to the listText template; the generic lambda
  // picks the overload for each element type.
  auto text = [](const auto& v) { return String(v); };
  auto plain = [](const std::string& s) { return s; };
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {} {} {}}}", m.name, m.generate_name,
                     m.namespace_, m.self_link, m.uid, m.resource_version, m.generation,
                     String(m.creation_timestamp), optText(m.deletion_timestamp),
                     optText(m.deletion_grace_period_seconds), mapText(m.labels),
                     mapText(m.annotations), listText(m.owner_references, text),
                     listText(m.finalizers, plain), listText(m.managed_fields, text));
}

}  // namespace plova::meta
