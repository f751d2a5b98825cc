/*
 * Encodes, decodes and prints the three Lease messages in protobuf form. Encoding takes two
 * passes: Size computes the exact length, then marshalBackward fills the buffer from its end
 * towards its start, so both must agree on which fields are present. The Marshal variants differ
 * only in which buffer they use and where in it the message lands. Decoding loops over field keys,
 * hands nested bodies to the matching Unmarshal, and skips unknown fields. The printers nest the
 * same way, LeaseList over Lease over LeaseSpec.
 */
#include "apis/plova/v1/lease.pb.h"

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
  // The call is what matters; the returned bool only gives the initializer a value to store.
  registerProtos();
  return true;
}();

template <class T>
Result<std::string> marshal(const T& m) {
  // The writer starts at the end, so the string must have its final length now. If Size counted
  // too much, zero bytes would remain at the front.
  std::string out(Size(m), '\0');
  Writer w(out);
  marshalBackward(w, m);
  return out;
}

template <class T>
Result<std::size_t> marshalToSized(const T& m, std::span<char> buffer) {
  if (buffer.size() < Size(m)) return fail(protowire::kErrShortBuffer);
  // The writer gets the whole buffer, so the message ends at its last byte: 10 bytes in a buffer
  // of 16 land at offsets 6 to 15.
  Writer w(buffer);
  return marshalBackward(w, m);
}

template <class T>
Result<std::size_t> marshalTo(const T& m, std::span<char> buffer) {
  std::size_t size = Size(m);
  if (buffer.size() < size) return fail(protowire::kErrShortBuffer);
  // Cutting the buffer to `size` moves the writer's end, so the same 10 bytes land at offsets 0 to
  // 9 instead.
  Writer w(buffer.first(size));
  return marshalBackward(w, m);
}

// `key_at` is where the field's key starts, not its body, because skipLease expects data[0] to be
// the key.
Status skip(Reader& r, std::size_t key_at) { return r.skipFrom(key_at, skipLease); }

// Qualifies the first `name` in the text with "v1.", then drops one "&", so the value reads as a
// member. Text without `name` passes the first step unchanged.
std::string metaText(std::string text, std::string_view name) {
  return protowire::withoutAmpersand(
      protowire::replaceFirst(std::move(text), name, "v1." + std::string(name)));
}

}  // namespace

Result<std::size_t> skipLease(std::string_view data) {
  return protowire::skipField(data, kLeaseErrors);
}

// ---- LeaseSpec: ip 1, for 2, agent 3, lastAssigned 4.

std::size_t Size(const LeaseSpec& m) {
  std::size_t n = 0;
  if (!m.ip.empty()) n += sizeField(1, m.ip.size());
  if (!m.for_.empty()) n += sizeField(2, m.for_.size());
  if (!m.agent.empty()) n += sizeField(3, m.agent.size());
  // Presence decides, not the value, so a zero time still takes up a field.
  if (m.last_assigned) n += sizeField(4, meta::Size(*m.last_assigned));
  return n;
}

std::size_t marshalBackward(Writer& w, const LeaseSpec& m) {
  std::size_t before = w.written();
  // Fields go in from the highest number to the lowest, which leaves them ascending in the
  // finished bytes.
  if (m.last_assigned) {
    w.putMessage(4, [&](Writer& in) { meta::marshalBackward(in, *m.last_assigned); });
  }
  if (!m.agent.empty()) w.putString(3, m.agent);
  if (!m.for_.empty()) w.putString(2, m.for_);
  if (!m.ip.empty()) w.putString(1, m.ip);
  return w.written() - before;
}

Status Unmarshal(LeaseSpec& m, std::string_view data) {
  Reader r(data, kLeaseErrors);
  while (!r.done()) {
    // Taken before the key is read, so that the default case can skip the field from its key.
    std::size_t at = r.position();
    Tag t = PLOVA_TRY(r.fieldTag("LeaseSpec"));
    switch (t.field) {
      case 1:
        // A repeated text field overwrites the earlier one, so the last wins.
        m.ip = PLOVA_TRY(r.bytesField(t, "IP"));
        break;
      case 2:
        m.for_ = PLOVA_TRY(r.bytesField(t, "For"));
        break;
      case 3:
        m.agent = PLOVA_TRY(r.bytesField(t, "Agent"));
        break;
      case 4: {
        std::string_view body = PLOVA_TRY(r.bytesField(t, "LastAssigned"));
        // An existing time is decoded into, not replaced. An empty body still leaves the time
        // present.
        if (!m.last_assigned) m.last_assigned.emplace();
        PLOVA_CHECK(meta::Unmarshal(*m.last_assigned, body));
        break;
      }
      default:
        PLOVA_CHECK(skip(r, at));
    }
  }
  return {};
}

std::string String(const LeaseSpec* m) {
  if (m == nullptr) return "nil";
  std::string last = m->last_assigned ? meta::String(*m->last_assigned) : "<nil>";
  return "&LeaseSpec{IP:" + m->ip + ",For:" + m->for_ + ",Agent:" + m->agent +
         ",LastAssigned:" + protowire::replaceFirst(std::move(last), "Time", "v1.Time") + ",}";
}

// ---- Lease: type 1, metadata 2, spec 3, all always written.

std::size_t Size(const Lease& m) {
  // Nothing is tested for emptiness: an empty Lease takes 6 + 18 + 2 = 26 bytes.
  return sizeField(1, meta::Size(m.type_meta)) + sizeField(2, meta::Size(m.metadata)) +
         sizeField(3, Size(m.spec));
}

