/*
 * Plays the hub for tests over real, blocking TCP sockets. ScriptedHub listens on a port the
 * kernel picks, and its acceptor thread starts one thread per connection, which runs the script
 * with a HubConn to read requests and send raw bytes. The set of live connections and the list of
 * script threads are shared under one mutex; through them the destructor shuts down sockets that
 * scripts may still block on and then joins the threads.
 */
#include "internal/hubtransport/test_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <memory>
#include <stdexcept>

#include "internal/testing/netns.h"

namespace hubtransport::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// A socket that keeps a copy of every byte read through it, so a request
// can be framed by Beast and still be compared byte for byte.
struct RecordingStream {
  asio::ip::tcp::socket& socket;
  std::string& log;

  template <class Buffers>
  size_t read_some(const Buffers& b, error_code& ec) {
    size_t n = socket.read_some(b, ec);
    log += beast::buffers_to_string(beast::buffers_prefix(n, b));
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

sockaddr_in HubAddr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, testing_support::kHubAddress, &a.sin_addr) != 1) {
    throw std::runtime_error("bad hub address");
  }
  return a;
}

uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("getsockname");
  }
  return ntohs(a.sin_port);
}

int BindHub() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = HubAddr(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("bind on the hub address");
  }
  return fd;
}

}  // namespace

HubConn::HubConn(int fd, int index) : socket_(io_), index_(index) {
  socket_.assign(asio::ip::tcp::v4(), fd);
  peer_port_ = socket_.remote_endpoint().port();
}

HubConn::~HubConn() = default;

std::optional<std::string> HubConn::ReadRequest() {
  // The buffer may already hold bytes read past the previous request; they start this one's log.
  // With 10 left over, 90 more read and an 80-byte request, 20 stay buffered and the log is cut
  // from 100 to 80.
  std::string log = beast::buffers_to_string(buffer_.data());
  RecordingStream stream{socket_, log};
  http::request_parser<http::string_body> parser;
  // Lifts Beast's default limit on request bodies.
  parser.body_limit(boost::none);
  error_code ec;
  http::read(stream, buffer_, parser, ec);
  if (ec) return std::nullopt;
  last_ = parser.release();
  log.resize(log.size() - buffer_.size());  // bytes of a later request
  return log;
}

void HubConn::Send(std::string_view bytes) {
  error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
}

// Takes the buffered bytes first, and all of them, so the result can be longer than `n`; it is
// shorter when the connection ends early.
std::string HubConn::ReadBytes(size_t n) {
  std::string out = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  if (out.size() < n) {
    std::string more(n - out.size(), '\0');
    error_code ec;
    size_t got = asio::read(socket_, asio::buffer(more), ec);
    out += more.substr(0, got);
  }
  return out;
}

bool HubConn::WaitClosed() {
  char b[4096];
  for (;;) {
    error_code ec;
    socket_.read_some(asio::buffer(b), ec);
    if (ec) {
      return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
  }
}

// Shuts down rather than closes, so a script thread blocked on the socket wakes while the
// descriptor still belongs to `socket_`.
void HubConn::Close() { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

ScriptedHub::ScriptedHub(Script script) : script_(std::move(script)) {
  listen_fd_ = BindHub();
  if (::listen(listen_fd_, 64) != 0) throw std::runtime_error("listen");
  port_ = BoundPort(listen_fd_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedHub::~ScriptedHub() {
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  // Once the acceptor has ended, the descriptor can be closed and no further script can be added
  // behind the loop below or Join.
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    for (HubConn* c : live_) c->Close();
  }
  Join();
}

void ScriptedHub::Join() {
  std::vector<std::thread> running;
  {
    std::lock_guard lock(mu_);
    running.swap(scripts_);
  }
  // Joined without the mutex: each script thread takes it at its end to leave `live_`, so holding
  // it here would deadlock.
  for (auto& t : running) t.join();
}

void ScriptedHub::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int index = accepted_.fetch_add(1);
    auto conn = std::make_shared<HubConn>(fd, index);
    std::lock_guard lock(mu_);
    live_.insert(conn.get());  // before the script runs: see ~ScriptedHub
    scripts_.emplace_back([this, conn] {
      script_(*conn);
      std::lock_guard lock(mu_);
      live_.erase(conn.get());
    });
  }
}

// The port was just free on the hub address and has no listener, so a connect is refused unless
// something else takes it meanwhile.
uint16_t ClosedPort() {
  int fd = BindHub();
  uint16_t port = BoundPort(fd);
  ::close(fd);
  return port;
}

}  // namespace hubtransport::testing
