// Typed attribute values and attributes (a key and a value).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "lib/base/error.h"
#include "lib/slog/level.h"

namespace plova::slog {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

// An operating-system signal; it prints as its description ("interrupt").
struct Signal {
  int number = 0;
};

// A value of any other type: its text form, and optionally its JSON encoding
// (used verbatim by the json handler; empty means the text as a JSON string).
struct AnyValue {
  std::string text;
  std::string json;
};

// A source position. The texts must outlive the record (source_location's do).
struct Source {
  std::string_view function;
  std::string_view file;
  std::uint32_t line = 0;
};

class Value;
struct Attr;
struct Tinted;
using Map = std::map<std::string, Value, std::less<>>;
using Attrs = std::vector<Attr>;

// "interrupt", "terminated", "user defined signal 2", or "signal N".
std::string signalDescription(int number);

// The value's plain text form: a string as is, a duration as "1.5s", an error
// its message, a map as "map[a:1 b:2]", a group as "[a=1 b=2]".
std::string valueText(const Value& v);
// "key=text".
std::string attrText(const Attr& a);

class Value {
 public:
  enum class Kind {
    kEmpty, kString, kInt, kUint, kDouble, kBool, kDuration, kTime, kLevel,
    kError, kSignal, kMap, kGroup, kAny, kSource, kTinted,
  };
  using Storage =
      std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool,
                   Duration, Time, Level, std::shared_ptr<const Error>, Signal,
                   std::shared_ptr<const Map>, std::shared_ptr<const Attrs>,
                   std::shared_ptr<const AnyValue>, Source, std::shared_ptr<const Tinted>>;

  Value() = default;
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT: implicit by design
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s != nullptr ? s : "")) {}
  template <std::same_as<bool> B>
  Value(B b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
             !std::same_as<T, char32_t>)
  Value(T u) : v_(static_cast<std::uint64_t>(u)) {}
  template <std::floating_point T>
  Value(T d) : v_(static_cast<double>(d)) {}
  template <class R, class P>
  Value(std::chrono::duration<R, P> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  template <class D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t)
      : v_(std::chrono::time_point_cast<Duration>(t)) {}
  Value(Level l) : v_(l) {}
  Value(const Error& e) : v_(std::make_shared<const Error>(e)) {}
  Value(Error&& e) : v_(std::make_shared<const Error>(std::move(e))) {}
  Value(Signal s) : v_(s) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  template <class V>
    requires(!std::same_as<V, Value> && std::constructible_from<Value, const V&>)
  Value(const std::map<std::string, V>& m);
  Value(AnyValue a) : v_(std::make_shared<const AnyValue>(std::move(a))) {}
  Value(Source s) : v_(s) {}

  // A nested group of attributes.
  static Value group(Attrs attrs);
  // A value to be shown in a console colour (0-15 of the 16-colour palette).
  static Value tinted(Value inner, int colour);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool empty() const { return kind() == Kind::kEmpty; }
  const Storage& storage() const { return v_; }

  template <class T>
  const T* get() const { return std::get_if<T>(&v_); }
  // The group's attributes, the map, the error, the tinted value: null for other kinds.
  const Attrs* groupAttrs() const;
  const Map* map() const;
  const Error* error() const;
  const Tinted* tint() const;

 private:
  Storage v_;
};

struct Attr {
  Attr() = default;
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  Value value;
};

struct Tinted {
  Value value;
  int colour = 0;
};

template <class V>
  requires(!std::same_as<V, Value> && std::constructible_from<Value, const V&>)
Value::Value(const std::map<std::string, V>& m) {
  Map out;
  for (const auto& [k, v] : m) out.emplace(k, Value(v));
  v_ = std::make_shared<const Map>(std::move(out));
}

namespace detail {

template <class T>
inline constexpr bool kIsText =
    std::is_convertible_v<const std::remove_cvref_t<T>&, std::string_view>;

template <class>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

// A value for any argument: the typed forms above, otherwise the argument's
// fmt text as an AnyValue.
template <class T>
Value toValue(T&& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, Value>) {
    return std::forward<T>(v);
  } else if constexpr (std::is_constructible_v<Value, T&&>) {
    return Value(std::forward<T>(v));
  } else if constexpr (fmt::is_formattable<U>::value) {
    return Value(AnyValue{fmt::format("{}", v), {}});
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no log value for this type");
  }
}

inline constexpr std::string_view kBadKey = "!BADKEY";

// Appends log arguments as attributes: a text key followed by a value makes
// an attribute, an Attr is taken as is, anything else and a trailing key
// become "!BADKEY" attributes.
inline void appendArgs(Attrs&) {}

template <class A, class... Rest>
void appendArgs(Attrs& out, A&& a, Rest&&... rest);

namespace detail {

template <class V, class... Rest>
void appendKeyed(Attrs& out, std::string key, V&& v, Rest&&... rest) {
  if constexpr (std::same_as<std::remove_cvref_t<V>, Attr>) {
    out.emplace_back(std::move(key), Value(AnyValue{attrText(v), {}}));
  } else {
    out.emplace_back(std::move(key), toValue(std::forward<V>(v)));
  }
  appendArgs(out, std::forward<Rest>(rest)...);
}

}  // namespace detail

template <class A, class... Rest>
void appendArgs(Attrs& out, A&& a, Rest&&... rest) {
  using U = std::remove_cvref_t<A>;
  if constexpr (std::same_as<U, Attr>) {
    out.push_back(std::forward<A>(a));
    appendArgs(out, std::forward<Rest>(rest)...);
  } else if constexpr (detail::kIsText<A>) {
    if constexpr (sizeof...(Rest) == 0) {
      out.emplace_back(std::string(kBadKey), Value(std::string_view(a)));
    } else {
      detail::appendKeyed(out, std::string(std::string_view(a)), std::forward<Rest>(rest)...);
    }
  } else {
    out.emplace_back(std::string(kBadKey), toValue(std::forward<A>(a)));
    appendArgs(out, std::forward<Rest>(rest)...);
  }
}

// A named group built from arguments by the same rule.
template <class... Args>
Attr group(std::string key, Args&&... args) {
  Attrs attrs;
  attrs.reserve(sizeof...(Args));
  appendArgs(attrs, std::forward<Args>(args)...);
  return Attr(std::move(key), Value::group(std::move(attrs)));
}

}  // namespace plova::slog
