// HubConnection: one TCP connection to the hub, driven by the round trip that
// holds it.
#include "internal/hubtransport/hub_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <functional>
#include <stdexcept>

#include "internal/netio/sendnow.h"

namespace hubtransport::detail {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;

// Answer headers larger than this are refused.
constexpr uint32_t kHeaderLimit = 1 << 20;
// Room of the read buffer while a body is read. Beast reads into the
// buffer's free room only (512 bytes at the least), so a buffer sized by
// the header would take a 32 MiB body in some 65,000 receive calls.
constexpr size_t kBodyReadRoom = 65536;
// A body of declared length up to this size that is already buffered with
// its header is read at once, saving the caller a hand-off per answer.
constexpr uint64_t kPrefetchBody = 16384;

// The parser's put. Beast's fields take a name or value of up to 64 KiB and
// throw on a longer one, in the header or the trailers; for an answer that
// is a header too large, and fails as one.
size_t Put(http::response_parser<http::buffer_body>& parser,
           asio::const_buffer bytes, error_code& ec) {
  try {
    return parser.put(bytes, ec);
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
    return 0;
  }
}

auto Await(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  std::string a = ep.address().to_string();
  if (ep.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

// A socket with SOCK_CLOEXEC from the start, so no program that another
// thread spawns meanwhile can inherit it, and with the keep-alive probing
// and no-delay settings of the hub connection.
Result<int> OpenSocket(int family, const Options& o) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return FailLastErrno();
  int one = 1;
  struct Opt {
    int level, name, value;
  };
  for (const Opt& opt :
       {Opt{IPPROTO_TCP, TCP_NODELAY, one}, Opt{SOL_SOCKET, SO_KEEPALIVE, one},
        Opt{IPPROTO_TCP, TCP_KEEPIDLE, o.keepalive_idle_s},
        Opt{IPPROTO_TCP, TCP_KEEPINTVL, o.keepalive_interval_s},
        Opt{IPPROTO_TCP, TCP_KEEPCNT, o.keepalive_count}}) {
    if (::setsockopt(fd, opt.level, opt.name, &opt.value, sizeof opt.value) !=
        0) {
      int err = errno;
      ::close(fd);
      return FailErrno(err);
    }
  }
  return fd;
}

}  // namespace

// The constructor runs before the HubConnection is shared; nothing else can
// touch it.
HubConnection::HubConnection(asio::any_io_executor ex, std::weak_ptr<Pool> pool)
    : pool_(std::move(pool)),
      home_(&asio::query(ex, asio::execution::context)),
      socket_(ex),
      deadline_(ex) {
  if (auto p = pool_.lock()) p->Opened();
}

HubConnection::~HubConnection() {
  if (!counted_) return;
  if (auto p = pool_.lock()) p->Closed();
}

asio::awaitable<Result<void>> HubConnection::Connect(asio::ip::tcp::endpoint ep,
                                                     Options opts) {
  if (auto f = Failed()) co_return Fail(*f);
  auto fd = OpenSocket(ep.protocol().family(), opts);
  if (!fd) co_return Fail(fd.error());
  error_code ec;
  {
    std::lock_guard lock(mu_);
    socket_.assign(ep.protocol(), *fd, ec);
    protocol_ = ep.protocol();
  }
  if (ec) {
    ::close(*fd);
    co_return Fail(Failure(ec));
  }
  // An Abort that came before the socket existed had nothing to shut down.
  if (auto e = StepFailed({})) co_return Fail(*e);
  Arm(Clock::now() + opts.connect_timeout,
      "dial tcp " + EndpointText(ep) + ": i/o timeout");
  co_await socket_.async_connect(ep, Await(ec));
  Disarm();
  if (auto e = StepFailed(ec)) co_return Fail(*e);
  co_return Result<void>{};
}

std::optional<uint64_t> HubConnection::Reclaim() {
  // The watch may have been cancelled just as the hub's close arrived: the
  // socket itself tells.
  if (Failed() || !PeekAlive()) {
    Break(Error::Code("connection closed by the hub while idle"));
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  return generation_;
}

uint64_t HubConnection::Generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

std::shared_ptr<HubConnection> HubConnection::MoveTo(asio::any_io_executor ex) {
  auto moved = std::make_shared<HubConnection>(ex, pool_);
  error_code ec;
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (!failure_ && !taken_ && socket_.is_open()) {
      // Leaves the home's event registration; a watch still queued there
      // ends as cancelled.
      fd = socket_.release(ec);
      if (ec) fd = -1;
    }
    moved->generation_ = generation_;
  }
  // Without its descriptor this object carries nothing any more, and the
  // pool counts the connection once, as `moved`, although handlers queued
  // on the old home may keep this object a while.
  Break(Error::Code("connection closed"));
  counted_ = false;
  if (auto p = pool_.lock()) p->Closed();
  if (fd < 0) return nullptr;
  moved->protocol_ = protocol_;
  moved->socket_.assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return moved;
}

asio::awaitable<Result<void>> HubConnection::Write(WriteBuffers buffers,
                                                   bool* nothing_sent) {
  *nothing_sent = true;
  if (auto f = Failed()) co_return Fail(*f);
  // What the socket takes at once goes without a wait; the rest, if any,
  // asynchronously.
  error_code ec;
  size_t n = 0;
  if (socket_.is_open()) {
    n = netio::SendNow(socket_.native_handle(), buffers, ec);
    netio::Consume(buffers, n);
  }
  if (!ec && !buffers.empty()) {
    n += co_await asio::async_write(socket_, buffers, Await(ec));
  }
  *nothing_sent = n == 0;
  if (auto e = StepFailed(ec)) co_return Fail(*e);
  co_return Result<void>{};
}

asio::awaitable<Result<Head>> HubConnection::ReadHeader(
    Clock::time_point deadline, bool head_method, bool reusable,
    bool* no_answer) {
  *no_answer = false;
  if (auto f = Failed()) co_return Fail(*f);
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);
  if (head_method) parser_->skip(true);
  bool had_bytes = buffer_.size() > 0;
  Arm(deadline, "net/http: timeout awaiting response headers");
  error_code ec;
  while (!ec && !parser_->is_header_done()) ec = co_await ParseSome();
  Disarm();
  const bool aborted = Failed().has_value();
  if (auto e = StepFailed(ec)) {
    // The parser takes the header in one piece, so an empty buffer means
    // nothing of an answer came before the connection failed.
    *no_answer = !aborted && !had_bytes && buffer_.size() == 0;
    co_return Fail(*e);
  }
  Head h;
  h.status = parser_->get().result_int();
  // The header's fields move out: from here on the parser's own fields
  // collect only the trailers.
  h.fields = std::move(static_cast<http::fields&>(parser_->get()));
  static_cast<http::fields&>(parser_->get()).clear();
  if (auto n = parser_->content_length()) h.content_length = *n;
  h.done = parser_->is_done();
  if (!h.done && h.status >= 200 && h.content_length &&
      *h.content_length <= kPrefetchBody &&
      buffer_.size() >= *h.content_length) {
    auto body = ReadBuffered(static_cast<size_t>(*h.content_length));
    if (!body) {
      Break(body.error());
      co_return Fail(body.error());
    }
    h.body = std::move(*body);
  }
  if (h.done && h.status >= 200) Finish(reusable);
  co_return h;
}

