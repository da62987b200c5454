// Server: the accept loop, connection tracking and graceful shutdown.
#include "internal/httpserver/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <thread>

#include "internal/httpserver/peer_connection.h"
#include "internal/httpserver/sockets.h"
#include "internal/logline/logline.h"

namespace httpserver {

using detail::Clock;

namespace {

// One context's copy of the listener: a duplicate of the one listening
// descriptor, with its accept loop and the pause between retries, all on
// that context. Every context accepts, so an accepted connection stays on
// the thread that accepted it.
//
// A copy is owned only by what runs or waits on its own context (its
// accept loop, the handlers posted to it), never by the server: when the
// contexts are torn down one after the other, each copy's socket and timer
// go with their own context, never after it.
struct Listener {
  explicit Listener(asio::io_context& io) : io(io), acceptor(io), backoff(io) {}
  asio::io_context& io;
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer backoff;
  // Why this copy could not be made; its loop ends with it at once.
  std::optional<Error> broken;
  // Closed for good; counted in closed_listeners.
  bool shut = false;
  // Whether accepted connections carry their settings from the listener:
  // the kernel's matter and the protocol's (plain or Multipath TCP), the
  // same for every connection, so the first one tells.
  std::optional<bool> inherits;
};

struct Serving : detail::ServerState {
  using ServerState::ServerState;

  // Closes every copy of the listener, each on its own context; the
  // listener is closed once all are (`closed_listeners`). A copy already
  // gone was shut when its loop ended.
  void CloseListeners(std::shared_ptr<Serving> self) {
    std::lock_guard lock(listeners_mu);
    for (auto& weak : listeners) {
      if (auto l = weak.lock()) {
        asio::post(l->io, [self, l] { self->Shut(*l); });
      }
    }
  }

  // On `l`'s context.
  void Shut(Listener& l) {
    boost::system::error_code ec;
    l.acceptor.close(ec);
    l.backoff.cancel();
    if (!l.shut) {
      l.shut = true;
      closed_listeners.fetch_add(1);
    }
  }

  // True before Serve too: nothing listens then.
  bool ListenerClosed() {
    std::lock_guard lock(listeners_mu);
    return closed_listeners.load() == listeners.size();
  }

