// A write that needs no trip through the event loop when the socket can
// take the bytes at once, which it can for almost every write of a small
// exchange. An asynchronous write costs a completion queued, a turn of the
// loop and a coroutine resumed even when its first send took everything;
// SendNow is that first send, done by the caller, who goes on to an
// asynchronous write only for what is left.
#ifndef VELNOR_INTERNAL_NETIO_SENDNOW_H_
#define VELNOR_INTERNAL_NETIO_SENDNOW_H_

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>

namespace netio {

// Sends what the socket `fd` takes without waiting, in one system call,
// from the first buffers of `buffers` (as many as one call carries).
// Returns the bytes sent; `ec` is set on a failure of the connection
// (EPIPE, ECONNRESET, ...), and left clear when the socket took nothing now
// (a full send buffer): the caller then writes asynchronously. No signal is
// raised for a connection the peer has closed.
std::size_t SendNow(int fd, std::span<const boost::asio::const_buffer> buffers,
                    boost::system::error_code& ec);

// Drops the first `n` bytes from `buffers`, a vector-like container of
// const_buffer: what is left to send after `n` went out.
template <class Buffers>
void Consume(Buffers& buffers, std::size_t n) {
  auto it = buffers.begin();
  while (it != buffers.end() && n >= it->size()) {
    n -= it->size();
    ++it;
  }
  buffers.erase(buffers.begin(), it);
  if (n > 0 && !buffers.empty()) buffers.front() += n;
}

}  // namespace netio

#endif  // VELNOR_INTERNAL_NETIO_SENDNOW_H_
