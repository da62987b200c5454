// PeerConnection: socket, deadlines, reads and writes, the background read.
#include "internal/httpserver/peer_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <exception>

#include "internal/httpserver/sockets.h"
#include "internal/logline/logline.h"
#include "internal/netio/sendnow.h"

namespace httpserver::detail {
namespace {

// A connection that never sent a request counts as idle for a shutdown only
// once it is this old.
constexpr auto kNewConnIdleAge = std::chrono::seconds(5);

// Connects the calling coroutine's own cancellation (an awaitable operator,
// a bound slot) to `signal`, which the socket operation in flight is bound
// to, for the life of the object.
class ForwardCancellation {
 public:
  ForwardCancellation(asio::cancellation_slot outer,
                      asio::cancellation_signal& signal)
      : outer_(outer) {
    if (outer_.is_connected()) {
      outer_.assign([s = &signal](asio::cancellation_type t) { s->emit(t); });
    }
  }
  ~ForwardCancellation() {
    if (outer_.is_connected()) outer_.clear();
  }
  ForwardCancellation(const ForwardCancellation&) = delete;
  ForwardCancellation& operator=(const ForwardCancellation&) = delete;

 private:
  asio::cancellation_slot outer_;
};

}  // namespace

void StartConnection(std::shared_ptr<ServerState> server, asio::io_context& io,
                     int fd, const sockaddr_in& peer,
                     fairshare::Connection share) {
  Executor strand = io.get_executor();
  auto conn = std::make_shared<PeerConnection>(
      server, strand, FormatAddress(peer), std::move(share));
  {
    // Only now, whole: Shutdown takes weak_from_this() of what it finds
    // there, which make_shared sets after the constructor has run.
    std::lock_guard lock(server->mu);
    server->conns.insert(conn.get());
  }
  error_code ec;
  conn->Socket().assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  asio::co_spawn(strand, PeerConnection::Run(conn), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logline::Diagnostic(std::string("http: connection failed: ") + x.what());
    } catch (...) {
      logline::Diagnostic("http: connection failed");
    }
  });
}

PeerConnection::PeerConnection(std::shared_ptr<ServerState> server,
                               Executor strand, std::string remote_addr,
                               fairshare::Connection share)
    : server_(std::move(server)),
      strand_(strand),
      remote_addr_(std::move(remote_addr)),
      share_(std::move(share)),
      created_(Clock::now()),
      socket_(strand),
      read_(strand),
      write_(strand),
      wake_(strand, Clock::time_point::max()) {}

PeerConnection::~PeerConnection() {
  std::lock_guard lock(server_->mu);
  server_->conns.erase(this);
}

void PeerConnection::CloseIfIdle() {
  ConnState s = state_.load();
  bool idle =
      s == ConnState::kIdle ||
      (s == ConnState::kNew && Clock::now() - created_ > kNewConnIdleAge);
  if (idle) CloseNow();
}

void PeerConnection::CloseNow() {
  error_code ec;
  socket_.close(ec);
}

void PeerConnection::SetDeadline(Deadline& d, Clock::time_point when) {
  d.when = when;
  d.expired = false;
  // A timer due no later than the new deadline stays: it re-arms then.
  if (when == Clock::time_point::max() || d.armed <= when) return;
  Arm(d, when);
}

void PeerConnection::Arm(Deadline& d, Clock::time_point when) {
  d.armed = when;
  d.timer.expires_at(when);  // ends a wait in progress (operation_aborted)
  d.timer.async_wait(
      [weak = weak_from_this(), &d, id = ++d.arm_id](const error_code& ec) {
        auto self = weak.lock();
        if (!self || ec || id != d.arm_id) return;
        self->OnTimer(d);
      });
}

void PeerConnection::OnTimer(Deadline& d) {
  d.armed = Clock::time_point::max();
  if (d.when == Clock::time_point::max()) return;
  if (Clock::now() < d.when) {
    Arm(d, d.when);
    return;
  }
  OnDeadline(d);
}

void PeerConnection::ClearDeadlines() {
  SetDeadline(read_, Clock::time_point::max());
  SetDeadline(write_, Clock::time_point::max());
}

void PeerConnection::OnDeadline(Deadline& d) {
  d.expired = true;
  if (d.pending) d.signal.emit(asio::cancellation_type::terminal);
  // Past the write deadline no reply can be completed: the handler's outside
  // work is pointless.
  if (&d == &write_) request_cancel_();
}

