// One error type for the whole program: a message, an optional cause, and
// what callers test for (a fixed error value, an attached payload such as a
// CNI error object or an API status, a terminal mark).
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace plova {

// A fixed error value. Errors made from it, or wrapping one made from it,
// answer Error::is(value). Identity is the object's address: define each as
// an inline constant in a header.
struct ErrorValue {
  std::string_view text;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error that is the fixed value itself, with its text.
  Error(const ErrorValue& value)  // NOLINT(google-explicit-constructor)
      : message_(value.text), value_(&value) {}

  // A new error with the full text `message` and `cause` underneath; the
  // cause stays reachable for is() and payload(). Use it for "%w" forms
  // whose text is not simply "context: cause".
  static Error wrapping(Error cause, std::string message);

  // "context: cause", as most call sites add context on the way up.
  Error context(std::string_view what) const&;
  Error context(std::string_view what) &&;

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any cause is the fixed value.
  bool is(const ErrorValue& value) const;

  // Attach a payload of any copyable type; the nearest one wins on lookup.
  template <class T>
  Error& attach(T payload) & {
    payload_ = std::make_shared<std::any>(std::move(payload));
    return *this;
  }
  template <class T>
  Error&& attach(T payload) && {
    payload_ = std::make_shared<std::any>(std::move(payload));
    return std::move(*this);
  }
  // The nearest payload of type T along the cause chain, or null.
  template <class T>
  const T* payload() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->payload_) {
        if (const T* p = std::any_cast<T>(e->payload_.get())) return p;
      }
    }
    return nullptr;
  }

  // Terminal errors stop retry loops at once.
  Error&& terminal() && {
    terminal_ = true;
    return std::move(*this);
  }
  bool isTerminal() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const ErrorValue* value_ = nullptr;
  std::shared_ptr<std::any> payload_;
  bool terminal_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// An error carrying the text of errno, as the platform reports it
// ("open /x: No such file or directory").
Error errnoError(std::string_view op, std::string_view path, int err);

}  // namespace plova

// Propagates the error of an expected in one line; yields the value.
#define PLOVA_TRY(expr)                                            \
  ({                                                               \
    auto&& plova_try_ = (expr);                                    \
    if (!plova_try_) return std::unexpected(std::move(plova_try_).error()); \
    std::move(plova_try_).value();                                 \
  })

// The same for expected<void, Error>.
#define PLOVA_CHECK(expr)                                          \
  do {                                                             \
    auto&& plova_chk_ = (expr);                                    \
    if (!plova_chk_) return std::unexpected(std::move(plova_chk_).error()); \
  } while (0)