Result<std::string> HubConnection::ReadBuffered(size_t length) {
  std::string out(length, '\0');
  auto& body = parser_->get().body();
  body.data = out.data();
  body.size = out.size();
  error_code ec;
  while (!ec && !parser_->is_done() && buffer_.size() > 0) {
    size_t used = Put(*parser_, buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_buffer) ec = {};
    if (used == 0) break;
  }
  body.data = nullptr;
  body.size = 0;
  if (ec) return Fail(Failure(ec));
  if (!parser_->is_done()) return Fail("net/http: answer body cut short");
  return out;
}

asio::awaitable<Result<HubConnection::BodyPiece>> HubConnection::ReadBody(
    asio::mutable_buffer buf, bool reusable, http::fields* trailers) {
  if (auto f = Failed()) co_return Fail(*f);
  BodyPiece piece;
  if (!parser_) {  // ended already
    piece.done = true;
    co_return piece;
  }
  if (buf.size() == 0) co_return piece;
  if (buffer_.capacity() < kBodyReadRoom) buffer_.reserve(kBodyReadRoom);
  while (!parser_->is_done()) {
    auto& body = parser_->get().body();
    body.data = buf.data();
    body.size = buf.size();
    error_code ec = co_await ParseSome();
    if (ec == http::error::need_buffer) ec = {};
    if (auto e = StepFailed(ec)) co_return Fail(*e);
    piece.n = buf.size() - body.size;
    if (piece.n > 0) break;
  }
  if (parser_->is_done()) {
    piece.done = true;
    // The header's fields moved out in ReadHeader: what the parser holds
    // now are the trailers.
    *trailers = std::move(static_cast<http::fields&>(parser_->get()));
    Finish(reusable);
  }
  co_return piece;
}

