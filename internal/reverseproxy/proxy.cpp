#include "internal/reverseproxy/proxy.h"

#include <unistd.h>

#include <boost/beast/core/string.hpp>
#include <cstdio>
#include <ctime>

#include "internal/httpfields/fields.h"
#include "internal/logline/logline.h"
#include "internal/reverseproxy/headers.h"
#include "internal/reverseproxy/upgrade.h"

namespace reverseproxy {
namespace {

constexpr size_t kPiece = 32768;

// The peer's body as the transport reads it: pieces go straight from the
// server's reader into the transport's buffer.
class PeerBody final : public hubtransport::BodySource {
 public:
  explicit PeerBody(httpserver::RequestBody* body) : body_(body) {}
  asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    return body_->ReadSome(buf);
  }
  const http::fields* Trailers() const override {
    const http::fields& t = body_->Trailers();
    return t.begin() == t.end() ? nullptr : &t;
  }

 private:
  httpserver::RequestBody* body_;
};

// One write per line, so that lines from relays failing at the same time on
// several threads never interleave. A diagnostic, not a failure of the
// service: the journal's warning priority.
void LogToStderr(const std::string& line) {
  logline::Write(logline::Priority::kWarning, line + '\n');
}

// "2024/05/01 13:02:03", local time, as the start of a diagnostic line.
std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// An interim answer goes to the peer with the reply header prepared so far
// plus the interim's own fields; the header is then emptied, so the final
// reply carries only what the final answer supplies.
asio::awaitable<Result<void>> RelayInterim(httpserver::ResponseWriter& w,
                                           unsigned status,
                                           const http::fields& interim) {
  for (const auto& f : interim) w.Header().insert(f.name_string(), f.value());
  auto sent = co_await w.WriteInterim(status);
  w.Header().clear();
  co_return sent;
}

bool IsEventStream(const http::fields& h) {
  auto it = h.find(http::field::content_type);
  if (it == h.end()) return false;
  std::string_view v = it->value();
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
    v.remove_prefix(1);
  }
  return boost::beast::iequals(v, "text/event-stream");
}

// Adds the fields of `from` to `to`. When no name is in both, `from` moves
// over whole, no field copied, and the fields `to` held go after it: only
// the order of fields of one name carries meaning. (The hub's reason
// phrase, which Beast keeps with the fields, comes along; the reply sets
// its own as its header goes.)
void AddFields(http::fields&& from, http::fields& to) {
  for (const auto& f : to) {
    if (from.count(f.name_string()) > 0) {
      for (const auto& g : from) to.insert(g.name_string(), g.value());
      return;
    }
  }
  http::fields held = std::move(to);
  to = std::move(from);
  for (const auto& f : held) to.insert(f.name_string(), f.value());
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Forwarding steps before the rewrite: the copy of the peer's request with
// `body`, the hop-by-hop and forwarding headers removed (Trailer among
// them: the rewrite announces what trailers go on), Te and a requested
// protocol switch put back. Returns the requested protocol (empty for
// none).
std::string Prepare(const httpserver::Request& r, PeerBody* body,
                    hubtransport::OutgoingRequest& out) {
  out.method = r.method;
  out.target = r.target;
  out.headers = r.headers;
  if (r.chunked || r.content_length.value_or(0) > 0) {
    out.body = body;
    out.content_length = r.chunked ? std::nullopt : r.content_length;
  } else {
    out.content_length = 0;
  }
  std::string requested = UpgradeType(r.headers);
  RemoveHopByHop(out.headers);
  if (httpfields::HasToken(r.headers, http::field::te, "trailers")) {
    out.headers.set(http::field::te, "trailers");
  }
  if (!requested.empty()) {
    out.headers.set(http::field::connection, "Upgrade");
    out.headers.set(http::field::upgrade, requested);
  }
  for (std::string_view name : {"Forwarded", "X-Forwarded-For",
                                "X-Forwarded-Host", "X-Forwarded-Proto"}) {
    out.headers.erase(name);
  }
  return requested;
}

}  // namespace

Proxy::Proxy(std::shared_ptr<hubtransport::Transport> transport,
             RewriteFn rewrite, ErrorFn on_error, LogFn log)
    : transport_(std::move(transport)),
      rewrite_(std::move(rewrite)),
      on_error_(std::move(on_error)),
      log_(log ? std::move(log) : LogFn(LogToStderr)) {}

asio::awaitable<Relayed> Proxy::ServeHTTP(httpserver::ResponseWriter& w,
                                          httpserver::Request& r,
                                          httpserver::RequestBody& body) const {
  const auto start = std::chrono::steady_clock::now();
  Relayed relayed;
  PeerBody source(&body);
  hubtransport::OutgoingRequest out;
  std::string requested = Prepare(r, &source, out);
  if (!IsPrint(requested)) {
    co_await on_error_(
        w, r, Error::Code("client tried to switch to invalid protocol"));
    co_return relayed;
  }
  rewrite_(r, out);
  out.on_interim = [&w](unsigned status, const http::fields& h) {
    return RelayInterim(w, status, h);
  };

  auto answer = co_await transport_->RoundTrip(std::move(out), r.context);
  if (!answer) {
    co_await on_error_(w, r, answer.error());
    co_return relayed;
  }
  relayed.to_head = std::chrono::steady_clock::now() - start;
  std::unique_ptr<hubtransport::Response> res = std::move(*answer);
  if (res->status == 101) {
    auto err = co_await SwitchProtocols(w, r, std::move(res), requested);
    if (err) {
      co_await on_error_(w, r, *err);
    } else {
      relayed.status = 101;
    }
    co_return relayed;
  }
  relayed.status = res->status;
  relayed.response_bytes = co_await relay(w, r, *res);
  co_return relayed;
}

asio::awaitable<uint64_t> Proxy::relay(httpserver::ResponseWriter& w,
                                       httpserver::Request& r,
                                       hubtransport::Response& res) const {
  uint64_t relayed = 0;
  std::string announced =
      Join(httpfields::Tokens(res.headers, http::field::trailer));
  bool flush_each = !res.content_length || IsEventStream(res.headers);
  RemoveHopByHop(res.headers);
  AddFields(std::move(res.headers), w.Header());
  if (!announced.empty()) w.Header().insert(http::field::trailer, announced);
  // (g++ 12 miscompiles co_await inside conditions: keep it in statements.)
  auto started = co_await w.WriteHeader(res.status);
  if (started && flush_each) started = co_await w.Flush();
  if (!started) {
    w.Abort();
    co_return relayed;
  }

  // A body of declared length below a piece needs no more room than that
  // (plus one byte, to see its end in the same read).
  const size_t piece = res.content_length && *res.content_length < kPiece
                           ? static_cast<size_t>(*res.content_length) + 1
                           : kPiece;
  std::unique_ptr<char[]> buf(new char[piece]);
  for (;;) {
    auto n = co_await res.ReadSome(asio::buffer(buf.get(), piece));
    if (!n) {
      if (!r.context.Done() && n.error().text() != ctx::kCanceled) {
        log_(Now() +
             " reverseproxy: read error during body copy: " + n.error().text());
      }
      w.Abort();
      co_return relayed;
    }
    if (*n == 0) break;
    auto sent = co_await w.Write(asio::buffer(buf.get(), *n));
    if (sent && flush_each) sent = co_await w.Flush();
    if (!sent) {
      w.Abort();
      co_return relayed;
    }
    relayed += *n;
  }
  for (const auto& f : res.Trailers()) {
    w.Trailer().insert(f.name_string(), f.value());
  }
  co_return relayed;
}

}  // namespace reverseproxy
