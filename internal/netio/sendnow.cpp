/*
 * Gathers the non-empty buffers into one sendmsg call that neither waits nor raises SIGPIPE. A
 * count below the total offered is a normal result, and the caller must keep the rest.
 */
#include "internal/netio/sendnow.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace netio {
namespace {

// Buffers carried by one call; the rest go with the asynchronous write.
constexpr std::size_t kMaxPieces = 16;

}  // namespace

std::size_t SendNow(int fd, std::span<const boost::asio::const_buffer> buffers,
                    boost::system::error_code& ec) {
  ec.clear();
  iovec iov[kMaxPieces];
  std::size_t count = 0;
  for (const auto& b : buffers) {
    if (count == kMaxPieces) break;
    // Empty buffers use up no slot, and if nothing else is given no system call is made.
    if (b.size() == 0) continue;
    iov[count].iov_base = const_cast<void*>(b.data());
    iov[count].iov_len = b.size();
    ++count;
  }
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<std::size_t>(n);
  // An interrupted call sent nothing, so it is reported like a full socket: 0 bytes and no error.
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ec.assign(errno, boost::system::system_category());
  }
  return 0;
}

}  // namespace netio
