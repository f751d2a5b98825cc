// A network in CIDR form: the address as written, its prefix length and the
// notation (IPv4 or IPv6) that fixes the mask's length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/net/ip.h"

namespace plova::net {

class IPNet {
 public:
  // `bits` must not exceed 32 for IPv4 notation, 128 for IPv6 notation.
  IPNet(IP address, int bits, bool v4_notation);

  // The address as written ("10.0.0.5" of "10.0.0.5/24").
  const IP& address() const { return address_; }
  // The address with the host bits cleared ("10.0.0.0" of "10.0.0.5/24").
  const IP& network() const { return network_; }
  int bits() const { return bits_; }
  // True when written in dotted IPv4 notation: the mask then has 4 bytes.
  bool isV4Notation() const { return v4_notation_; }

  // The 32-bit mask of an IPv4-notation network; none for a 16-byte mask.
  std::optional<std::uint32_t> maskV4() const;

  // Same family (IPv4, mapped forms included, or IPv6) and same leading bits.
  // A network written in IPv6 notation over an IPv4-mapped address with at
  // least 96 bits counts as IPv4 with the remaining bits.
  bool contains(const IP& ip) const;

  // The network address and prefix length ("10.0.0.0/24"); an IPv6-notation
  // network over IPv4-mapped space keeps its notation ("::ffff:10.0.0.0/120").
  std::string toString() const;

  friend bool operator==(const IPNet&, const IPNet&) = default;

 private:
  IP address_;
  IP network_;
  int bits_;
  bool v4_notation_;
};

// "address/length" with a decimal length without leading zeros, at most 32
// after dotted IPv4 and 128 after IPv6 text.
[[nodiscard]] Result<IPNet> parseCIDR(std::string_view text);

}  // namespace plova::net
