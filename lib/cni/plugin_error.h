// The CNI error object {code, msg, details}: what every failing invocation
// prints on standard output.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "lib/cni/io.h"
#include "lib/cni/plugin_logger.h"

namespace plova::cni {

// Codes the dispatcher raises; 999 is the plugin's own.
inline constexpr std::uint32_t kErrIncompatibleVersion = 1;
inline constexpr std::uint32_t kErrInvalidEnvironment = 4;
inline constexpr std::uint32_t kErrIOFailure = 5;
inline constexpr std::uint32_t kErrDecodingFailure = 6;
inline constexpr std::uint32_t kErrInvalidNetworkConfig = 7;
inline constexpr std::uint32_t kErrInvalidNetNS = 8;
inline constexpr std::uint32_t kErrTryAgainLater = 11;
// STATUS: the plugin cannot serve ADD now.
inline constexpr std::uint32_t kErrNotAvailable = 50;
inline constexpr std::uint32_t kErrInternal = 999;

struct PluginError {
  std::uint32_t code = 0;
  std::string msg;
  std::string details;

  // "msg" or "msg; details".
  std::string text() const;
  // Compact JSON, keys in the order code, msg, details; details left out
  // when empty; "<", ">" and "&" escaped.
  [[nodiscard]] Result<std::string> toJson() const;
  // An error with text() as message carrying this object as payload.
  Error toError() const;

  friend bool operator==(const PluginError&, const PluginError&) = default;
};

// The object an error stands for: the PluginError it is or wraps, unchanged;
// otherwise code 999 with the error's text and no details.
PluginError toPluginError(const Error& error);

// Writes the printed form to `out` and returns `e`. When the object cannot be
// encoded, logs "failed to marshal error" and writes nothing.
PluginError printError(const PluginError& e, const Writer& out, const PluginLogger& log);

}  // namespace plova::cni