  // One per context, in the order of `contexts`, once Serve made them.
  std::mutex listeners_mu;
  std::vector<std::weak_ptr<Listener>> listeners;
  std::atomic<size_t> closed_listeners{0};
  // Set by the first accept loop to end, which reports the end.
  std::atomic<bool> ended{false};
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

// Serves a connection just accepted on `l`, unless its peer holds its
// share of connections already: then it is closed at once.
void StartAccepted(const std::shared_ptr<Serving>& s, Listener& l, int fd,
                   const sockaddr_in& peer) {
  fairshare::Connection share;
  if (s->ledger) {
    share = s->ledger->Open(ntohl(peer.sin_addr.s_addr));
    if (!share) {
      ::close(fd);
      return;
    }
  }
  if (!l.inherits) l.inherits = detail::CarriesAcceptedOptions(fd);
  if (!*l.inherits) detail::ConfigureAccepted(fd);
  detail::StartConnection(s, l.io, fd, peer, std::move(share));
}

asio::awaitable<Error> AcceptAll(const std::shared_ptr<Serving>& s,
                                 Listener& l) {
  std::chrono::milliseconds delay{0};
  boost::system::error_code ec;
  auto local = l.acceptor.local_endpoint(ec);
  const std::string where = "accept tcp4 " + local.address().to_string() + ":" +
                            std::to_string(local.port()) + ": ";
  if (l.broken) co_return *l.broken;
  for (;;) {
    // Only Shutdown closes the listener, and it says so first: the
    // descriptor is never used once it may have been closed.
    if (s->shutting_down || !l.acceptor.is_open()) {
      co_return Error::Code(kServerClosed);
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(l.acceptor.native_handle(),
                       reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      delay = std::chrono::milliseconds(0);
      StartAccepted(s, l, fd, peer);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [wait_ec] = co_await l.acceptor.async_wait(
          asio::ip::tcp::acceptor::wait_read, kTuple);
      if (wait_ec && !s->shutting_down && l.acceptor.is_open()) {
        co_return Error::Code(where + wait_ec.message());
      }
      continue;
    }
    Error failure = Error::Code(where + "accept4: " + detail::ErrnoText(err));
    if (!IsTemporary(err)) co_return failure;
    delay = delay.count() == 0 ? kFirstRetry : std::min(delay * 2, kMaxRetry);
    logline::Diagnostic("http: Accept error: " + failure.text() +
                        "; retrying in " + FormatDelay(delay));
    l.backoff.expires_after(delay);
    co_await l.backoff.async_wait(kTuple);
  }
}

// The first loop to end, however it ended, closes every copy of the
// listener (nobody may connect any more), which ends the other loops, and
// reports its end.
asio::awaitable<void> AcceptLoop(
    std::shared_ptr<Serving> s, std::shared_ptr<Listener> l,
    std::shared_ptr<std::function<void(Error)>> on_end) {
  Error end = co_await AcceptAll(s, *l);
  s->Shut(*l);
  if (s->ended.exchange(true)) co_return;
  s->CloseListeners(s);
  (*on_end)(std::move(end));
}

}  // namespace

struct Server::Impl : Serving {
  using Serving::Serving;
};

Server::Server(std::vector<asio::io_context*> contexts, Handler handler,
               Limits limits, std::shared_ptr<fairshare::Ledger> ledger)
    : impl_(std::make_shared<Impl>(std::move(contexts), std::move(handler),
                                   limits, std::move(ledger))) {}

Server::~Server() {
  // After a shutdown every copy is closed already, and nothing is left to
  // post to contexts that may no longer run.
  if (!impl_->ListenerClosed()) impl_->CloseListeners(impl_);
}

void Server::Serve(asio::ip::tcp::acceptor acceptor,
                   std::function<void(Error)> on_end) {
  auto s = impl_;
  auto end = std::make_shared<std::function<void(Error)>>(std::move(on_end));
  // The listening descriptor, from whichever context it was opened on,
  // goes to the first context, and a duplicate of it to each other one.
  // (Release fails only for a closed acceptor; the loops then end at once.)
  // Every copy is made before any loop starts: a loop that ends at once
  // closes the first descriptor.
  boost::system::error_code ec;
  const int fd = acceptor.release(ec);
  std::vector<std::shared_ptr<Listener>> made;
  {
    std::lock_guard lock(s->listeners_mu);
    for (asio::io_context* io : s->contexts) {
      made.push_back(std::make_shared<Listener>(*io));
      s->listeners.push_back(made.back());
    }
  }
  std::vector<std::pair<int, int>> copies;  // descriptor, errno of the dup
  for (size_t i = 0; i < made.size(); ++i) {
    int copy = i == 0 || fd < 0 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    copies.emplace_back(copy, copy < 0 ? errno : 0);
  }
  for (size_t i = 0; i < made.size(); ++i) {
    const int copy = copies[i].first, err = copies[i].second;
    asio::io_context& io = made[i]->io;
    asio::post(io, [s, l = std::move(made[i]), fd, copy, err, end] {
      boost::system::error_code ec;
      if (fd < 0) {
        l->broken = Error::Code("accept tcp4: listener not open");
      } else if (copy < 0) {
        l->broken = Error::Code("accept tcp4: dup: " + detail::ErrnoText(err));
      } else if (l->acceptor.assign(asio::ip::tcp::v4(), copy, ec); ec) {
        ::close(copy);
        l->broken = Error::Code("accept tcp4: " + ec.message());
      }
      // A shutdown (or the end of another loop) came first.
      if (l->shut || s->shutting_down) s->Shut(*l);
      asio::co_spawn(l->io, AcceptLoop(s, l, end), asio::detached);
    });
  }
}

Result<void> Server::Shutdown(const ctx::Context& ctx) {
  auto s = impl_;
  s->shutting_down = true;
  s->CloseListeners(s);
  auto poll = kFirstPoll;
  for (;;) {
    // Read before the count: each copy of the listener is counted closed
    // on its context after the last connection it accepted registered
    // itself, so a connection accepted while the shutdown began is counted.
    const bool listener_closed = s->ListenerClosed();
    size_t open = 0;
    {
      std::lock_guard lock(s->mu);
      open = s->conns.size();
      for (detail::PeerConnection* c : s->conns) {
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
