#include "internal/connectgateway/forwarding.h"

#include <array>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <limits>

#include "internal/hex/hex.h"
#include "internal/httpfields/fields.h"
#include "internal/relay/upgrade.h"

namespace connectgateway {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using detail::Verdict;

constexpr std::array<std::string_view, 3> kEndpoints = {
    "/exchange/session", "/exchange/challenge", "/exchange/sample"};

bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// Bytes that the canonical form of a path writes as themselves.
bool IsPlain(unsigned char c) {
  return IsAlnum(c) || std::string_view("-_.~$&+,/:;=@").find(char(c)) !=
                           std::string_view::npos;
}

// True when `path` equals the canonical form of its decoded value: plain
// bytes as themselves, every other byte as "%" and two upper-case hex
// digits. A malformed escape ("%zz", "%4") or one in lower case is not.
bool IsCanonical(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      if (!IsPlain(static_cast<unsigned char>(path[i]))) return false;
      continue;
    }
    if (i + 2 >= path.size()) return false;
    int hi = hex::DigitValue(path[i + 1], hex::Letters::kUpperOnly);
    int lo = hex::DigitValue(path[i + 2], hex::Letters::kUpperOnly);
    if (hi < 0 || lo < 0 || IsPlain(static_cast<unsigned char>(hi * 16 + lo))) {
      return false;
    }
    i += 2;
  }
  return true;
}

// The path of a request target as written: the whole of an origin-form
// target; for an absolute-form one, what follows the authority (empty when
// nothing does) or, without "//", everything after the scheme's ":", as the
// generic URI syntax reads "http:/exchange/session". nullopt for a target
// with no scheme ("*", "10.20.0.5:80").
std::optional<std::string_view> WrittenPath(std::string_view target) {
  if (target.starts_with('/')) return target;
  if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) {
    return std::nullopt;
  }
  size_t i = 1;
  while (i < target.size() &&
         (IsAlnum(static_cast<unsigned char>(target[i])) ||
          std::string_view("+-.").find(target[i]) != std::string_view::npos)) {
    ++i;
  }
  if (i == target.size() || target[i] != ':') return std::nullopt;
  std::string_view rest = target.substr(i + 1);
  if (!rest.starts_with("//")) return rest;
  size_t slash = rest.find('/', 2);
  if (slash == std::string_view::npos) return std::string_view();
  return rest.substr(slash);
}

// Admission steps on the target: no query, a canonical path, one of the
// three endpoints. Scheme and host of an absolute-form target play no part.
Verdict CheckTarget(std::string_view target) {
  if (target.find('?') != std::string_view::npos) return Verdict::kBadRequest;
  auto path = WrittenPath(target);
  if (!path || !IsCanonical(*path)) return Verdict::kBadRequest;
  // A canonical path is one of the endpoints exactly when its written form
  // is, since they hold plain bytes only.
  for (std::string_view e : kEndpoints) {
    if (*path == e) return Verdict::kAdmit;
  }
  return Verdict::kNotFound;
}

// Names a peer may never send as trailers, beside the forwarding fields.
constexpr std::string_view kBarredTrailers[] = {
    "host",          "content-length", "transfer-encoding", "connection",
    "te",            "trailer",        "upgrade",           "authorization",
    "cookie",        "set-cookie",     "cache-control",     "expect",
};

}  // namespace

Verdict detail::CheckRequest(std::string_view method, std::string_view target) {
  if (method != "POST") return Verdict::kBadRequest;
  return CheckTarget(target);
}

Verdict detail::CheckRequest(const httpserver::Request& r) {
  constexpr uint64_t kMaxSigned = std::numeric_limits<int64_t>::max();
  if (r.content_length && *r.content_length > kMaxSigned) {
    return Verdict::kBadRequest;
  }
  return CheckRequest(r.method, r.target);
}

std::optional<std::string> detail::SplitHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() ||
        addr[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view port = addr.substr(close + 2);
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::string(addr.substr(1, close - 1));
  }
  size_t colon = addr.find(':');
  if (colon == std::string_view::npos ||
      addr.find(':', colon + 1) != std::string_view::npos ||
      addr.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(addr.substr(0, colon));
}

