/*
 * Turns address text into fixed 16-byte values and answers range questions on those bytes. IPv4
 * and IPv6 share one layout: an IPv4 value sits in the last four bytes behind the mapped prefix,
 * and is4 alone tells the families apart. Text with a colon goes to inet_pton, the rest to a
 * strict decimal parser, and prefix parsing builds on both. Refused text comes back as an empty
 * optional.
 */
#include "internal/netaddr/netaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace netaddr {
namespace {

std::optional<uint32_t> ParseV4(std::string_view s) {
  uint32_t v = 0;
  int fields = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned field = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      field = field * 10 + unsigned(s[i] - '0');
      // Checked at each digit, so a long run of digits is refused before field can overflow.
      if (field > 255) return std::nullopt;
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || len > 3) return std::nullopt;
    if (len > 1 && s[start] == '0') return std::nullopt;
    v = (v << 8) | field;
    ++fields;
    if (fields == 4) break;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  return v;
}

}  // namespace

uint32_t Addr::V4() const {
  return (uint32_t(bytes[12]) << 24) | (uint32_t(bytes[13]) << 16) |
         (uint32_t(bytes[14]) << 8) | uint32_t(bytes[15]);
}

// Writes the same bytes as the IPv6 form ::ffff:a.b.c.d. Equality still tells the two apart,
// because it compares is4 too.
Addr Addr::FromV4(uint32_t v) {
  Addr a;
  a.is4 = true;
  a.bytes[10] = 0xff;
  a.bytes[11] = 0xff;
  a.bytes[12] = uint8_t(v >> 24);
  a.bytes[13] = uint8_t(v >> 16);
  a.bytes[14] = uint8_t(v >> 8);
  a.bytes[15] = uint8_t(v);
  return a;
}

std::optional<Addr> ParseAddr(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v = ParseV4(text);
    if (!v) return std::nullopt;
    return Addr::FromV4(*v);
  }
  Addr a;
  std::string_view body = text;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    a.zone = std::string(text.substr(pct + 1));
    if (a.zone.empty()) return std::nullopt;
    body = text.substr(0, pct);
  }
  // inet_pton reads a C string: a NUL would end the text early.
  if (body.size() > INET6_ADDRSTRLEN ||
      body.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, body.data(), body.size());
  buf[body.size()] = '\0';
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  return a;
}

Addr Unmap(const Addr& a) {
  if (a.is4) return a;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, 12) != 0) return a;
  // V4() reads the last four bytes whatever is4 says, which is what makes this work on an IPv6
  // value. A zone is dropped here.
  return Addr::FromV4(a.V4());
}

std::string ToString(const Addr& a) {
  char buf[INET6_ADDRSTRLEN];
  if (a.is4) {
    inet_ntop(AF_INET, a.bytes.data() + 12, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
  std::string s = buf;
  if (!a.zone.empty()) s += "%" + a.zone;
  return s;
}

Addr Next(const Addr& a) { return Addr::FromV4(a.V4() + 1); }

bool IsPrivate(const Addr& a) {
  if (a.is4) {
    uint32_t v = a.V4();
    // The shift by 20 keeps twelve bits: 172.31.x.x gives 0xAC1 and matches, 172.32.x.x gives
    // 0xAC2 and does not.
    return (v >> 24) == 10 || (v >> 20) == (0xAC100000u >> 20) ||
           (v >> 16) == 0xC0A8u;
  }
  return (a.bytes[0] & 0xfe) == 0xfc;
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseAddr(text.substr(0, slash));
  if (!addr || !addr->zone.empty()) return std::nullopt;
  std::string_view bits_text = text.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  int bits = 0;
  auto [end, ec] = std::from_chars(bits_text.data(),
                                   bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || end != bits_text.data() + bits_text.size()) {
    return std::nullopt;
  }
  // from_chars accepts a minus sign, so "-1" gets this far and is refused here.
  if (bits < 0 || bits > (addr->is4 ? 32 : 128)) return std::nullopt;
  return Prefix{*addr, bits};
}

bool Contains(const Prefix& p, const Addr& a) {
  if (a.is4 != p.addr.is4 || !a.zone.empty()) return false;
  int offset = a.is4 ? 96 : 0;
  int bits = p.bits + offset;
  for (int i = offset; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a.bytes[byte] >> bit) & 1) != ((p.addr.bytes[byte] >> bit) & 1)) {
      return false;
    }
  }
  return true;
}

}  // namespace netaddr
