#include "internal/connectgateway/hub_url.h"

#include <net/if.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <optional>

#include "internal/errors/codes.h"
#include "internal/hex/hex.h"
#include "internal/netaddr/netaddr.h"

namespace connectgateway {
namespace {

// Decodes the zone name written after "%25": percent escapes, unreserved
// characters, sub-delimiters and ":". nullopt for anything else.
std::optional<std::string> DecodeZone(std::string_view z) {
  std::string out;
  for (size_t i = 0; i < z.size(); ++i) {
    char c = z[i];
    if (c == '%') {
      if (i + 2 >= z.size()) return std::nullopt;
      int hi = hex::DigitValue(z[i + 1], hex::Letters::kAnyCase);
      int lo = hex::DigitValue(z[i + 2], hex::Letters::kAnyCase);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
      continue;
    }
    bool plain =
        std::isalnum(static_cast<unsigned char>(c)) ||
        std::string_view("-._~!$&'()*+,;=:").find(c) != std::string_view::npos;
    if (!plain) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// The text with the IPv6 zone ("%25" + name inside the brackets of the
// authority) cut out, and the decoded zone. Boost.URL follows RFC 3986,
// which has no zones, so the zone is taken out before it parses the rest.
struct ZoneCut {
  std::string text;
  std::string zone;
};

std::optional<ZoneCut> CutZone(std::string_view hub) {
  ZoneCut cut{std::string(hub), ""};
  size_t scheme_end = hub.find("://");
  if (scheme_end == std::string_view::npos) return cut;
  size_t begin = scheme_end + 3;
  size_t end = hub.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = hub.size();
  std::string_view authority = hub.substr(begin, end - begin);
  size_t open = authority.find('[');
  if (open == std::string_view::npos) return cut;
  size_t close = authority.find(']', open);
  if (close == std::string_view::npos) return std::nullopt;
  size_t pct = authority.find("%25", open);
  if (pct == std::string_view::npos || pct > close) return cut;
  auto zone = DecodeZone(authority.substr(pct + 3, close - pct - 3));
  if (!zone || zone->empty()) return std::nullopt;
  cut.zone = std::move(*zone);
  cut.text = std::string(hub.substr(0, begin + pct)) +
             std::string(hub.substr(begin + close));
  return cut;
}

// The scope id for a zone: an interface name or a decimal index; 0 when it
// names neither (the zone then plays no part in routing).
unsigned long ScopeID(const std::string& zone) {
  if (unsigned idx = if_nametoindex(zone.c_str()); idx != 0) return idx;
  unsigned long v = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), v);
  if (ec == std::errc() && end == zone.data() + zone.size()) return v;
  return 0;
}

boost::asio::ip::address ToAsio(const netaddr::Addr& a,
                                const std::string& zone) {
  if (a.is4) return boost::asio::ip::address_v4(a.V4());
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
  return boost::asio::ip::address_v6(b, zone.empty() ? 0 : ScopeID(zone));
}

}  // namespace

Result<HubURL> ParseHub(std::string_view hub) {
  auto cut = CutZone(hub);
  if (!cut) return Fail(errors::kGatewayConfigInvalid);
  auto parsed = boost::urls::parse_uri(cut->text);
  if (!parsed) return Fail(errors::kGatewayConfigInvalid);
  const boost::urls::url_view& u = *parsed;

  std::string scheme(u.scheme());
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" || !u.has_authority()) {
    return Fail(errors::kGatewayConfigInvalid);
  }
  if (u.has_userinfo() || u.has_query() || !u.encoded_path().empty()) {
    return Fail(errors::kGatewayConfigInvalid);
  }
  if (u.has_fragment() && !u.encoded_fragment().empty()) {
    return Fail(errors::kGatewayConfigInvalid);
  }

  // Only the two IP forms count; a name (which includes "010.1.2.3", not a
  // valid dotted-decimal address) is refused.
  std::string address;
  if (u.host_type() == boost::urls::host_type::ipv4) {
    if (!cut->zone.empty()) return Fail(errors::kGatewayConfigInvalid);
    address = u.encoded_host();
  } else if (u.host_type() == boost::urls::host_type::ipv6) {
    address = u.encoded_host_address();  // without the brackets
    if (!cut->zone.empty()) address += "%" + cut->zone;
  } else {
    return Fail(errors::kGatewayConfigInvalid);
  }
  auto addr = netaddr::ParseAddr(address);
  if (!addr) return Fail(errors::kGatewayConfigInvalid);
  netaddr::Addr plain = netaddr::Unmap(*addr);
  if (!netaddr::IsPrivate(plain)) return Fail(errors::kGatewayConfigInvalid);

  HubURL out;
  size_t authority_begin = hub.find("://") + 3;
  std::string_view authority = hub.substr(authority_begin);
  if (!authority.empty() && authority.back() == '#') authority.remove_suffix(1);
  out.text = "http://" + std::string(authority);
  out.host = u.encoded_authority();
  out.endpoint.address = ToAsio(plain, plain.is4 ? "" : cut->zone);
  out.endpoint.port = 80;
  if (u.has_port() && !u.port().empty()) {
    std::string_view digits = u.port();
    unsigned long port = 0;
    auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() ||
        port > 65535) {
      out.endpoint.port = 0;
    } else {
      out.endpoint.port = uint16_t(port);
    }
  }
  return out;
}

}  // namespace connectgateway
