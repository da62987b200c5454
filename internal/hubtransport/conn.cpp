#include "internal/hubtransport/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <iterator>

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

bool Pool::Put(std::shared_ptr<Conn> c) {
  std::lock_guard lock(mu_);
  if (closed_ || idle_.size() >= max_) return false;
  idle_.push_back(std::move(c));
  return true;
}

std::shared_ptr<Conn> Pool::Pop() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  auto c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

void Pool::Remove(const Conn* c) {
  std::shared_ptr<Conn> gone;  // dropped after the lock is released
  std::lock_guard lock(mu_);
  auto it = std::find_if(idle_.begin(), idle_.end(),
                         [c](const auto& p) { return p.get() == c; });
  if (it == idle_.end()) return;
  gone = std::move(*it);
  idle_.erase(it);
}

void Pool::CloseAll() {
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  for (auto& c : idle) {
    asio::post(c->strand(), [c] { c->Close(); });
  }
}

// The constructor runs before the Conn is shared; nothing else can touch it.
Conn::Conn(asio::any_io_executor ex, std::weak_ptr<Pool> pool)
    : strand_(asio::make_strand(ex)),
      pool_(std::move(pool)),
      socket_(strand_),
      deadline_(strand_),
      idle_done_(strand_) {}

Conn::~Conn() = default;

asio::awaitable<Result<void>> Conn::Connect(asio::ip::tcp::endpoint ep,
                                            Options opts) {
  if (failure_) co_return Fail(*failure_);
  auto fd = OpenSocket(ep.protocol().family(), opts);
  if (!fd) co_return Fail(fd.error());
  error_code ec;
  socket_.assign(ep.protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return Fail(Failure(ec));
  }
  Arm(Clock::now() + opts.connect_timeout,
      Error::Code("dial tcp " + EndpointText(ep) + ": i/o timeout"));
  co_await socket_.async_connect(ep, Await(ec));
  Disarm();
  if (ec || failure_) {
    Error e = Failure(ec);
    Break(e);
    co_return Fail(e);
  }
  co_return Result<void>{};
}

asio::awaitable<std::optional<uint64_t>> Conn::Claim() {
  if (idle_reading_) {
    claiming_ = true;
    error_code ec;
    socket_.cancel(ec);
    idle_done_.expires_at(Clock::time_point::max());
    co_await idle_done_.async_wait(Await(ec));
    claiming_ = false;
  }
  // The watch ends only when its read completes; a close that reached the
  // kernel just before the claim is seen here.
  if (failure_ || !PeekAlive()) {
    Break(Error::Code("connection closed by the hub while idle"));
    co_return std::nullopt;
  }
  co_return generation_;
}

