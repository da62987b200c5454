/*
 * Runs SendNow over real local socket pairs, for the ordinary, full, closed and many-buffer cases,
 * and checks Consume on plain memory. The many-buffer test joins the two in the loop a caller
 * would use: send, drop what went out, send again.
 */
#include "internal/netio/sendnow.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace netio {
namespace {

using boost::asio::const_buffer;

// Both ends of a connected stream socket pair, closed at the end.
struct Pair {
  // Stays -1 if socketpair fails, so the destructor has nothing to close.
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Reads until want bytes have come, since one read may return fewer. The read blocks, so asking
  // for more than was sent would hang while the other end is open.
  std::string Drain(size_t want) {
    std::string got;
    char b[4096];
    while (got.size() < want) {
      ssize_t n = ::read(fd[1], b, sizeof b);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    return got;
  }
};

TEST(SendNow, SendsEveryBufferInOrder) {
  Pair p;
  // The empty buffer in the middle must neither stop the send nor add to it: 4 + 0 + 1 + 4 = 9.
  std::vector<const_buffer> bufs{boost::asio::buffer("head", 4), const_buffer(),
                                 boost::asio::buffer("-", 1),
                                 boost::asio::buffer("body", 4)};
  boost::system::error_code ec;
  EXPECT_EQ(SendNow(p.fd[0], bufs, ec), 9u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(p.Drain(9), "head-body");
}

TEST(SendNow, FullSocketTakesNothingAndIsNoFailure) {
  Pair p;
  std::string block(1 << 16, 'x');
  boost::system::error_code ec;
  size_t total = 0;
  // The bound keeps the test finite; the loop normally ends at the first send that takes nothing.
  for (int i = 0; i < 1000; ++i) {
    size_t n = SendNow(p.fd[0], {{boost::asio::buffer(block)}}, ec);
    ASSERT_FALSE(ec) << ec.message();
    total += n;
    if (n == 0) break;
  }
  EXPECT_GT(total, 0u);
  // Full now: nothing more goes, and nothing failed.
  EXPECT_EQ(SendNow(p.fd[0], {{boost::asio::buffer(block)}}, ec), 0u);
  EXPECT_FALSE(ec);
}

TEST(SendNow, ClosedPeerIsAFailureWithoutSignal) {
  Pair p;
  ::close(p.fd[1]);
  // Keeps the destructor from closing the same descriptor number twice.
  p.fd[1] = -1;
  boost::system::error_code ec;
  // A raised SIGPIPE would end the test binary here.
  EXPECT_EQ(SendNow(p.fd[0], {{boost::asio::buffer("x", 1)}}, ec), 0u);
  EXPECT_EQ(ec.value(), EPIPE);
}

TEST(SendNow, ManyBuffersGoOutOverSeveralCalls) {
  Pair p;
  std::string text;
  for (int i = 0; i < 40; ++i) text += static_cast<char>('a' + i % 26);
  std::vector<const_buffer> bufs;
  // One buffer for each byte gives 40, more than the 16 one call carries, so three calls of 16, 16
  // and 8 are enough. The buffers point into text, which must not change from here on.
  for (size_t i = 0; i < text.size(); ++i) bufs.push_back({&text[i], 1});
  boost::system::error_code ec;
  size_t calls = 0;
  while (!bufs.empty() && calls < 10) {
    size_t n = SendNow(p.fd[0], bufs, ec);
    ASSERT_FALSE(ec);
    ASSERT_GT(n, 0u);
    Consume(bufs, n);
    ++calls;
  }
  EXPECT_TRUE(bufs.empty());
  EXPECT_EQ(p.Drain(text.size()), text);
}

TEST(Consume, DropsWholeBuffersAndTrimsTheNext) {
  const std::string text = "abcdefghijkl";  // buffers of 3, 4 and 5 bytes
  struct Case {
    size_t n;
    std::string left;
    size_t buffers;
  };
  // For n = 5 the first buffer goes whole and the second loses two bytes, leaving "fghijkl" in two
  // buffers. For 3, 7 and 12 the cut falls on a buffer's end, and no empty buffer may remain.
  for (const Case& c :
       {Case{0, "abcdefghijkl", 3}, Case{2, "cdefghijkl", 3},
        Case{3, "defghijkl", 2}, Case{5, "fghijkl", 2}, Case{7, "hijkl", 1},
        Case{11, "l", 1}, Case{12, "", 0}}) {
    std::vector<const_buffer> bufs{
        {text.data(), 3}, {text.data() + 3, 4}, {text.data() + 7, 5}};
    Consume(bufs, c.n);
    std::string left;
    for (auto b : bufs)
      left.append(static_cast<const char*>(b.data()), b.size());
    EXPECT_EQ(left, c.left) << "n=" << c.n;
    EXPECT_EQ(bufs.size(), c.buffers) << "n=" << c.n;
    EXPECT_EQ(boost::asio::buffer_size(bufs), c.left.size());
  }
}

}  // namespace
}  // namespace netio
