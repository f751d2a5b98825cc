/*
 * Parses, prints, steps and hashes addresses that share one 16-byte form. An IPv4 address is
 * stored under the mapped prefix, so its dotted and mapped notations end as the same bytes, and
 * equality, order and hash need no family field. parseIP picks the grammar by the presence of a
 * colon; isV4 later reads the family back from the bytes, and toV4 and toString depend on it.
 */
#include "lib/net/ip.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/core.h>

namespace plova::net {

namespace {

constexpr std::size_t kMaxTextLength = 64;

bool hasMappedPrefix(const IP::Bytes& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

std::string v6Text(const IP::Bytes& b) {
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // The longest run of at least two zero groups is compressed; the first wins a tie.
  int best_start = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs: in 2001:db8:0:0:1:0:0:1 the run
    // at group 2 stays and the one at group 5 is written out.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i takes the last step past the run.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> parseV4(std::string_view text) {
  // The dotted-quad grammar inet_pton(AF_INET) accepts: four decimal parts
  // of at most 255, no sign, no leading zero.
  std::uint32_t value = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned octet = 0;
    // Stopping after three digits bounds octet at 999; a fourth digit then fails the check for a
    // dot or for the end of the text.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      octet = octet * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    if (i == start || octet > 255 || (text[start] == '0' && i - start > 1)) return std::nullopt;
    value = (value << 8) | octet;
  }
  if (i != text.size()) return std::nullopt;
  return value;
}

IP IP::fromV4(std::uint32_t value) {
  Bytes b{};
  b[10] = 0xff;
  b[11] = 0xff;
  b[12] = static_cast<std::uint8_t>(value >> 24);
  b[13] = static_cast<std::uint8_t>(value >> 16);
  b[14] = static_cast<std::uint8_t>(value >> 8);
  b[15] = static_cast<std::uint8_t>(value);
  return IP(b);
}

IP IP::fromV4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return fromV4((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d);
}

bool IP::isV4() const { return hasMappedPrefix(bytes_); }

std::optional<std::uint32_t> IP::toV4() const {
  if (!isV4()) return std::nullopt;
  return (std::uint32_t{bytes_[12]} << 24) | (std::uint32_t{bytes_[13]} << 16) |
         (std::uint32_t{bytes_[14]} << 8) | bytes_[15];
}

std::string IP::toString() const {
  if (isV4()) return fmt::format("{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  return v6Text(bytes_);
}

std::optional<IP> IP::next() const {
  Bytes b = bytes_;
  for (int i = 15; i >= 0; --i) {
    if (++b[i] != 0) return IP(b);
  }
  return std::nullopt;
}

Result<IP> parseIP(std::string_view text) {
  auto invalid = [&] { return failf("invalid IP address \"{}\"", text); };
  // inet_pton reads a C string and would stop at an embedded NUL, accepting the text in front of
  // it.
  if (text.empty() || text.size() > kMaxTextLength || text.find('\0') != std::string_view::npos) {
    return invalid();
  }
  if (text.find(':') != std::string_view::npos) {
    // The view need not be NUL-terminated, so inet_pton gets a copy.
    const std::string s(text);
    IP::Bytes b{};
    if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return invalid();
    return IP(b);
  }
  auto v4 = parseV4(text);
  if (!v4) return invalid();
  return IP::fromV4(*v4);
}

}  // namespace plova::net

std::size_t std::hash<plova::net::IP>::operator()(const plova::net::IP& ip) const noexcept {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  std::memcpy(&hi, ip.bytes().data(), 8);
  std::memcpy(&lo, ip.bytes().data() + 8, 8);
  // The multiplier is odd, so distinct low halves keep distinct products; a plain xor would send
  // all addresses with equal halves to 0.
  return std::hash<std::uint64_t>{}(hi ^ (lo * 0x9e3779b97f4a7c15ULL));
}
