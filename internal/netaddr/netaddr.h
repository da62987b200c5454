// IP address and prefix helpers: strict parsing, prefix membership, the next
// address, and the private-range test. Pure functions, safe from any thread.
#ifndef VELNOR_INTERNAL_NETADDR_NETADDR_H_
#define VELNOR_INTERNAL_NETADDR_NETADDR_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netaddr {

// An IPv4 or IPv6 address. IPv4 addresses keep their 4 bytes in bytes[12..15]
// with is4 set; an IPv4 address written in IPv6 form ("::ffff:1.2.3.4") is an
// IPv6 address (is4 false) until Unmap is applied.
struct Addr {
  bool is4 = false;
  std::array<uint8_t, 16> bytes{};
  std::string zone;  // IPv6 only; empty when none

  uint32_t V4() const;  // the IPv4 value; meaningful only when is4
  static Addr FromV4(uint32_t v);
  friend bool operator==(const Addr&, const Addr&) = default;
};

// Parses an address: IPv4 as four decimal fields 0-255 without leading zeros
// ("010.1.2.3" is refused), or IPv6 in any standard text form with an
// optional non-empty zone after "%".
std::optional<Addr> ParseAddr(std::string_view text);

// The IPv4 address inside an IPv4-mapped IPv6 address; others unchanged.
Addr Unmap(const Addr& a);

// Dotted decimal for IPv4, RFC 5952 text for IPv6 (zone appended after "%").
std::string ToString(const Addr& a);

// The numerically next address (IPv4 only; wraps past 255.255.255.255).
Addr Next(const Addr& a);

// True for 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7. The
// address is taken as given: callers Unmap first when they want IPv4-mapped
// addresses judged by their IPv4 part.
bool IsPrivate(const Addr& a);

struct Prefix {
  Addr addr;
  int bits = 0;
};

// Parses "ADDR/BITS": an address without zone, "/", and a decimal prefix
// length without sign or leading zeros, at most 32 (IPv4) or 128 (IPv6).
std::optional<Prefix> ParsePrefix(std::string_view text);

// True when `a` is of the prefix's family, has no zone and shares its
// leading `bits` bits. An IPv4-mapped IPv6 address is never in an IPv4 prefix.
bool Contains(const Prefix& p, const Addr& a);

}  // namespace netaddr

#endif  // VELNOR_INTERNAL_NETADDR_NETADDR_H_
