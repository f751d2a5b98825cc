/*
 * Encodes the four range messages as protobuf bytes, decodes them and renders them as text.
 * Encoding makes two passes: Size adds up the bytes, then marshalBackward fills the room from its
 * end towards its front, so a nested body is already in place when its length goes before it. Both
 * passes must leave out the same fields, or the output no longer fits its buffer. Decoding loops
 * over the keys, switches on the field number and hands nested bodies to the Unmarshal of the
 * nested type. The public marshal overloads are thin wrappers around three templates.
 */
#include "apis/plova/v1/range.pb.h"

#include "lib/meta/meta_pb.h"
#include "lib/protowire/text.h"

namespace plova::v1 {

namespace {

using protowire::Reader;
using protowire::sizeField;
using protowire::Tag;
using protowire::Writer;

// The schema is registered when the program starts.
[[maybe_unused]] const bool kRegistered = [] {
  // The lambda runs during this file's static initialization; the constant exists to give it an
  // initializer to run in.
  registerProtos();
  return true;
}();

// The writer ends exactly at the front of `out` if Size and marshalBackward agree. A Size that is
// too large would leave zero bytes before the message.
template <class T>
Result<std::string> marshal(const T& m) {
  std::string out(Size(m), '\0');
  Writer w(out);
  marshalBackward(w, m);
  return out;
}

// The writer covers the whole buffer and starts at its end: a 5-byte message in an 8-byte buffer
// takes bytes 3 to 7.
template <class T>
Result<std::size_t> marshalToSized(const T& m, std::span<char> buffer) {
  if (buffer.size() < Size(m)) return fail(protowire::kErrShortBuffer);
  Writer w(buffer);
  return marshalBackward(w, m);
}

// Cutting the buffer to `size` first makes the backward writer finish at byte 0: a 5-byte message
// in an 8-byte buffer takes bytes 0 to 4.
template <class T>
Result<std::size_t> marshalTo(const T& m, std::span<char> buffer) {
  std::size_t size = Size(m);
  if (buffer.size() < size) return fail(protowire::kErrShortBuffer);
  Writer w(buffer.first(size));
  return marshalBackward(w, m);
}

// `key_at` is the position before the key was read, because skipRange expects data that starts
// with the key, not with the value.
Status skip(Reader& r, std::size_t key_at) { return r.skipFrom(key_at, skipRange); }

// Puts "v1." before the first occurrence of `name`, then drops the ampersand, so the nested text
// reads as a value and not as a pointer.
std::string metaText(std::string text, std::string_view name) {
  return protowire::withoutAmpersand(
      protowire::replaceFirst(std::move(text), name, "v1." + std::string(name)));
}

}  // namespace

// Binds the generic skipper to this proto's error values, so callers can compare failures with the
// Range constants.
Result<std::size_t> skipRange(std::string_view data) {
  return protowire::skipField(data, kRangeErrors);
}

// ---- AvailableRange: from 1, to 2.

std::size_t Size(const AvailableRange& m) {
  std::size_t n = 0;
  if (!m.from.empty()) n += sizeField(1, m.from.size());
  if (!m.to.empty()) n += sizeField(2, m.to.size());
  return n;
}

std::size_t marshalBackward(Writer& w, const AvailableRange& m) {
  std::size_t before = w.written();
  // Field 2 goes first because writing runs backward; in the finished bytes `from` precedes `to`.
  if (!m.to.empty()) w.putString(2, m.to);
  if (!m.from.empty()) w.putString(1, m.from);
  return w.written() - before;
}

Status Unmarshal(AvailableRange& m, std::string_view data) {
  Reader r(data, kRangeErrors);
  while (!r.done()) {
    // Taken before the key is read, so that an unknown field can be skipped from its start.
    std::size_t at = r.position();
    Tag t = PLOVA_TRY(r.fieldTag("AvailableRange"));
    switch (t.field) {
      case 1:
        // The bytes are a view into `data`; the assignment copies them, so `m` does not depend on
        // the input afterwards.
        m.from = PLOVA_TRY(r.bytesField(t, "From"));
        break;
      case 2:
        m.to = PLOVA_TRY(r.bytesField(t, "To"));
        break;
      default:
        PLOVA_CHECK(skip(r, at));
    }
  }
  return {};
}

std::string String(const AvailableRange* m) {
  if (m == nullptr) return "nil";
  return "&AvailableRange{From:" + m->from + ",To:" + m->to + ",}";
}

// ---- RangeSpec: type 1, network 2, gateway 3, ranges 4 (an absent entry
// as an empty message).

std::size_t Size(const RangeSpec& m) {
  std::size_t n = 0;
  if (!m.type.empty()) n += sizeField(1, m.type.value().size());
  if (!m.network.empty()) n += sizeField(2, m.network.size());
  if (!m.gateway.empty()) n += sizeField(3, m.gateway.size());
  if (m.ranges) {
    // The conditional yields a pointer, which picks the overload that gives 0 for null. An absent
    // entry thus still counts 2 bytes, its key and a zero length.
    for (const auto& entry : *m.ranges) n += sizeField(4, Size(entry ? &*entry : nullptr));
  }
  return n;
}

std::size_t marshalBackward(Writer& w, const RangeSpec& m) {
  std::size_t before = w.written();
  if (m.ranges) {
    // Walks from the last entry to the first, so that the entries stand in their original order in
    // the buffer.
    for (auto it = m.ranges->rbegin(); it != m.ranges->rend(); ++it) {
      w.putMessage(4, [&](Writer& in) {
        // Writing no body for an absent entry leaves a zero length, which matches what Size
        // counted.
        if (*it) marshalBackward(in, **it);
      });
    }
  }
  if (!m.gateway.empty()) w.putString(3, m.gateway);
  if (!m.network.empty()) w.putString(2, m.network);
  if (!m.type.empty()) w.putString(1, m.type.value());
  return w.written() - before;
}

Status Unmarshal(RangeSpec& m, std::string_view data) {
  Reader r(data, kRangeErrors);
  while (!r.done()) {
    std::size_t at = r.position();
    Tag t = PLOVA_TRY(r.fieldTag("RangeSpec"));
    switch (t.field) {
      case 1:
        // The explicit copy is needed because RangeType takes a std::string and a string_view does
        // not convert to one implicitly.
        m.type = RangeType(std::string(PLOVA_TRY(r.bytesField(t, "Type"))));
        break;
      case 2:
        m.network = PLOVA_TRY(r.bytesField(t, "Network"));
        break;
      case 3:
        m.gateway = PLOVA_TRY(r.bytesField(t, "Gateway"));
        break;
      case 4: {
        std::string_view body = PLOVA_TRY(r.bytesField(t, "Ranges"));
        // Created on the first entry, so input without field 4 leaves `ranges` absent.
        if (!m.ranges) m.ranges.emplace();
        // Each occurrence appends one present entry, even for an empty body, so an absent entry
        // does not survive a round trip. If the body is bad, the entry stays in the vector, partly
        // filled.
        PLOVA_CHECK(Unmarshal(m.ranges->emplace_back().emplace(), body));
        break;
      }
      default:
        PLOVA_CHECK(skip(r, at));
    }
  }
  return {};
}

std::string String(const RangeSpec* m) {
  if (m == nullptr) return "nil";
  std::string ranges = "[]*AvailableRange{";
  if (m->ranges) {
    // Here the entries keep their ampersand, since they are printed as pointers, and an absent one
    // prints as "nil".
    for (const auto& entry : *m->ranges) ranges += String(entry ? &*entry : nullptr) + ",";
  }
  ranges += "}";
  return "&RangeSpec{Type:" + m->type.value() + ",Network:" + m->network +
         ",Gateway:" + m->gateway + ",Ranges:" + ranges + ",}";
}

// ---- Range: type 1, metadata 2, spec 3, all always written.

std::size_t Size(const Range& m) {
  // No field is conditional: an empty spec still takes 2 bytes, 0x1A and 0x00. marshalBackward has
  // no conditions either, and the two must stay alike.
  return sizeField(1, meta::Size(m.type_meta)) + sizeField(2, meta::Size(m.metadata)) +
         sizeField(3, Size(m.spec));
}

std::size_t marshalBackward(Writer& w, const Range& m) {
  std::size_t before = w.written();
  w.putMessage(3, [&](Writer& in) { marshalBackward(in, m.spec); });
  w.putMessage(2, [&](Writer& in) { meta::marshalBackward(in, m.metadata); });
  w.putMessage(1, [&](Writer& in) { meta::marshalBackward(in, m.type_meta); });
  return w.written() - before;
}

Status Unmarshal(Range& m, std::string_view data) {
  Reader r(data, kRangeErrors);
  while (!r.done()) {
    std::size_t at = r.position();
    Tag t = PLOVA_TRY(r.fieldTag("Range"));
    switch (t.field) {
      case 1:
        PLOVA_CHECK(meta::Unmarshal(m.type_meta, PLOVA_TRY(r.bytesField(t, "TypeMeta"))));
        break;
      case 2:
        PLOVA_CHECK(meta::Unmarshal(m.metadata, PLOVA_TRY(r.bytesField(t, "ObjectMeta"))));
        break;
      case 3:
        // Decodes on top of the present spec: if the field occurs twice, the later texts win and
        // the ranges of both are kept in order.
        PLOVA_CHECK(Unmarshal(m.spec, PLOVA_TRY(r.bytesField(t, "Spec"))));
        break;
      default:
        PLOVA_CHECK(skip(r, at));
    }
  }
  return {};
}

std::string String(const Range* m) {
  if (m == nullptr) return "nil";
  return "&Range{TypeMeta:" + metaText(meta::String(m->type_meta), "TypeMeta") +
         ",ObjectMeta:" + metaText(meta::String(m->metadata), "ObjectMeta") +
         ",Spec:" + protowire::withoutAmpersand(String(&m->spec)) + ",}";
}

// ---- RangeList: type 1, metadata 2 always; items 3 once per item.

std::size_t Size(const RangeList& m) {
  std::size_t n = sizeField(1, meta::Size(m.type_meta)) + sizeField(2, meta::Size(m.metadata));
  if (m.items) {
    // Items are values, not optionals, so each has a body with at least its three always-written
    // fields.
    for (const auto& item : *m.items) n += sizeField(3, Size(item));
  }
  return n;
}

std::size_t marshalBackward(Writer& w, const RangeList& m) {
  std::size_t before = w.written();
  if (m.items) {
    // Reverse order again, before the metadata, because items have the highest field number and
    // belong at the end.
    for (auto it = m.items->rbegin(); it != m.items->rend(); ++it) {
      w.putMessage(3, [&](Writer& in) { marshalBackward(in, *it); });
    }
  }
  w.putMessage(2, [&](Writer& in) { meta::marshalBackward(in, m.metadata); });
  w.putMessage(1, [&](Writer& in) { meta::marshalBackward(in, m.type_meta); });
  return w.written() - before;
}

Status Unmarshal(RangeList& m, std::string_view data) {
  Reader r(data, kRangeErrors);
  while (!r.done()) {
    std::size_t at = r.position();
    Tag t = PLOVA_TRY(r.fieldTag("RangeList"));
    switch (t.field) {
      case 1:
        PLOVA_CHECK(meta::Unmarshal(m.type_meta, PLOVA_TRY(r.bytesField(t, "TypeMeta"))));
        break;
      case 2:
        PLOVA_CHECK(meta::Unmarshal(m.metadata, PLOVA_TRY(r.bytesField(t, "ListMeta"))));
        break;
      case 3: {
        std::string_view body = PLOVA_TRY(r.bytesField(t, "Items"));
        // Created with the first item, so an empty list, which writes no item, is decoded as
        // absent.
        if (!m.items) m.items.emplace();
        // The item is decoded in place. The reference from emplace_back is used up before the next
        // append can move the items.
        PLOVA_CHECK(Unmarshal(m.items->emplace_back(), body));
        break;
      }
      default:
        PLOVA_CHECK(skip(r, at));
    }
  }
  return {};
}

std::string String(const RangeList* m) {
  if (m == nullptr) return "nil";
  std::string items = "[]Range{";
  if (m->items) {
    // Items lose their ampersand because the list holds them by value: "[]Range{Range{...},}".
    for (const auto& item : *m->items) items += protowire::withoutAmpersand(String(&item)) + ",";
  }
  items += "}";
  return "&RangeList{TypeMeta:" + metaText(meta::String(m->type_meta), "TypeMeta") +
         ",ListMeta:" + metaText(meta::String(m->metadata), "ListMeta") + ",Items:" + items + ",}";
}

// ---- Marshal, MarshalTo, MarshalToSizedBuffer, Descriptor.

Result<std::string> Marshal(const RangeList& m) { return marshal(m); }
Result<std::string> Marshal(const Range& m) { return marshal(m); }
Result<std::string> Marshal(const RangeSpec& m) { return marshal(m); }
Result<std::string> Marshal(const AvailableRange& m) { return marshal(m); }
Result<std::size_t> MarshalTo(const RangeList& m, std::span<char> b) { return marshalTo(m, b); }
Result<std::size_t> MarshalTo(const Range& m, std::span<char> b) { return marshalTo(m, b); }
Result<std::size_t> MarshalTo(const RangeSpec& m, std::span<char> b) { return marshalTo(m, b); }
Result<std::size_t> MarshalTo(const AvailableRange& m, std::span<char> b) {
  return marshalTo(m, b);
}
Result<std::size_t> MarshalToSizedBuffer(const RangeList& m, std::span<char> b) {
  return marshalToSized(m, b);
}
Result<std::size_t> MarshalToSizedBuffer(const Range& m, std::span<char> b) {
  return marshalToSized(m, b);
}
Result<std::size_t> MarshalToSizedBuffer(const RangeSpec& m, std::span<char> b) {
  return marshalToSized(m, b);
}
Result<std::size_t> MarshalToSizedBuffer(const AvailableRange& m, std::span<char> b) {
  return marshalToSized(m, b);
}

// The argument just selects the overload and its content is not read. The index must follow the
// order of the messages in range.proto.
MessageDescriptor Descriptor(const RangeList&) { return {rangeProtoGz(), {0}}; }
MessageDescriptor Descriptor(const Range&) { return {rangeProtoGz(), {1}}; }
MessageDescriptor Descriptor(const RangeSpec&) { return {rangeProtoGz(), {2}}; }
MessageDescriptor Descriptor(const AvailableRange&) { return {rangeProtoGz(), {3}}; }

}  // namespace plova::v1