bool detail::IsForwardingField(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    c = c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower.starts_with("x-velnor-") || lower.starts_with("x-forwarded-") ||
         lower == "forwarded" || lower == "x-real-ip";
}

bool detail::IsBarredTrailer(std::string_view name) {
  for (std::string_view barred : kBarredTrailers) {
    if (boost::beast::iequals(name, barred)) return true;
  }
  return IsForwardingField(name);
}

asio::awaitable<Result<size_t>> ForwardedBody::ReadSome(
    asio::mutable_buffer buf) {
  if (exceeded_) co_return Fail(kBodyTooLarge);
  // One byte more than allowed tells a body that ends at the limit from one
  // that goes past it.
  size_t want = buf.size();
  if (remaining_ < want) want = static_cast<size_t>(remaining_) + 1;
  auto n = co_await inner_->ReadSome(asio::buffer(buf.data(), want));
  if (!n) co_return n;
  if (*n == 0) {
    // The body has ended: its trailers are complete.
    trailers_.clear();
    for (const auto& f : inner_->Trailers()) {
      if (!detail::IsBarredTrailer(f.name_string())) {
        trailers_.insert(f.name_string(), f.value());
      }
    }
    co_return 0;
  }
  if (*n <= remaining_) {
    remaining_ -= *n;
    passed_ += *n;
    co_return *n;
  }
  exceeded_ = true;
  size_t last = static_cast<size_t>(remaining_);
  remaining_ = 0;
  passed_ += last;
  if (last > 0) co_return last;
  co_return Fail(kBodyTooLarge);
}

namespace {

// The peer's header as the hub may see it: without the hop-by-hop fields
// (those of the peer's connection) and the forwarding fields (only the
// gateway speaks for the peer), with the trailers offer and a protocol
// switch asked for again.
http::fields ForwardedFields(const http::fields& in,
                             const std::string& protocol) {
  http::fields out = in;
  httpfields::RemoveHopByHop(out);
  if (httpfields::HasToken(in, http::field::te, "trailers")) {
    out.set(http::field::te, "trailers");
  }
  if (!protocol.empty()) {
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, protocol);
  }
  for (auto it = out.begin(); it != out.end();) {
    if (detail::IsForwardingField(it->name_string())) {
      it = out.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// The trailer names the peer announced that go on, or empty.
std::string AnnouncedTrailers(const http::fields& in) {
  std::string announced;
  for (const auto& name : httpfields::Tokens(in, http::field::trailer)) {
    if (detail::IsBarredTrailer(name)) continue;
    if (!announced.empty()) announced += ", ";
    announced += name;
  }
  return announced;
}

}  // namespace

Result<Outgoing> BuildOutgoing(const httpserver::Request& in,
                               ForwardedBody& body, const HubURL& hub,
                               std::string_view secret) {
  Outgoing out;
  out.protocol = relay::UpgradeType(in.headers);
  if (!relay::IsPrint(out.protocol)) {
    return Fail("client tried to switch to invalid protocol");
  }
  hubtransport::OutgoingRequest& req = out.request;
  req.method = in.method;
  req.target = std::string(WrittenPath(in.target).value_or(""));
  req.headers = ForwardedFields(in.headers, out.protocol);
  req.headers.set(http::field::host, hub.host);
  if (in.chunked || in.content_length.value_or(0) > 0) {
    req.body = &body;
    req.content_length = in.chunked ? std::nullopt : in.content_length;
  } else {
    req.content_length = 0;
  }
  if (in.chunked) {
    std::string announced = AnnouncedTrailers(in.headers);
    if (!announced.empty()) req.headers.set(http::field::trailer, announced);
  }
  req.headers.set("X-Velnor-Peer",
                  detail::SplitHost(in.remote_addr).value_or(""));
  req.headers.set("X-Velnor-Gateway-Key", secret);
  return out;
}

}  // namespace connectgateway
