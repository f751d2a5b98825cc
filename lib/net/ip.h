// IPv4 and IPv6 addresses held in 16 bytes; IPv4 as IPv4-mapped (::ffff:a.b.c.d).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plova::net {

class IP {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The unspecified IPv6 address ::.
  IP() = default;
  explicit IP(const Bytes& bytes) : bytes_(bytes) {}

  static IP fromV4(std::uint32_t value);
  static IP fromV4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

  // True for an IPv4 address, whatever notation it was written in.
  bool isV4() const;
  // The 32-bit big-endian value of an IPv4 address.
  std::optional<std::uint32_t> toV4() const;
  const Bytes& bytes() const { return bytes_; }

  // Dotted text for IPv4 (mapped forms included), RFC 5952 text for IPv6.
  std::string toString() const;

  // The address plus one as a 16-byte big-endian number; none past the last.
  std::optional<IP> next() const;

  // Byte-wise order of the 16-byte forms (numeric order within IPv4).
  friend auto operator<=>(const IP&, const IP&) = default;
  friend bool operator==(const IP&, const IP&) = default;

 private:
  Bytes bytes_{};
};

// Dotted-decimal IPv4 ("10.0.0.1", no leading zeros) or IPv6 text (with an
// optional dotted tail, no zone).
[[nodiscard]] Result<IP> parseIP(std::string_view text);

// Dotted-decimal IPv4 text alone, as its 32-bit value; none for anything
// else (IPv6 text included). The cheap test for the common form.
[[nodiscard]] std::optional<std::uint32_t> parseV4(std::string_view text);

}  // namespace plova::net

template <>
struct std::hash<plova::net::IP> {
  std::size_t operator()(const plova::net::IP& ip) const noexcept;
};
