#include "internal/connectgateway/gateway.h"

#include <array>
#include <cctype>
#include <mutex>
#include <optional>

#include "internal/reverseproxy/headers.h"
#include "internal/reverseproxy/limit.h"

namespace connectgateway {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr const char* kConfigInvalid = "CONNECT_GATEWAY_CONFIG_INVALID";
constexpr const char* kUnavailable = "CONNECT_CENTRE_UNAVAILABLE";

constexpr std::array<std::string_view, 3> kEndpoints = {
    "/exchange/session", "/exchange/challenge", "/exchange/sample"};

using detail::Verdict;

bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// Bytes that the canonical form of a path writes as themselves.
bool IsPlain(unsigned char c) {
  return IsAlnum(c) || std::string_view("-_.~$&+,/:;=@").find(char(c)) !=
                           std::string_view::npos;
}

int UpperHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
    int hi = UpperHex(path[i + 1]), lo = UpperHex(path[i + 2]);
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

// The host part of "host:port" or "[host]:port"; nullopt when the address
// cannot be split so (no port separator, or colons outside brackets).
std::optional<std::string> SplitHost(std::string_view addr) {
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

// An underscore counts as a dash: CGI and WSGI hubs read "X-Velnor_Peer"
// and "X-Velnor-Peer" as one variable (HTTP_X_VELNOR_PEER), so a peer must
// not be able to slip a field past the screen under the other spelling.
bool IsForwardingHeader(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    c = c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower.starts_with("x-velnor-") || lower.starts_with("x-forwarded-") ||
         lower == "forwarded" || lower == "x-real-ip";
}

// The peer's body with its trailers screened like its header: a hub may
// read trailer fields beside the header ones, so no trailer may carry what
// only the gateway says (X-Velnor-*) or a forwarding field. The screened
// copy is taken once the body has ended, when the trailers are complete.
class ScreenedTrailers final : public httpserver::RequestBody {
 public:
  explicit ScreenedTrailers(httpserver::RequestBody* inner) : inner_(inner) {}

  asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    auto n = co_await inner_->ReadSome(buf);
    if (n && *n == 0) {
      trailers_.clear();
      for (const auto& f : inner_->Trailers()) {
        if (!IsForwardingHeader(f.name_string())) {
          trailers_.insert(f.name_string(), f.value());
        }
      }
    }
    co_return n;
  }
  const http::fields& Trailers() const override { return trailers_; }

 private:
  httpserver::RequestBody* inner_;
  http::fields trailers_;
};

// Puts the peer's own body back when the handler is done with the limited
// one, which lives on the handler's frame.
class BodySwap {
 public:
  BodySwap(httpserver::Request& r, httpserver::RequestBody* body)
      : r_(r), saved_(r.body) {
    r_.body = body;
  }
  ~BodySwap() { r_.body = saved_; }
  BodySwap(const BodySwap&) = delete;
  BodySwap& operator=(const BodySwap&) = delete;

 private:
  httpserver::Request& r_;
  httpserver::RequestBody* saved_;
};

}  // namespace

Verdict detail::CheckRequest(std::string_view method, std::string_view target) {
  if (method != "POST") return Verdict::kBadRequest;
  return CheckTarget(target);
}

Result<std::unique_ptr<Gateway>> New(std::string_view hub, std::string_view key,
                                     ApplyFn apply, asio::any_io_executor ex,
                                     hubtransport::Options opts) {
  auto url = ParseHub(hub);
  if (!url) return Fail(url.error());
  if (key.empty()) return Fail(kConfigInvalid);

  auto transport =
      std::make_shared<hubtransport::Transport>(url->endpoint, opts);
  std::unique_ptr<Gateway> g(
      new Gateway(std::move(*url), std::string(key), std::move(apply), ex));
  g->client = std::make_unique<hubtransport::Client>(transport);
  // The Gateway lives as long as the process, so its hooks hold it plainly.
  Gateway* self = g.get();
  g->proxy = std::make_unique<reverseproxy::Proxy>(
      transport,
      [self](const httpserver::Request& in,
             hubtransport::OutgoingRequest& out) { self->rewrite(in, out); },
      [self](httpserver::ResponseWriter& w, httpserver::Request&,
             const Error&) { return self->fail(w, 503, kUnavailable); });
  return g;
}

