// The least an Asio and Beast forwarder does per exchange: a yardstick for
// the gateway's own cost, run by forward.py as the contender "floor".
//
// One io_context per thread, each accepting on its own duplicate of one
// listening socket (as the gateway does). A peer connection is one coroutine
// that reads a request whole with Beast, sends it to the hub on a kept
// connection of its thread, reads the answer whole and sends it back. No
// rule of the gateway is applied: no admission, no header screen, no
// deadlines, no streaming, no limits beyond Beast's own. Every idle hub
// connection is kept, as HAProxy keeps them, unless MAX_IDLE bounds how
// many are kept in all (as the gateway keeps 2). Small bodies only: each is
// held in memory.
//
//   forward_floor LISTEN_ADDR:PORT HUB_ADDR:PORT THREADS [MAX_IDLE]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

int max_idle = INT_MAX;
std::atomic<int> idle_count{0};

// The hub connections of one thread that are idle now.
struct HubPool {
  tcp::endpoint hub;
  std::vector<tcp::socket> idle;
};

asio::awaitable<void> Serve(tcp::socket peer, HubPool& pool) {
  error_code ec;
  auto await = asio::redirect_error(asio::use_awaitable, ec);
  beast::flat_buffer in;
  beast::flat_buffer hub_in;
  for (;;) {
    http::request<http::string_body> req;
    co_await http::async_read(peer, in, req, await);
    if (ec) break;
    bool peer_keeps = req.keep_alive();
    req.set("X-Velnor-Peer", "10.240.0.9");
    req.keep_alive(true);

    tcp::socket hub(peer.get_executor());
    if (!pool.idle.empty()) {
      hub = std::move(pool.idle.back());
      pool.idle.pop_back();
      --idle_count;
    } else {
      co_await hub.async_connect(pool.hub, await);
      if (ec) break;
      hub.set_option(tcp::no_delay(true), ec);
      hub_in.clear();
    }
    co_await http::async_write(hub, req, await);
    if (ec) break;
    http::response<http::string_body> res;
    co_await http::async_read(hub, hub_in, res, await);
    if (ec) break;
    bool hub_keeps = res.keep_alive();
    res.keep_alive(peer_keeps);
    co_await http::async_write(peer, res, await);
    if (ec) break;
    // An answer leaves nothing buffered, so the buffer goes on with the
    // next hub connection this peer takes.
    bool keep = hub_keeps && hub_in.size() == 0;
    if (keep && idle_count.fetch_add(1) >= max_idle) {
      --idle_count;
      keep = false;
    }
    if (keep) pool.idle.push_back(std::move(hub));
    if (!peer_keeps) break;
  }
}

asio::awaitable<void> Accept(tcp::acceptor acceptor, HubPool& pool) {
  for (;;) {
    error_code ec;
    tcp::socket peer = co_await acceptor.async_accept(
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    peer.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(peer), pool),
                   asio::detached);
  }
}

tcp::endpoint Endpoint(const std::string& text) {
  auto colon = text.rfind(':');
  return {asio::ip::make_address(text.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(
        stderr, "usage: %s LISTEN_ADDR:PORT HUB_ADDR:PORT THREADS [MAX_IDLE]\n",
        argv[0]);
    return 2;
  }
  if (argc == 5) max_idle = std::stoi(argv[4]);
  tcp::endpoint listen = Endpoint(argv[1]);
  tcp::endpoint hub = Endpoint(argv[2]);
  int threads = std::max(1, std::stoi(argv[3]));

  asio::io_context first(1);
  tcp::acceptor listener(first, listen, /*reuse_address=*/true);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<HubPool>> pools;
  for (int i = 0; i < threads; ++i) {
    auto& io = *contexts.emplace_back(std::make_unique<asio::io_context>(1));
    auto& pool =
        *pools.emplace_back(std::make_unique<HubPool>(HubPool{hub, {}}));
    tcp::acceptor acceptor(io, listen.protocol(),
                           ::dup(listener.native_handle()));
    asio::co_spawn(io, Accept(std::move(acceptor), pool), asio::detached);
  }
  std::vector<std::thread> running;
  for (auto& io : contexts) running.emplace_back([&io] { io->run(); });
  for (auto& t : running) t.join();
}
