/*
 * Renders log values as plain text, and builds or reads the kinds kept behind a shared pointer.
 * valueText switches on the kind and recurses through maps, groups and tinted values, while
 * attrText supplies the key=text form of each group member. Group and tint payloads are const, so
 * copies of a Value can share one.
 */
#include "lib/slog/value.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "lib/slog/format.h"

namespace plova::slog {

Value Value::group(Attrs attrs) {
  Value v;
  v.v_ = std::make_shared<const Attrs>(std::move(attrs));
  return v;
}

Value Value::tinted(Value inner, int colour) {
  Value v;
  v.v_ = std::make_shared<const Tinted>(Tinted{std::move(inner), colour});
  return v;
}

// Null for any other kind, because get then finds no shared pointer. The result is borrowed and
// does not keep the attributes alive.
const Attrs* Value::groupAttrs() const {
  const auto* p = get<std::shared_ptr<const Attrs>>();
  return p != nullptr ? p->get() : nullptr;
}

const Map* Value::map() const {
  const auto* p = get<std::shared_ptr<const Map>>();
  return p != nullptr ? p->get() : nullptr;
}

const Error* Value::error() const {
  const auto* p = get<std::shared_ptr<const Error>>();
  return p != nullptr ? p->get() : nullptr;
}

const Tinted* Value::tint() const {
  const auto* p = get<std::shared_ptr<const Tinted>>();
  return p != nullptr ? p->get() : nullptr;
}

std::string signalDescription(int number) {
  const char* d = sigdescr_np(number);
  // A number the C library has no description for still gets a readable text, such as "signal
  // 200".
  if (d == nullptr) return fmt::format("signal {}", number);
  std::string s(d);
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string valueText(const Value& v) {
  using K = Value::Kind;
  // The kind is the variant's index, so the unchecked dereferences below hold only while Kind and
  // Storage list their entries in the same order.
  switch (v.kind()) {
    case K::kEmpty: return "<nil>";
    case K::kString: return *v.get<std::string>();
    case K::kInt: return fmt::format("{}", *v.get<std::int64_t>());
    case K::kUint: return fmt::format("{}", *v.get<std::uint64_t>());
    case K::kDouble: {
      const double d = *v.get<double>();
      // fmt would print "nan" and "inf", so these spellings are chosen first.
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      return fmt::format("{}", d);
    }
    case K::kBool: return *v.get<bool>() ? "true" : "false";
    case K::kDuration: return durationText(*v.get<Duration>());
    case K::kTime: {
      std::string out;
      appendTimeMillis(out, *v.get<Time>());
      return out;
    }
    case K::kLevel: return levelString(*v.get<Level>());
    case K::kError: return v.error()->message();
    case K::kSignal: return signalDescription(v.get<Signal>()->number);
    case K::kMap: {
      std::string out = "map[";
      bool first = true;
      // Entries come out in key order; an empty map gives "map[]".
      for (const auto& [key, val] : *v.map()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        out += valueText(val);
      }
      return out + "]";
    }
    case K::kGroup: {
      std::string out = "[";
      bool first = true;
      for (const Attr& a : *v.groupAttrs()) {
        if (!first) out += ' ';
        first = false;
        out += attrText(a);
      }
      return out + "]";
    }
    case K::kAny: return (*v.get<std::shared_ptr<const AnyValue>>())->text;
    case K::kSource: {
      const Source& s = *v.get<Source>();
      return fmt::format("{}:{}", s.file, s.line);
    }
    // The colour is dropped, leaving the inner text.
    case K::kTinted: return valueText(v.tint()->value);
  }
  return {};
}

std::string attrText(const Attr& a) { return a.key + "=" + valueText(a.value); }

}  // namespace plova::slog
