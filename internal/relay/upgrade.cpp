/*
 * Checks a hub's 101 answer against the protocol the peer asked for, then joins the two
 * connections as plain byte streams. The checks come before the hub's socket is taken over and
 * before a byte goes to the peer, so a mismatch can still be returned as an error. Once the 101 is
 * being written, a failure aborts the peer's connection and yields nullopt, the same result as a
 * finished stream.
 */
#include "internal/relay/upgrade.h"

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include "internal/httpfields/fields.h"

namespace relay {

namespace http = boost::beast::http;
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr size_t kPiece = 32768;

// Copies `from` to `to`, starting with the bytes already read from `from`,
// until either fails or `from` ends.
template <class From, class To>
asio::awaitable<void> Pump(From& from, To& to, std::string pending) {
  boost::system::error_code ec;
  // Puts a failure in ec instead of throwing; each operation overwrites ec, so it is tested before
  // the next one starts.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  if (!pending.empty()) {
    co_await asio::async_write(to, asio::buffer(pending), token);
    if (ec) co_return;
  }
  std::unique_ptr<char[]> buf(new char[kPiece]);
  for (;;) {
    size_t n =
        co_await from.async_read_some(asio::buffer(buf.get(), kPiece), token);
    if (ec) co_return;
    co_await asio::async_write(to, asio::buffer(buf.get(), n), token);
    if (ec) co_return;
  }
}

}  // namespace

std::string UpgradeType(const http::fields& h) {
  if (!httpfields::HasToken(h, http::field::connection, "upgrade")) return "";
  auto it = h.find(http::field::upgrade);
  if (it == h.end()) return "";
  return std::string(it->value());
}

bool IsPrint(std::string_view s) {
  for (char c : s) {
    // A byte from 0x80 up fails either way: it is negative where char is signed and above '~'
    // where it is not.
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

asio::awaitable<std::optional<Error>> SwitchProtocols(
    httpserver::ResponseWriter& w, httpserver::Request& r,
    std::unique_ptr<hubtransport::Response> res, std::string requested) {
  std::string offered = UpgradeType(res->headers);
  if (requested.empty()) {
    co_return Error::Code("hub switched protocols unasked");
  }
  if (!IsPrint(offered)) {
    co_return Error::Code("hub tried to switch to an invalid protocol");
  }
  // An answer that names no protocol passes IsPrint as an empty string and is refused here.
  if (!boost::beast::iequals(offered, requested)) {
    co_return Error::Code("hub switched to another protocol than requested");
  }
  auto hub = res->TakeOver();
  if (!hub) co_return hub.error();

  for (const auto& f : res->headers) {
    w.Header().insert(f.name_string(), f.value());
  }
  auto sent = co_await w.WriteHeader(101);
  if (!sent) {
    w.Abort();
    co_return std::nullopt;
  }
  auto peer = w.Hijack();
  if (!peer) {
    w.Abort();
    co_return std::nullopt;
  }
  httpserver::PeerSocket& peer_socket = *peer->socket;
  tcp::socket& hub_socket = hub->first;
  {
    // The end of the request's context wakes both copies: shutdown() is
    // safe from the context's thread, and the subscription is released
    // before either socket can be closed.
    int peer_fd = peer_socket.native_handle();
    int hub_fd = hub_socket.native_handle();
    ctx::Subscription stop = r.context.OnDone([peer_fd, hub_fd] {
      ::shutdown(peer_fd, SHUT_RDWR);
      ::shutdown(hub_fd, SHUT_RDWR);
    });
    // Pump ends normally even after a read or write error, so || takes the first copy to end as
    // the winner and cancels the other.
    co_await (Pump(peer_socket, hub_socket, std::move(peer->buffered)) ||
              Pump(hub_socket, peer_socket, std::move(hub->second)));
  }
  boost::system::error_code ignored;
  hub_socket.close(ignored);
  co_return std::nullopt;
}

}  // namespace relay
