/*
 * Builds and searches chains of errors: each layer holds its complete text, and a shared link to a
 * constant error leads to the cause below it. Lookups walk from the outermost layer down and stop
 * at the first match.
 */
#include "lib/base/error.h"

#include <cstring>

namespace plova {

Error Error::wrapping(Error cause, std::string message) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::context(std::string_view what) const& {
  return wrapping(*this, fmt::format("{}: {}", what, message_));
}

Error Error::context(std::string_view what) && {
  // The text is formatted before the move, because message_ is no longer usable once *this has
  // become the cause.
  std::string text = fmt::format("{}: {}", what, message_);
  return wrapping(std::move(*this), std::move(text));
}

bool Error::is(const ErrorValue& value) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->value_ == &value) return true;
  }
  return false;
}

bool Error::isTerminal() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->terminal_) return true;
  }
  return false;
}

Error errnoError(std::string_view op, std::string_view path, int err) {
  if (path.empty()) return Error(fmt::format("{}: {}", op, std::strerror(err)));
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace plova