// Beast's own read loop, without its composed operations around a plain
// receive.
asio::awaitable<error_code> HubConnection::ParseSome() {
  // The most one receive takes, as in Beast.
  constexpr size_t kMaxRead = 65536;
  for (;;) {
    error_code ec;
    if (buffer_.size() > 0) {
      buffer_.consume(Put(*parser_, buffer_.data(), ec));
      if (ec != http::error::need_more) co_return ec;
    }
    size_t room = beast::read_size(buffer_, kMaxRead);
    if (room == 0) co_return http::error::buffer_overflow;
    size_t n =
        co_await socket_.async_read_some(buffer_.prepare(room), Await(ec));
    buffer_.commit(n);
    if (ec == asio::error::eof) {
      if (!parser_->got_some()) co_return http::error::end_of_stream;
      ec = {};
      parser_->put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

void HubConnection::Abort(uint64_t generation, Error why) {
  std::lock_guard lock(mu_);
  if (generation != generation_ || taken_) return;
  if (!failure_) failure_ = std::move(why);
  // Wakes whatever the owner waits for, on any thread: the descriptor stays
  // open, and the owner closes it once it sees the failure.
  if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

void HubConnection::Drop(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
  }
  Break(Error::Code("connection closed"));
}

void HubConnection::Close() { Break(Error::Code("connection closed")); }

void HubConnection::Complete(uint64_t generation, bool reusable) {
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
  }
  Finish(reusable);
}

Result<std::pair<asio::ip::tcp::socket, std::string>>
HubConnection::TakeOver() {
  std::lock_guard lock(mu_);
  if (taken_) return Fail("connection already taken over");
  if (failure_) return Fail(*failure_);
  taken_ = true;
  StopTimer();
  std::string rest = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  return std::pair{std::move(socket_), std::move(rest)};
}

std::optional<Error> HubConnection::StepFailed(error_code ec) {
  if (!ec && !Failed()) return std::nullopt;
  Error e = Failure(ec);
  Break(e);
  return e;
}

std::optional<Error> HubConnection::Failed() {
  std::lock_guard lock(mu_);
  return failure_;
}

void HubConnection::Break(Error why) {
  std::lock_guard lock(mu_);
  if (taken_) return;
  if (!failure_) failure_ = std::move(why);
  error_code ec;
  socket_.close(ec);
  StopTimer();
}

// The deadline's handler runs on the socket's executor, on any thread of
// its context, possibly while the owner is between two steps of an
// operation: it only records the failure and shuts the descriptor down, as
// Abort does. The timer itself is touched under mu_ only, by the owner and
// by the handler re-arming it.
//
// The timer is armed lazily: a deadline later than the one it is armed
// for (as each round trip's is) leaves it armed, and when it fires it only
// re-arms for the deadline then in force; lifting the deadline leaves it
// too. So a connection kept busy re-arms about once per limit, not twice
// per round trip.
void HubConnection::Arm(Clock::time_point when, std::string_view why) {
  std::lock_guard lock(mu_);
  deadline_at_ = when;
  deadline_why_.assign(why);
  if (armed_ > when) StartTimer(when);
}

void HubConnection::Disarm() {
  std::lock_guard lock(mu_);
  deadline_at_ = Clock::time_point::max();
}

void HubConnection::StartTimer(Clock::time_point when) {
  armed_ = when;
  uint64_t id = ++deadline_id_;
  deadline_.expires_at(when);  // ends the wait in progress as cancelled
  deadline_.async_wait([self = shared_from_this(), id](error_code ec) {
    if (!ec) self->OnTimer(id);
  });
}

void HubConnection::StopTimer() {
  ++deadline_id_;
  armed_ = Clock::time_point::max();
  deadline_at_ = Clock::time_point::max();
  deadline_.cancel();
}

void HubConnection::OnTimer(uint64_t id) {
  std::lock_guard lock(mu_);
  if (deadline_id_ != id || taken_) return;
  armed_ = Clock::time_point::max();
  if (deadline_at_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_at_) {
    StartTimer(deadline_at_);
    return;
  }
  if (!failure_) failure_ = Error::Code(deadline_why_);
  if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

// The round trip is over with its answer read whole.
void HubConnection::Finish(bool reusable) {
  // Bytes past the answer were never asked for: the connection is out of
  // step and cannot carry another round trip.
  bool keep =
      reusable && !Failed() && parser_->keep_alive() && buffer_.size() == 0;
  if (keep) {
    Release();
  } else {
    Break(Error::Code("connection closed"));
  }
}

void HubConnection::Release() {
  bool failed;
  {
    std::lock_guard lock(mu_);
    failed = failure_.has_value();
    // From here on a late Abort of the finished round trip is ignored.
    if (!failed) ++generation_;
  }
  auto pool = pool_.lock();
  if (failed || !pool) {
    Break(Error::Code("connection closed"));
    return;
  }
  parser_.reset();
  // Once Put has kept it, the connection is the pool's: nothing here may
  // touch it any more.
  if (!pool->Put(shared_from_this())) Break(Error::Code("connection closed"));
}

// The watch is a peek at one byte: it ends when the hub closes or breaks
// the idle connection, or sends bytes nobody asked for. Either way the
// connection can carry no further round trip. A peek leaves the byte in
// place, so a watch that ends just as the connection is taken still leaves
// Reclaim's check something to see. Unlike a wait for readability, it
// never changes the descriptor's event registration (Asio re-arms that
// for every wait): at most it tries one receive at once.
void HubConnection::StartIdleWatch() {
  uint64_t watch = ++watch_;
  socket_.async_receive(
      asio::buffer(&watch_byte_, 1), asio::socket_base::message_peek,
      [self = shared_from_this(), watch](error_code ec, size_t) {
        if (ec == asio::error::operation_aborted) return;  // popped or closed
        if (auto pool = self->pool_.lock()) pool->OnWatchEnded(self, watch);
      });
}

void HubConnection::StopIdleWatch() {
  ++watch_;
  error_code ec;
  socket_.cancel(ec);
}

bool HubConnection::PeekAlive() {
  char b;
  ssize_t n = ::recv(socket_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Error HubConnection::Failure(error_code ec) {
  if (auto f = Failed()) return *f;
  if (ec.category() == boost::system::system_category()) {
    return Error::System(ec.value());
  }
  return Error::Code(ec.message());
}

}  // namespace hubtransport::detail
