// Server: the accept loop, connection tracking and graceful shutdown.
#include "internal/httpserver/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <thread>

#include "internal/httpserver/conn.h"
#include "internal/httpserver/netutil.h"

namespace httpserver {

using detail::Clock;

namespace {

struct Serving : detail::ServerState {
  Serving(std::vector<asio::io_context*> contexts, Handler handler,
          Limits limits)
      : ServerState(std::move(contexts), std::move(handler), limits),
        accept_strand(this->contexts.front()->get_executor()),
        backoff(accept_strand) {}

  // The listener and the pause between retries belong to the first
  // context, which one thread runs.
  asio::io_context::executor_type accept_strand;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  asio::steady_timer backoff;
  std::atomic<bool> listener_closed{false};
};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kFirstRetry = std::chrono::milliseconds(5);
constexpr auto kMaxRetry = std::chrono::milliseconds(1000);
constexpr auto kFirstPoll = std::chrono::milliseconds(1);
constexpr auto kMaxPoll = std::chrono::milliseconds(500);

const char* const kServerClosed = "http: Server closed";

// Failures of accept that pass: the process or the system is short of
// something for a moment, or one connection died before it was taken.
bool IsTemporary(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
      return true;
  }
  return false;
}

std::string FormatDelay(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

asio::awaitable<Error> AcceptAll(std::shared_ptr<Serving> s) {
  std::chrono::milliseconds delay{0};
  boost::system::error_code ec;
  auto local = s->acceptor->local_endpoint(ec);
  const std::string where = "accept tcp4 " + local.address().to_string() + ":" +
                            std::to_string(local.port()) + ": ";
  for (;;) {
    // Only Shutdown closes the listener, and it says so first: the
    // descriptor is never used once it may have been closed.
    if (s->shutting_down || !s->acceptor->is_open()) {
      co_return Error::Code(kServerClosed);
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(s->acceptor->native_handle(),
                       reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      delay = std::chrono::milliseconds(0);
      detail::StartConn(s, fd, peer);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [wait_ec] = co_await s->acceptor->async_wait(
          asio::ip::tcp::acceptor::wait_read, kTuple);
      if (wait_ec && !s->shutting_down && s->acceptor->is_open()) {
        co_return Error::Code(where + wait_ec.message());
      }
      continue;
    }
    Error failure = Error::Code(where + "accept4: " + detail::ErrnoText(err));
    if (!IsTemporary(err)) co_return failure;
    delay = delay.count() == 0 ? kFirstRetry : std::min(delay * 2, kMaxRetry);
    detail::LogLine("http: Accept error: " + failure.text() + "; retrying in " +
                    FormatDelay(delay));
    s->backoff.expires_after(delay);
    co_await s->backoff.async_wait(kTuple);
  }
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Serving> s,
                                 std::function<void(Error)> on_end) {
  Error end = co_await AcceptAll(s);
  // Serving has ended, however it ended: nobody may connect any more.
  boost::system::error_code ec;
  s->acceptor->close(ec);
  on_end(std::move(end));
}

}  // namespace

struct Server::Impl : Serving {
  using Serving::Serving;
};

Server::Server(std::vector<asio::io_context*> contexts, Handler handler,
               Limits limits)
    : impl_(std::make_shared<Impl>(std::move(contexts), std::move(handler),
                                   limits)) {}

Server::~Server() {
  auto s = impl_;
  asio::post(s->accept_strand, [s] {
    boost::system::error_code ec;
    if (s->acceptor) s->acceptor->close(ec);
    s->backoff.cancel();
  });
}

void Server::Serve(asio::ip::tcp::acceptor acceptor,
                   std::function<void(Error)> on_end) {
  auto s = impl_;
  // The listener may have been opened on any context: its descriptor moves
  // to the first. (Release fails only for a closed acceptor; the loop then
  // ends at once.)
  boost::system::error_code ec;
  int fd = acceptor.release(ec);
  asio::post(s->accept_strand, [s, fd, on_end = std::move(on_end)]() mutable {
    s->acceptor.emplace(*s->contexts.front());
    boost::system::error_code ec;
    if (fd >= 0) s->acceptor->assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    if (s->shutting_down) s->acceptor->close(ec);
    asio::co_spawn(s->accept_strand, AcceptLoop(s, std::move(on_end)),
                   asio::detached);
  });
}

Result<void> Server::Shutdown(const ctx::Context& ctx) {
  auto s = impl_;
  s->shutting_down = true;
  asio::post(s->accept_strand, [s] {
    boost::system::error_code ec;
    if (s->acceptor) s->acceptor->close(ec);
    s->backoff.cancel();
    s->listener_closed = true;
  });
  auto poll = kFirstPoll;
  for (;;) {
    // Read before the count: the listener is marked closed on the accept
    // strand after the last accepted connection registered itself, so a
    // connection accepted while the shutdown began is counted.
    const bool listener_closed = s->listener_closed;
    size_t open = 0;
    {
      std::lock_guard lock(s->mu);
      open = s->conns.size();
      for (detail::Conn* c : s->conns) {
        auto state = c->State();
        if (state == detail::ConnState::kActive) continue;
        asio::post(c->strand(), [weak = c->weak_from_this()] {
          if (auto conn = weak.lock()) conn->CloseIfIdle();
        });
      }
    }
    if (open == 0 && listener_closed) return {};
    if (ctx.WaitUntil(Clock::now() + poll)) return std::unexpected(*ctx.Err());
    poll = std::min(poll * 2, kMaxPoll);
  }
}

}  // namespace httpserver