asio::awaitable<Result<void>> Conn::Write(WriteBuffers buffers,
                                          bool* nothing_sent) {
  *nothing_sent = true;
  if (failure_) co_return Fail(*failure_);
  error_code ec;
  size_t n = co_await asio::async_write(socket_, buffers, Await(ec));
  *nothing_sent = n == 0;
  if (ec || failure_) {
    Error e = Failure(ec);
    Break(e);
    co_return Fail(e);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<Head>> Conn::ReadHeader(Clock::time_point deadline,
                                               bool head_method, bool reusable,
                                               bool* no_answer) {
  *no_answer = false;
  if (failure_) co_return Fail(*failure_);
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);
  if (head_method) parser_->skip(true);
  bool had_bytes = buffer_.size() > 0;
  Arm(deadline, Error::Code("net/http: timeout awaiting response headers"));
  error_code ec;
  co_await http::async_read_header(socket_, buffer_, *parser_, Await(ec));
  Disarm();
  if (ec || failure_) {
    // The parser takes the header in one piece, so an empty buffer means
    // nothing of an answer came before the connection failed.
    *no_answer = !failure_ && !had_bytes && buffer_.size() == 0;
    Error e = Failure(ec);
    Break(e);
    co_return Fail(e);
  }
  Head h;
  const http::fields& fields = parser_->get();
  h.status = parser_->get().result_int();
  h.fields = fields;
  header_fields_ = std::distance(fields.begin(), fields.end());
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

Result<std::string> Conn::ReadBuffered(size_t length) {
  std::string out(length, '\0');
  auto& body = parser_->get().body();
  body.data = out.data();
  body.size = out.size();
  error_code ec;
  while (!ec && !parser_->is_done() && buffer_.size() > 0) {
    size_t used = parser_->put(buffer_.data(), ec);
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

asio::awaitable<Result<Conn::BodyPiece>> Conn::ReadBody(
    asio::mutable_buffer buf, bool reusable, http::fields* trailers) {
  if (failure_) co_return Fail(*failure_);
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
    error_code ec;
    co_await http::async_read_some(socket_, buffer_, *parser_, Await(ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec || failure_) {
      Error e = Failure(ec);
      Break(e);
      co_return Fail(e);
    }
    piece.n = buf.size() - body.size;
    if (piece.n > 0) break;
  }
  if (parser_->is_done()) {
    piece.done = true;
    // The parser appends trailer fields after the header's own.
    const http::fields& all = parser_->get();
    auto it = all.begin();
    std::advance(it, header_fields_);
    for (; it != all.end(); ++it)
      trailers->insert(it->name_string(), it->value());
    Finish(reusable);
  }
  co_return piece;
}

void Conn::Abort(uint64_t generation, Error why) {
  if (generation != generation_) return;
  Break(std::move(why));
}

void Conn::Close() { Break(Error::Code("connection closed")); }

void Conn::Complete(uint64_t generation, bool reusable) {
  if (generation != generation_) return;
  Finish(reusable);
}

Result<std::pair<asio::ip::tcp::socket, std::string>> Conn::TakeOver() {
  std::lock_guard lock(take_mu_);
  if (taken_) return Fail("connection already taken over");
  if (failure_) return Fail(*failure_);
  taken_ = true;
  std::string rest = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  return std::pair{std::move(socket_), std::move(rest)};
}

void Conn::Break(Error why) {
  std::lock_guard lock(take_mu_);
  if (taken_) return;
  if (!failure_) failure_ = std::move(why);
  error_code ec;
  socket_.close(ec);
  deadline_.cancel();
}

void Conn::Arm(Clock::time_point when, Error why) {
  uint64_t id = ++deadline_id_;
  deadline_.expires_at(when);
  deadline_.async_wait(
      [self = shared_from_this(), id, why = std::move(why)](error_code ec) {
        if (ec || self->deadline_id_ != id) return;
        self->Break(why);
      });
}

void Conn::Disarm() {
  ++deadline_id_;
  deadline_.cancel();
}

// The exchange is over with its answer read whole.
void Conn::Finish(bool reusable) {
  // Bytes past the answer were never asked for: the connection is out of
  // step and cannot carry another exchange.
  bool keep =
      reusable && !failure_ && parser_->keep_alive() && buffer_.size() == 0;
  if (keep) {
    Release();
  } else {
    Break(Error::Code("connection closed"));
  }
}

void Conn::Release() {
  ++generation_;  // a late Abort of the finished exchange is ignored
  parser_.reset();
  auto pool = pool_.lock();
  if (!pool || !pool->Put(shared_from_this())) {
    Break(Error::Code("connection closed"));
    return;
  }
  // Put runs first so a Claim that pops the connection at once is queued
  // on the strand behind this handler, after the watch has started.
  StartIdleWatch();
}

void Conn::StartIdleWatch() {
  idle_reading_ = true;
  socket_.async_read_some(asio::buffer(&idle_byte_, 1),
                          [self = shared_from_this()](error_code ec, size_t) {
                            self->OnIdleRead(ec);
                          });
}

void Conn::OnIdleRead(error_code ec) {
  idle_reading_ = false;
  if (!(claiming_ && ec == asio::error::operation_aborted)) {
    // The hub closed or broke the idle connection, or sent bytes nobody
    // asked for: it can carry no further exchange.
    if (auto pool = pool_.lock()) pool->Remove(this);
    Break(Error::Code("connection closed by the hub while idle"));
  }
  if (claiming_) idle_done_.cancel();
}

bool Conn::PeekAlive() {
  char b;
  ssize_t n = ::recv(socket_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Error Conn::Failure(error_code ec) const {
  if (failure_) return *failure_;
  if (ec.category() == boost::system::system_category()) {
    return Error::System(ec.value());
  }
  return Error::Code(ec.message());
}

}  // namespace hubtransport::detail
