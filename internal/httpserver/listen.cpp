// The service's listening socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include "internal/httpserver/server.h"
#include "internal/httpserver/sockets.h"

namespace httpserver {
namespace {

#ifndef IPPROTO_MPTCP
constexpr int IPPROTO_MPTCP = 262;
#endif

// A failed step of one attempt: the system call's name ("bind"; empty when
// the system's error stands alone) and its errno.
struct Failure {
  const char* step;
  int err;
};

// One complete attempt with `protocol`; returns the listening descriptor or
// the failed step. Nothing stays open on failure.
std::expected<int, Failure> Attempt(int protocol, const std::string& device,
                                    uint32_t address, uint16_t port) {
  int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) return std::unexpected(Failure{"socket", errno});
  auto fail = [fd](const char* step) {
    Failure f{step, errno};
    ::close(fd);
    return std::unexpected(f);
  };
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail("setsockopt");
  }
  // The device name goes in as its bytes, without a terminating zero.
  if (!device.empty() &&
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(),
                   static_cast<socklen_t>(device.size())) != 0) {
    return fail("");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind");
  }
  // The kernel caps the backlog at net.core.somaxconn, the system's
  // default; asking for the most there is gets exactly that.
  if (::listen(fd, std::numeric_limits<int>::max()) != 0) {
    return fail("listen");
  }
  // Accepted connections take these from the listener where the kernel
  // copies them (the server checks on its first connection), which saves
  // five system calls per connection.
  detail::ConfigureAccepted(fd);
  return fd;
}

// The acceptor on the descriptor of a successful attempt; `prefix` starts
// the error text.
Result<asio::ip::tcp::acceptor> Adopt(asio::io_context& io,
                                      std::expected<int, Failure> fd,
                                      const std::string& prefix) {
  if (!fd) {
    std::string step = fd.error().step;
    return Fail(prefix + (step.empty() ? "" : step + ": ") +
                detail::ErrnoText(fd.error().err));
  }
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(asio::ip::tcp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Fail(prefix + ec.message());
  }
  return acceptor;
}

}  // namespace

Result<asio::ip::tcp::acceptor> Listen(asio::io_context& io,
                                       const std::string& device,
                                       uint16_t port) {
  // Multipath TCP first; any failure of that attempt is forgotten and the
  // whole listen is done again on plain TCP, whose outcome counts.
  auto fd = Attempt(IPPROTO_MPTCP, device, INADDR_ANY, port);
  if (!fd) fd = Attempt(IPPROTO_TCP, device, INADDR_ANY, port);
  return Adopt(io, fd, "listen tcp4 :" + std::to_string(port) + ": ");
}

Result<asio::ip::tcp::acceptor> ListenAt(asio::io_context& io, uint32_t address,
                                         uint16_t port) {
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return Adopt(
      io, Attempt(IPPROTO_TCP, "", address, port),
      "listen tcp4 " + std::string(text) + ":" + std::to_string(port) + ": ");
}

}  // namespace httpserver