error_code PeerConnection::EndOp(Deadline& d, error_code ec) {
  d.pending = false;
  d.signal.slot().clear();
  if (ec == asio::error::operation_aborted && d.expired) {
    return asio::error::timed_out;
  }
  return ec;
}

asio::awaitable<error_code> PeerConnection::Fill(size_t max) {
  if (read_.expired) co_return asio::error::timed_out;
  auto outer = co_await asio::this_coro::cancellation_state;
  if (outer.cancelled() != asio::cancellation_type::none) {
    co_return asio::error::operation_aborted;
  }
  ForwardCancellation forward(outer.slot(), read_.signal);
  auto buf = in_.prepare(max);
  read_.pending = true;
  auto [ec, n] = co_await socket_.async_read_some(
      buf, asio::bind_cancellation_slot(read_.signal.slot(), kTuple));
  in_.commit(n);
  co_return EndOp(read_, ec);
}

asio::awaitable<error_code> PeerConnection::WriteAll(WriteBuffers buffers) {
  for (;;) {
    auto outer = co_await asio::this_coro::cancellation_state;
    if (outer.cancelled() != asio::cancellation_type::none) {
      co_return asio::error::operation_aborted;
    }
    if (!write_.pending) break;
    co_await WaitWake();
  }
  if (write_.expired) co_return asio::error::timed_out;
  if (!socket_.is_open()) co_return asio::error::bad_descriptor;
  error_code sent_ec;
  size_t sent = netio::SendNow(socket_.native_handle(), buffers, sent_ec);
  if (sent_ec) co_return sent_ec;
  netio::Consume(buffers, sent);
  if (buffers.empty()) co_return error_code{};
  ForwardCancellation forward(
      (co_await asio::this_coro::cancellation_state).slot(), write_.signal);
  write_.pending = true;
  auto [ec, n] = co_await asio::async_write(
      socket_, buffers,
      asio::bind_cancellation_slot(write_.signal.slot(), kTuple));
  ec = EndOp(write_, ec);
  Wake();
  co_return ec;
}

void PeerConnection::StartBackgroundRead() {
  // Bytes already buffered are the next request: the peer is still there,
  // and reading further would only pile up more of its data.
  if (bg_pending_ || !socket_.is_open() || in_.size() > 0) return;
  if (read_.expired) {
    broken_ = true;
    request_cancel_();
    return;
  }
  bg_pending_ = true;
  read_.pending = true;
  WatchReadable();
}

// Waits for the socket to turn readable, then reads what has come (at most
// a header read's worth). A wait, unlike a read, costs no system call while
// the peer stays quiet, which it does for almost every request.
void PeerConnection::WatchReadable() {
  socket_.async_wait(
      asio::ip::tcp::socket::wait_read,
      asio::bind_cancellation_slot(read_.signal.slot(),
                                   [self = shared_from_this()](error_code ec) {
                                     self->OnReadable(ec);
                                   }));
}

void PeerConnection::OnReadable(error_code ec) {
  size_t n = 0;
  if (!ec) {
    auto room = in_.prepare(kHeaderReadSize);
    ssize_t r =
        ::recv(socket_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (r > 0) {
      n = static_cast<size_t>(r);
    } else if (r == 0) {
      ec = asio::error::eof;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      // Readiness that a read did not confirm: watch on, unless the watch
      // is being stopped.
      if (!bg_stopping_) {
        WatchReadable();
        return;
      }
      ec = asio::error::operation_aborted;
    } else {
      ec = error_code(errno, boost::system::system_category());
    }
  }
  OnBackgroundRead(ec, n);
}

void PeerConnection::OnBackgroundRead(error_code ec, size_t n) {
  bool stopped =
      ec == asio::error::operation_aborted && bg_stopping_ && !read_.expired;
  ec = EndOp(read_, ec);
  bg_pending_ = false;
  bg_stopping_ = false;
  in_.commit(n);
  if (ec && !stopped) {
    // The peer closed or reset its side, or the read limit passed: the
    // request has lost its peer.
    broken_ = true;
    request_cancel_();
  }
  Wake();
}

asio::awaitable<void> PeerConnection::StopBackgroundRead() {
  if (!bg_pending_) co_return;
  bg_stopping_ = true;
  read_.signal.emit(asio::cancellation_type::terminal);
  while (bg_pending_) co_await WaitWake();
}

}  // namespace httpserver::detail