std::size_t marshalBackward(Writer& w, const Lease& m) {
  std::size_t before = w.written();
  w.putMessage(3, [&](Writer& in) { marshalBackward(in, m.spec); });
  w.putMessage(2, [&](Writer& in) { meta::marshalBackward(in, m.metadata); });
  w.putMessage(1, [&](Writer& in) { meta::marshalBackward(in, m.type_meta); });
  return w.written() - before;
}

Status Unmarshal(Lease& m, std::string_view data) {
  Reader r(data, kLeaseErrors);
  while (!r.done()) {
    std::size_t at = r.position();
    Tag t = PLOVA_TRY(r.fieldTag("Lease"));
    switch (t.field) {
      case 1:
        PLOVA_CHECK(meta::Unmarshal(m.type_meta, PLOVA_TRY(r.bytesField(t, "TypeMeta"))));
        break;
      case 2:
        PLOVA_CHECK(meta::Unmarshal(m.metadata, PLOVA_TRY(r.bytesField(t, "ObjectMeta"))));
        break;
      case 3:
        // Decodes into the existing spec, so a second spec field changes only what it carries.
        PLOVA_CHECK(Unmarshal(m.spec, PLOVA_TRY(r.bytesField(t, "Spec"))));
        break;
      default:
        PLOVA_CHECK(skip(r, at));
    }
  }
  return {};
}

std::string String(const Lease* m) {
  if (m == nullptr) return "nil";
  return "&Lease{TypeMeta:" + metaText(meta::String(m->type_meta), "TypeMeta") +
         ",ObjectMeta:" + metaText(meta::String(m->metadata), "ObjectMeta") +
         ",Spec:" + protowire::withoutAmpersand(String(&m->spec)) + ",}";
}

// ---- LeaseList: type 1, metadata 2 always; items 3 once per item.

std::size_t Size(const LeaseList& m) {
  std::size_t n = sizeField(1, meta::Size(m.type_meta)) + sizeField(2, meta::Size(m.metadata));
  if (m.items) {
    // An empty list adds nothing here, just like an absent one, so the two cannot be told apart
    // after decoding.
    for (const auto& item : *m.items) n += sizeField(3, Size(item));
  }
  return n;
}

std::size_t marshalBackward(Writer& w, const LeaseList& m) {
  std::size_t before = w.written();
  if (m.items) {
    // Items are walked last to first because the writer moves backwards; the bytes then hold them
    // in list order.
    for (auto it = m.items->rbegin(); it != m.items->rend(); ++it) {
      w.putMessage(3, [&](Writer& in) { marshalBackward(in, *it); });
    }
  }
  w.putMessage(2, [&](Writer& in) { meta::marshalBackward(in, m.metadata); });
  w.putMessage(1, [&](Writer& in) { meta::marshalBackward(in, m.type_meta); });
  return w.written() - before;
}

Status Unmarshal(LeaseList& m, std::string_view data) {
  Reader r(data, kLeaseErrors);
  while (!r.done()) {
    std::size_t at = r.position();
    Tag t = PLOVA_TRY(r.fieldTag("LeaseList"));
    switch (t.field) {
      case 1:
        PLOVA_CHECK(meta::Unmarshal(m.type_meta, PLOVA_TRY(r.bytesField(t, "TypeMeta"))));
        break;
      case 2:
        PLOVA_CHECK(meta::Unmarshal(m.metadata, PLOVA_TRY(r.bytesField(t, "ListMeta"))));
        break;
      case 3: {
        std::string_view body = PLOVA_TRY(r.bytesField(t, "Items"));
        if (!m.items) m.items.emplace();
        // The item joins the list before it is decoded, so a failure leaves it there, partly
        // filled.
        PLOVA_CHECK(Unmarshal(m.items->emplace_back(), body));
        break;
      }
      default:
        PLOVA_CHECK(skip(r, at));
    }
  }
  return {};
}

std::string String(const LeaseList* m) {
  if (m == nullptr) return "nil";
  std::string items = "[]Lease{";
  if (m->items) {
    // Each item loses its leading "&" and is followed by a comma, the last one too.
    for (const auto& item : *m->items) items += protowire::withoutAmpersand(String(&item)) + ",";
  }
  items += "}";
  return "&LeaseList{TypeMeta:" + metaText(meta::String(m->type_meta), "TypeMeta") +
         ",ListMeta:" + metaText(meta::String(m->metadata), "ListMeta") + ",Items:" + items + ",}";
}

// ---- Marshal, MarshalTo, MarshalToSizedBuffer, Descriptor.

Result<std::string> Marshal(const LeaseList& m) { return marshal(m); }
Result<std::string> Marshal(const Lease& m) { return marshal(m); }
Result<std::string> Marshal(const LeaseSpec& m) { return marshal(m); }
Result<std::size_t> MarshalTo(const LeaseList& m, std::span<char> b) { return marshalTo(m, b); }
Result<std::size_t> MarshalTo(const Lease& m, std::span<char> b) { return marshalTo(m, b); }
Result<std::size_t> MarshalTo(const LeaseSpec& m, std::span<char> b) { return marshalTo(m, b); }
Result<std::size_t> MarshalToSizedBuffer(const LeaseList& m, std::span<char> b) {
  return marshalToSized(m, b);
}
Result<std::size_t> MarshalToSizedBuffer(const Lease& m, std::span<char> b) {
  return marshalToSized(m, b);
}
Result<std::size_t> MarshalToSizedBuffer(const LeaseSpec& m, std::span<char> b) {
  return marshalToSized(m, b);
}

// The argument only selects the overload; its content is not read.
MessageDescriptor Descriptor(const LeaseList&) { return {leaseProtoGz(), {0}}; }
MessageDescriptor Descriptor(const Lease&) { return {leaseProtoGz(), {1}}; }
MessageDescriptor Descriptor(const LeaseSpec&) { return {leaseProtoGz(), {2}}; }

}  // namespace plova::v1
