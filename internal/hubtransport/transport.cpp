#include "internal/hubtransport/transport.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <memory>
#include <string>
#include <vector>

#include "internal/hubtransport/hub_connection.h"
#include "internal/hubtransport/request.h"
#include "internal/hubtransport/response.h"

namespace hubtransport {

using detail::HubConnection;
using detail::Lease;

namespace {

// Request bodies go out in pieces of at most this size.
constexpr size_t kBodyPiece = 32768;

template <class Buffers>
void Append(detail::WriteBuffers& out, const Buffers& b) {
  for (asio::const_buffer piece : boost::beast::buffers_range_ref(b)) {
    out.push_back(piece);
  }
}

// A body declared at most this long is read whole before the request
// leaves and goes out in the same write as the head: one system call
// instead of two.
constexpr size_t kSmallBody = 16384;

// What one attempt got to before it failed; decides whether it may be
// repeated on a fresh connection.
struct Progress {
  bool nothing_sent = false;  // the request's first write sent no byte
  bool body_read = false;     // the body source has been read from past
                              // what is held, which cannot be sent again
  bool no_answer = false;     // the connection ended before any answer byte
};

// The body bytes read before a connection is taken, kept for a repeat on a
// fresh connection: a small declared body whole, the first piece of any
// other. Once the rest of a body is being read, its room serves as the
// buffer for each further piece.
struct HeldBody {
  std::unique_ptr<char[]> room;
  size_t room_size = 0;
  size_t size = 0;     // bytes held, at the start of `room`
  bool ended = false;  // the source has given its end; nothing follows
  asio::const_buffer bytes() const { return asio::buffer(room.get(), size); }
};

bool IsSmall(const detail::RequestHead& head) {
  return head.has_body && !head.chunked && head.length <= kSmallBody;
}

std::unexpected<Error> LengthMismatch(uint64_t declared, uint64_t got) {
  return Fail("net/http: ContentLength=" + std::to_string(declared) +
              " with Body length " + std::to_string(got));
}

}  // namespace

struct Transport::Impl {
  Endpoint hub;
  Options opts;
  std::shared_ptr<detail::Pool> pool;