Gateway::Gateway(HubURL hub_url, std::string key, ApplyFn apply_fn,
                 asio::any_io_executor ex)
    : peers(std::make_shared<const PeerMap>()),
      hub(std::move(hub_url)),
      secret(std::move(key)),
      apply(std::move(apply_fn)),
      executor_(std::move(ex)) {}

bool Gateway::Admits(const std::string& host) const {
  std::shared_lock lock(mu);
  return peers->contains(host);
}

size_t Gateway::AdmittedCount() const {
  std::shared_lock lock(mu);
  return peers->size();
}

void Gateway::publish(std::shared_ptr<const PeerMap> next) {
  std::unique_lock lock(mu);
  peers.swap(next);
  // The old set is released after the lock, by `next`'s destructor.
  lock.unlock();
}

asio::awaitable<void> Gateway::ServeHTTP(httpserver::ResponseWriter& w,
                                         httpserver::Request& r) {
  w.Header().set(http::field::cache_control, "no-store");
  switch (detail::CheckRequest(r.method, r.target)) {
    case Verdict::kBadRequest:
      co_await fail(w, 400, "BAD_REQUEST");
      co_return;
    case Verdict::kNotFound:
      co_await fail(w, 404, "NOT_FOUND");
      co_return;
    case Verdict::kAdmit:
      break;
  }
  auto host = SplitHost(r.remote_addr);
  if (!host || !Admits(*host)) {
    co_await fail(w, 403, "FORBIDDEN");
    co_return;
  }
  reverseproxy::LimitedBody limited(r.body, kMaxBodyBytes, w);
  ScreenedTrailers screened(&limited);
  BodySwap swap(r, &screened);
  co_await proxy->ServeHTTP(w, r);
}

asio::awaitable<void> Gateway::fail(httpserver::ResponseWriter& w,
                                    unsigned status, std::string_view code) {
  if (w.HeaderWritten()) {
    w.Abort();
    co_return;
  }
  std::string body = R"({"error":{"code":")" + std::string(code) + "\"}}\n";
  w.Header().set(http::field::content_type, "application/json");
  w.Header().set(http::field::content_length, std::to_string(body.size()));
  auto started = co_await w.WriteHeader(status);
  if (started) (void)co_await w.Write(asio::buffer(body));
}

void Gateway::rewrite(const httpserver::Request& in,
                      hubtransport::OutgoingRequest& out) const {
  // The hub URL has no path of its own, so the target is the peer's path
  // as written (admission checked it is canonical and has no query).
  out.target = std::string(WrittenPath(in.target).value_or(""));
  out.headers.set(http::field::host, hub.host);
  for (auto it = out.headers.begin(); it != out.headers.end();) {
    if (IsForwardingHeader(it->name_string())) {
      it = out.headers.erase(it);
    } else {
      ++it;
    }
  }
  // The announced trailer names lose those that ScreenedTrailers drops.
  std::string announced;
  for (const auto& name :
       reverseproxy::Tokens(out.headers, http::field::trailer)) {
    if (IsForwardingHeader(name)) continue;
    if (!announced.empty()) announced += ", ";
    announced += name;
  }
  out.headers.erase(http::field::trailer);
  if (!announced.empty()) out.headers.set(http::field::trailer, announced);
  out.headers.set("X-Velnor-Peer", SplitHost(in.remote_addr).value_or(""));
  out.headers.set("X-Velnor-Gateway-Key", secret);
}

}  // namespace connectgateway
