#include "internal/relay/answer.h"

#include <boost/beast/core/string.hpp>
#include <memory>
#include <vector>

#include "internal/context/context.h"
#include "internal/httpfields/fields.h"
#include "internal/logline/logline.h"

namespace relay {
namespace {

constexpr size_t kPiece = 32768;

bool IsEventStream(const http::fields& h) {
  auto it = h.find(http::field::content_type);
  if (it == h.end()) return false;
  std::string_view v = it->value();
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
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

// Commits the answer's status and fields; false when the reply could not
// begin (the connection is then aborted).
asio::awaitable<bool> StartReply(httpserver::ResponseWriter& w,
                                 hubtransport::Response& res, bool flush) {
  std::string announced =
      Join(httpfields::Tokens(res.headers, http::field::trailer));
  httpfields::RemoveHopByHop(res.headers);
  AddFields(std::move(res.headers), w.Header());
  if (!announced.empty()) w.Header().insert(http::field::trailer, announced);
  // (g++ 12 miscompiles co_await inside conditions: keep it in statements.)
  auto started = co_await w.WriteHeader(res.status);
  if (started && flush) started = co_await w.Flush();
  if (!started) w.Abort();
  co_return started.has_value();
}

}  // namespace

asio::awaitable<Result<void>> Interim(httpserver::ResponseWriter& w,
                                      unsigned status,
                                      const http::fields& interim) {
  for (const auto& f : interim) w.Header().insert(f.name_string(), f.value());
  auto sent = co_await w.WriteInterim(status);
  w.Header().clear();
  co_return sent;
}

asio::awaitable<uint64_t> Answer(httpserver::ResponseWriter& w,
                                 httpserver::Request& r,
                                 hubtransport::Response& res,
                                 const LogFn& log) {
  uint64_t relayed = 0;
  const bool flush_each = !res.content_length || IsEventStream(res.headers);
  const bool started = co_await StartReply(w, res, flush_each);
  if (!started) co_return relayed;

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
        std::string line =
            "reverseproxy: read error during body copy: " + n.error().text();
        if (log) {
          log(line);
        } else {
          logline::Diagnostic(line);
        }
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

}  // namespace relay