  asio::awaitable<Result<Lease>> Acquire(const ctx::Context& ctx, bool pooled);
  asio::awaitable<Result<void>> SendBody(
      const std::shared_ptr<HubConnection>& c, OutgoingRequest& req,
      const detail::RequestHead& head, HeldBody& held, Progress& p);
  asio::awaitable<Result<HeldBody>> ReadOpening(
      OutgoingRequest& req, const detail::RequestHead& head);
  asio::awaitable<Result<std::unique_ptr<Response>>> Attempt(
      OutgoingRequest& req, const detail::RequestHead& head, Lease lease,
      HeldBody& held, ConnectionBudget::Slot& slot, Progress& p);
};

// An idle connection when one is still open, a new one otherwise.
asio::awaitable<Result<Lease>> Transport::Impl::Acquire(const ctx::Context& ctx,
                                                        bool pooled) {
  // A connection lives where its caller runs, so that its steps complete
  // on the caller's own thread: idle ones from there come first, one from
  // elsewhere moves here, and a new one is opened here.
  asio::any_io_executor here = co_await asio::this_coro::executor;
  const asio::execution_context* home =
      &asio::query(here, asio::execution::context);
  while (pooled) {
    std::shared_ptr<HubConnection> c = pool->Pop(home);
    if (!c) break;
    std::optional<uint64_t> generation = c->Reclaim();
    if (!generation) continue;
    if (c->home() != home) c = c->MoveTo(here);
    if (c) co_return Lease(std::move(c), *generation, true, ctx);
  }
  if (pooled) {
    std::shared_ptr<HubConnection> c = co_await pool->AwaitReturn();
    if (c && c->home() != home) c = c->MoveTo(here);
    if (c) {
      uint64_t generation = c->Generation();
      co_return Lease(std::move(c), generation, true, ctx);
    }
  }
  auto c = std::make_shared<HubConnection>(here, pool);
  Lease lease(c, 0, false, ctx);
  auto connected =
      co_await c->Connect(asio::ip::tcp::endpoint(hub.address, hub.port), opts);
  if (!connected) co_return Fail(connected.error());
  pool->Connected();
  co_return std::move(lease);
}

// Reads the body's opening before any connection is taken: a small
// declared body whole (one byte of room past its length tells a body that
// ends there from one that goes on), of any other the first piece.
asio::awaitable<Result<HeldBody>> Transport::Impl::ReadOpening(
    OutgoingRequest& req, const detail::RequestHead& head) {
  HeldBody held;
  if (!head.has_body) {
    held.ended = true;
    co_return held;
  }
  const bool small = IsSmall(head);
  held.room_size = small ? head.length + 1 : kBodyPiece;
  held.room = std::make_unique_for_overwrite<char[]>(held.room_size);
  size_t total = 0;
  for (;;) {
    auto n = co_await req.body->ReadSome(
        asio::buffer(held.room.get() + total, held.room_size - total));
    if (!n) co_return Fail(n.error());
    if (*n == 0) {
      held.ended = true;
      break;
    }
    total += *n;
    if (!small || total > head.length) break;
  }
  held.size = total;
  if (small ? total != head.length : !head.chunked && total > head.length) {
    co_return LengthMismatch(head.length, total);
  }
  co_return held;
}

// Streams the rest of the body after what `held` sent with the head: each
// piece read from the source is written before the next is read. A source
// that gives more or fewer bytes than declared fails the request.
asio::awaitable<Result<void>> Transport::Impl::SendBody(
    const std::shared_ptr<HubConnection>& c, OutgoingRequest& req,
    const detail::RequestHead& head, HeldBody& held, Progress& p) {
  uint64_t total = held.size;
  bool ignored;
  if (!held.ended) {
    // What is held has left with the head; from the first further read on
    // the request cannot be repeated, and the room takes each piece.
    char* piece = held.room.get();
    held.size = 0;
    for (;;) {
      p.body_read = true;
      auto n = co_await req.body->ReadSome(asio::buffer(piece, kBodyPiece));
      if (!n) co_return Fail(n.error());
      if (*n == 0) break;
      total += *n;
      if (!head.chunked && total > head.length) break;
      detail::WriteBuffers out;
      http::chunk_header size(*n);
      if (head.chunked) Append(out, size);
      out.push_back(asio::buffer(piece, *n));
      if (head.chunked) Append(out, http::chunk_crlf());
      auto w = co_await c->Write(std::move(out), &ignored);
      if (!w) co_return Fail(w.error());
    }
  }
  if (!head.chunked) {
    if (total != head.length) co_return LengthMismatch(head.length, total);
    co_return Result<void>{};
  }
  detail::WriteBuffers out;
  const http::fields* trailers = req.body->Trailers();
  if (trailers != nullptr && trailers->begin() != trailers->end()) {
    if (!detail::ValidFields(*trailers)) {
      co_return Fail("net/http: invalid trailer field");
    }
    http::chunk_last<http::fields> last(*trailers);
    Append(out, last);  // `last` holds the bytes: written in its scope
    auto w = co_await c->Write(std::move(out), &ignored);
    co_return w;
  }
  Append(out, http::make_chunk_last());
  auto w = co_await c->Write(std::move(out), &ignored);
  co_return w;
}

// One attempt on one connection: the request written whole (the head with
// what is held of the body in one write), then answers read until a final
// one. Interim answers go to req.on_interim as they arrive. The
// response-header limit runs from the end of the request to the final
// answer's header; interim answers do not restart it. On success the
// budget's `slot` goes with the answer.
asio::awaitable<Result<std::unique_ptr<Response>>> Transport::Impl::Attempt(
    OutgoingRequest& req, const detail::RequestHead& head, Lease lease,
    HeldBody& held, ConnectionBudget::Slot& slot, Progress& p) {
  std::shared_ptr<HubConnection> c = lease.conn();
  const bool small_body = IsSmall(head);
  detail::WriteBuffers first{asio::buffer(head.text)};
  std::optional<http::chunk_header> size;
  if (head.has_body && held.size > 0) {
    if (head.chunked) Append(first, size.emplace(held.size));
    first.push_back(held.bytes());
    if (head.chunked) Append(first, http::chunk_crlf());
  }
  auto sent = co_await c->Write(std::move(first), &p.nothing_sent);
  if (!sent) co_return Fail(sent.error());
  if (head.has_body && !small_body) {
    auto body = co_await SendBody(c, req, head, held, p);
    if (!body) co_return Fail(body.error());
  }
  auto deadline = detail::Clock::now() + opts.response_header_timeout;
  for (;;) {
    auto h = co_await c->ReadHeader(deadline, head.head_method,
                                    !head.wants_close, &p.no_answer);
    if (!h) co_return Fail(h.error());
    if (h->status >= 100 && h->status < 200 && h->status != 101) {
      if (req.on_interim) {
        auto r = co_await req.on_interim(h->status, h->fields);
        if (!r) co_return Fail(r.error());
      }
      continue;
    }
    lease.Hold(std::move(slot));
    co_return std::make_unique<detail::ResponseImpl>(std::move(lease),
                                                     std::move(*h), head);
  }
}

Transport::Transport(Endpoint hub, Options opts)
    : impl_(std::make_shared<Impl>()) {
  impl_->hub = hub;
  impl_->opts = opts;
  impl_->pool = std::make_shared<detail::Pool>(opts.max_idle, opts.reuse_wait);
}

Transport::~Transport() { impl_->pool->CloseAll(); }

Transport::Counts Transport::Connections() const {
  detail::Pool& pool = *impl_->pool;
  return {pool.Live(), pool.Idle(), pool.ConnectedTotal()};
}

asio::awaitable<Result<std::unique_ptr<Response>>> Transport::RoundTrip(
    OutgoingRequest req, ctx::Context ctx) {
  std::shared_ptr<Impl> impl = impl_;
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto head = detail::BuildHead(req, impl->hub);
  if (!head) co_return Fail(head.error());
  // A peer that sends nothing of its body holds no connection, nor any of
  // the budget: both are taken only once the opening is here.
  auto held = co_await impl->ReadOpening(req, *head);
  if (!held) co_return Fail(held.error());
  if (auto e = ctx.Err()) co_return Fail(*e);
  ConnectionBudget::Slot slot;
  if (req.budget != nullptr) {
    slot = req.budget->TryTake();
    if (!slot) co_return Fail(kBudgetSpent);
  }
  for (int attempt = 0;; ++attempt) {
    auto lease = co_await impl->Acquire(ctx, attempt == 0);
    if (!lease) co_return Fail(lease.error());
    bool reused = lease->reused();
    Progress p;
    auto r =
        co_await impl->Attempt(req, *head, std::move(*lease), *held, slot, p);
    if (r) co_return r;
    // A connection taken from the pool may have been closed by the hub
    // just as it was taken. The request is sent once more, on a new
    // connection, only when that cannot repeat an effect: nothing of it had
    // left, or it is idempotent and no answer byte came back; and in both
    // cases its body had not been read from past what is held (the rest
    // could not be sent again).
    bool retry = attempt == 0 && reused && !ctx.Done() && !p.body_read &&
                 (p.nothing_sent || (p.no_answer && head->idempotent));
    if (!retry) co_return r;
  }
}

Client::Client(std::shared_ptr<Transport> transport,
               std::chrono::milliseconds overall)
    : transport_(std::move(transport)), overall_(overall) {}

asio::awaitable<Result<Client::Answer>> Client::Do(OutgoingRequest req,
                                                   ctx::Context ctx) {
  auto limited = ctx::WithTimeout(ctx, overall_);
  auto r = co_await transport_->RoundTrip(std::move(req), limited.first);
  if (!r) co_return Fail(r.error());
  Answer a;
  a.status = (*r)->status;
  a.headers = (*r)->headers;
  a.response = std::move(*r);
  a.context = limited.first;
  a.release = std::move(limited.second);
  co_return std::move(a);
}

}  // namespace hubtransport
