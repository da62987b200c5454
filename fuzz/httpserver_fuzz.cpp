// libFuzzer target for the HTTP server's request handling with the Gateway
// as its handler. The input is what a peer sends on one connection: request
// lines, headers, bodies (chunked or not), possibly several requests. It is
// fed through one end of a socket pair whose other end the server's real
// connection code serves as a peer at 10.240.0.5; everything runs on one
// io_context in this thread until the connection has ended.
//
// The process first moves into a network namespace of its own, with no
// address and its loopback down: the hub (10.20.0.5) is unreachable there
// at once, and no packet can leave it. Only then is the peer admitted, so
// requests to /exchange/session and /exchange/challenge go through the
// proxy's header handling to a connection attempt that fails (503). For
// /exchange/sample the body is first read whole here, so that body framing
// (lengths, chunks, trailers, 100-continue) is exercised. Without a
// namespace of its own (not root) the peer is never admitted.
//
// Properties checked: the bytes sent back are a sequence of well-formed
// HTTP responses; each status is one the server or the Gateway gives
// (100, 200 for OPTIONS *, 400, 403, 404, 431, 503, 505); every Gateway
// reply carries "Cache-Control: no-store" and the JSON error body of its
// status.
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/connectgateway/gateway.h"
#include "internal/httpserver/peer_connection.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using connectgateway::detail::Verdict;
using local = asio::local::stream_protocol;

asio::awaitable<void> Handle(connectgateway::Gateway& g,
                             httpserver::ResponseWriter& w,
                             httpserver::Request& r) {
  if (r.target == "/exchange/sample" &&
      connectgateway::detail::CheckRequest(r.method, r.target) ==
          Verdict::kAdmit) {
    char buf[4096];
    for (;;) {
      auto n = co_await r.body->ReadSome(asio::buffer(buf));
      if (!n || *n == 0) break;
    }
  }
  co_await g.ServeHTTP(w, r);
}

struct Harness {
  Harness() {
    ::signal(SIGPIPE, SIG_IGN);
    // Before anything can open a socket: every one of this thread's
    // sockets then belongs to the new namespace.
    const bool isolated = ::unshare(CLONE_NEWNET) == 0;
    auto g = connectgateway::New("http://10.20.0.5:1", "key", nullptr,
                                 io.get_executor());
    FUZZ_CHECK(g.has_value());
    gateway = std::move(*g);
    if (isolated) {
      // Admits the peer without a synchronisation pass.
      gateway->Peers().Publish(std::make_shared<const connectgateway::PeerMap>(
          connectgateway::PeerMap{{"10.240.0.5", "fuzz"}}));
    }
    httpserver::Limits limits;
    // Nothing here waits on the clock unless the server hangs; these only
    // bound such a hang. A small header cap makes 431 reachable.
    limits.read_header = limits.read = limits.write = limits.idle =
        std::chrono::milliseconds(2000);
    limits.max_header_bytes = 4096;
    connectgateway::Gateway* gw = gateway.get();
    state = std::make_shared<httpserver::detail::ServerState>(
        std::vector<asio::io_context*>{&io},
        [gw](httpserver::ResponseWriter& w, httpserver::Request& r) {
          return Handle(*gw, w, r);
        },
        limits, nullptr);
  }
  asio::io_context io;
  std::unique_ptr<connectgateway::Gateway> gateway;
  std::shared_ptr<httpserver::detail::ServerState> state;
};

asio::awaitable<void> Send(local::socket& s, std::string_view in) {
  // A write cut short by the server's close needs nothing more than the
  // shutdown below.
  auto written = co_await asio::async_write(
      s, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
  (void)written;
  boost::system::error_code ignored;
  s.shutdown(local::socket::shutdown_send, ignored);
}

asio::awaitable<void> Receive(local::socket& s, std::string& out) {
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(
        asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) co_return;
  }
}

std::string_view ExpectedCode(unsigned status) {
  switch (status) {
    case 400:
      return "BAD_REQUEST";
    case 403:
      return "FORBIDDEN";
    case 404:
      return "NOT_FOUND";
    case 503:
      return "CONNECT_CENTRE_UNAVAILABLE";
  }
  return "";
}

// Checks every response in `out`, in order.
void CheckResponses(std::string_view out) {
  while (!out.empty()) {
    http::response_parser<http::string_body> p;
    p.header_limit(1 << 16);
    boost::system::error_code ec;
    size_t used = 0;
    while (!p.is_header_done()) {
      size_t n = p.put(asio::buffer(out.substr(used)), ec);
      FUZZ_CHECK(!ec && n > 0);
      used += n;
    }
    p.eager(true);
    std::string_view rest = out.substr(used);
    // A reply to HEAD has a length but no body: the next reply follows.
    bool bodiless =
        !p.is_done() && (rest.empty() || rest.starts_with("HTTP/1."));
    while (!bodiless && !p.is_done()) {
      size_t n = p.put(asio::buffer(out.substr(used)), ec);
      if (ec == http::error::need_more && used == out.size()) {
        p.put_eof(ec);  // a body delimited by the close
        FUZZ_CHECK(!ec);
        break;
      }
      FUZZ_CHECK(!ec || ec == http::error::need_more);
      used += n;
    }
    const auto& m = p.get();
    unsigned status = m.result_int();
    FUZZ_CHECK(status == 100 || status == 200 || status == 400 ||
               status == 403 || status == 404 || status == 431 ||
               status == 503 || status == 505);
    if (m[http::field::content_type] == "application/json") {
      FUZZ_CHECK(m[http::field::cache_control] == "no-store");
      std::string_view code = ExpectedCode(status);
      FUZZ_CHECK(!code.empty());
      if (!bodiless) {
        FUZZ_CHECK(m.body() ==
                   R"({"error":{"code":")" + std::string(code) + "\"}}\n");
      }
    }
    out.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          0, fds) == 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(40312);
  peer.sin_addr.s_addr = htonl(0x0af00005);  // 10.240.0.5
  httpserver::detail::StartConnection(h->state, h->io, fds[0], peer, {});

  local::socket client(h->io, local(), fds[1]);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  asio::co_spawn(h->io, Send(client, in), asio::detached);
  asio::co_spawn(h->io, Receive(client, out), asio::detached);
  h->io.restart();
  h->io.run();
  if (std::getenv("FUZZ_DUMP")) std::fwrite(out.data(), 1, out.size(), stderr);
  CheckResponses(out);
  return 0;
}
