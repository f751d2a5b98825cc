/*
 * Turns CIDR text into an address, its masked network and its notation, and tests membership by
 * masking the candidate and comparing bytes. Addresses are 16 bytes long, so an IPv4 prefix length
 * grows by 96 to step over the mapped prefix. The constructor and contains must use the same
 * total, or the masked forms would not match.
 */
#include "lib/net/ipnet.h"

#include <fmt/core.h>

namespace plova::net {

namespace {

// The 16-byte address with all but its first `bits` bits cleared.
IP::Bytes maskBytes(const IP::Bytes& in, int bits) {
  IP::Bytes out{};
  for (int i = 0; i < 16; ++i) {
    // How many leading bits of byte i survive. With bits = 20, bytes 0 and 1 keep 8, byte 2 keeps
    // 4 (mask 0xf0) and the rest keep none.
    const int keep = std::min(8, std::max(0, bits - 8 * i));
    out[i] = static_cast<std::uint8_t>(keep == 0 ? 0 : in[i] & (0xff << (8 - keep)));
  }
  return out;
}

std::optional<int> parseLength(std::string_view s) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

IPNet::IPNet(IP address, int bits, bool v4_notation)
    : address_(address),
      network_(maskBytes(address.bytes(), v4_notation ? bits + 96 : bits)),
      bits_(bits),
      v4_notation_(v4_notation) {}

std::optional<std::uint32_t> IPNet::maskV4() const {
  if (!v4_notation_) return std::nullopt;
  // Shifting a 32-bit value by 32 is undefined, so /0 is answered apart; /24 shifts by 8 and gives
  // 0xffffff00.
  return bits_ == 0 ? 0u : ~std::uint32_t{0} << (32 - bits_);
}

bool IPNet::contains(const IP& ip) const {
  const int total = v4_notation_ ? bits_ + 96 : bits_;
  // Family of the network: IPv4 needs the mapped prefix to survive the mask.
  const bool net_v4 = network_.isV4() && total >= 96;
  if (net_v4 != ip.isV4()) return false;
  return maskBytes(ip.bytes(), total) == network_.bytes();
}

std::string IPNet::toString() const {
  if (!v4_notation_ && network_.isV4()) {
    const auto& b = network_.bytes();
    return fmt::format("::ffff:{}.{}.{}.{}/{}", b[12], b[13], b[14], b[15], bits_);
  }
  return fmt::format("{}/{}", network_.toString(), bits_);
}

Result<IPNet> parseCIDR(std::string_view text) {
  auto invalid = [&] { return failf("invalid CIDR address \"{}\"", text); };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  const std::string_view addr_text = text.substr(0, slash);
  auto addr = parseIP(addr_text);
  if (!addr) return invalid();
  const bool v4_notation = addr_text.find(':') == std::string_view::npos;
  const auto bits = parseLength(text.substr(slash + 1));
  if (!bits || *bits > (v4_notation ? 32 : 128)) return invalid();
  return IPNet(*addr, *bits, v4_notation);
}

}  // namespace plova::net
