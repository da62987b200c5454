/*
 * Gives tests a plain TCP connection on which they control and see the exact bytes. Sockets are
 * non-blocking, and each operation sets one deadline that its sends, receives and polls share, so
 * a silent peer ends in a failed result instead of a hang. Reads go through Fill, which appends to
 * `buf_`; the parsing and byte readers take from its front and leave the rest for the next call.
 * `closed_` records that the peer's end was seen, which tells a close from a timeout.
 */
#include "internal/testing/rawconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

namespace testing_support {
namespace {

using boost::system::error_code;

// Far above anything a test sends; the server's own cap is what tests
// probe, not this one.
constexpr uint32_t kFieldsLimit = 1 << 20;

// 0 when the peer is already gone or the descriptor is bad.
uint16_t PeerPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Needed for adopted sockets, which may arrive in blocking mode: Fill and Write count on EAGAIN to
// get to the poll that keeps the deadline.
void SetNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool ParseAddress(std::string_view text, uint16_t port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  // Takes dotted IPv4 text only, no host names. The copy supplies the terminating NUL that a
  // string_view need not have.
  return ::inet_pton(AF_INET, std::string(text).c_str(), &out.sin_addr) == 1;
}

using Deadline = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events`, or shows an error the next call on
// it reports; false when `deadline` passed first.
bool WaitFd(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    // The cast above rounds down, so with 0.4 ms left it gives 0 and poll would return at once,
    // over and over; the extra millisecond makes it wait.
    int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n > 0) return true;
    // An interrupted or timed-out poll goes round again with the remaining time worked out afresh.
    if (n < 0 && errno != EINTR) return false;
  }
}

// A non-blocking socket connected to `host`:`port` from `source` (any
// address when empty); -1, and a test failure, when that fails.
int Connect(std::string_view host, uint16_t port, std::string_view source,
            Deadline deadline) {
  const std::string to_text = std::string(host) + ":" + std::to_string(port);
  sockaddr_in to{}, from{};
  if (!ParseAddress(host, port, to) ||
      (!source.empty() && !ParseAddress(source, 0, from))) {
    ADD_FAILURE() << "bad address: " << to_text << " from " << source;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // `err` is passed by value, so the errno of the failed call is kept even if reporting or close
  // changes it.
  auto fail = [&](const char* what, int err) {
    ADD_FAILURE() << what << " " << to_text << ": " << std::strerror(err);
    if (fd >= 0) ::close(fd);
    return -1;
  };
  if (fd < 0) return fail("socket for", errno);
  if (!source.empty() &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    return fail("bind to reach", errno);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    return fd;
  }
  if (errno != EINPROGRESS) return fail("connect to", errno);
  // A connect in progress makes the socket writable when it ends, whether it worked or not;
  // SO_ERROR below tells which.
  if (!WaitFd(fd, POLLOUT, deadline)) return fail("connect to", ETIMEDOUT);
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return fail("connect to", err);
  return fd;
}

}  // namespace

// A failed connect leaves `fd_` at -1. The other methods check for that and return failure or
// nothing, so a test can go on after the recorded failure.
RawConn::RawConn(uint16_t port, std::string_view host, std::string_view source)
    : fd_(Connect(host, port, source, NewDeadline())),
      peer_port_(fd_ >= 0 ? port : 0) {}

// Takes over the descriptor; the destructor closes it.
RawConn::RawConn(Adopted a) : fd_(a.fd), peer_port_(PeerPort(a.fd)) {
  SetNonBlocking(fd_);
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

RawConn::Deadline RawConn::NewDeadline() {
  return std::chrono::steady_clock::now() + kLimit;
}

bool RawConn::WaitReady(short events, Deadline deadline) {
  return fd_ >= 0 && WaitFd(fd_, events, deadline);
}

// Returns true as soon as some bytes were added, without waiting for more. False means closed, out
// of time or a socket error, and only the first of these sets `closed_`.
bool RawConn::Fill(Deadline deadline) {
  if (closed_ || fd_ < 0) return false;
  char tmp[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    // A reset counts as a close, since a peer that closes with unread data may send one.
    if (n == 0 || errno == ECONNRESET) {
      closed_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !WaitReady(POLLIN, deadline)) return false;
  }
}

bool RawConn::Write(std::string_view bytes) {
  // One deadline for the whole text, however many sends it takes.
  Deadline deadline = NewDeadline();
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // kill the test binary instead of returning an error.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN || !WaitReady(POLLOUT, deadline)) {
      return false;
    }
  }
  return true;
}

void RawConn::Send(std::string_view bytes) {
  if (!Write(bytes)) ADD_FAILURE() << "send: " << std::strerror(errno);
}

// Feeds `buf_` to the parser until the message is done, broken or out of time, and returns how
// many fields the header had. The parser starts out not eager, so it stops after the header, and
// the fields can be counted before trailer fields join the same container. Bytes after the message
// stay in `buf_`. If `wire` is given, it gets the bytes the parser consumed.
template <class Parser>
size_t RawConn::Parse(Parser& p, std::string* wire) {
  p.header_limit(kFieldsLimit);
  p.body_limit(boost::none);
  Deadline deadline = NewDeadline();
  size_t header_fields = 0;
  for (;;) {
    if (!buf_.empty()) {
      error_code ec;
      size_t n = p.put(boost::asio::buffer(buf_), ec);
      if (wire != nullptr) wire->append(buf_, 0, n);
      buf_.erase(0, n);
      // need_more only says that the bytes so far end inside an element. Any other error ends the
      // parse, and the caller sees an incomplete message.
      if (ec && ec != http::error::need_more) break;
      if (p.is_header_done() && !p.eager()) {
        // Fields arriving from now on are the trailer's.
        header_fields = std::distance(p.get().begin(), p.get().end());
        p.eager(true);
      }
      if (p.is_done()) break;
      // Progress was made, so the rest of `buf_` is tried before waiting on the socket; the
      // message may already be there in full.
      if (n > 0) continue;
    }
    if (!Fill(deadline)) {
      // The end of the connection ends a message delimited by it; a parser
      // that got nothing would take it for an empty message.
      error_code ec;
      if (p.got_some()) p.put_eof(ec);
      break;
    }
  }
  if (!p.is_header_done()) return 0;
  return header_fields;
}

namespace {

// Copies the fields of `m` into `all`, and those past the first
// `header_fields` into `trailers` too.
template <class Message>
void SplitFields(const Message& m, size_t header_fields, http::fields& all,
                 http::fields& trailers) {
  // With header_fields 3 and four fields, the one at index 3 goes into both containers. insert,
  // unlike set, keeps repeated names.
  size_t i = 0;
  for (const auto& f : m) {
    all.insert(f.name_string(), f.value());
    if (i++ >= header_fields) trailers.insert(f.name_string(), f.value());
  }
}

}  // namespace

WireRequest RawConn::ReadRequest() {
  WireRequest out;
  http::request_parser<http::string_body> p;
  size_t header_fields = Parse(p, &out.bytes);
  // Set before the early return, so a request cut off inside its header still reports its bytes
  // and whether the peer closed.
  out.complete = p.is_done();
  out.closed = closed_;
  if (!p.is_header_done()) return out;
  const auto& m = p.get();
  out.method = std::string(m.method_string());
  out.target = std::string(m.target());
  SplitFields(m, header_fields, out.headers, out.trailers);
  out.body = m.body();
  return out;
}

WireReply RawConn::ReadReply(bool to_head) {
  WireReply out;
  http::response_parser<http::string_body> p;
  // A reply to HEAD may carry a Content-Length but has no body; without this the parser would wait
  // for one until the deadline.
  p.skip(to_head);
  size_t header_fields = Parse(p, nullptr);
  out.complete = p.is_done();
  if (!p.is_header_done()) return out;
  const auto& m = p.get();
  out.status = m.result_int();
  out.reason = std::string(m.reason());
  SplitFields(m, header_fields, out.headers, out.trailers);
  out.body = m.body();
  return out;
}

// Returns what is at hand, up to `n` bytes, and waits only when nothing is buffered. Empty on a
// close, a timeout or an error.
std::string RawConn::ReadSome(size_t n) {
  if (buf_.empty() && !Fill(NewDeadline())) return "";
  size_t k = std::min(n, buf_.size());
  std::string out = buf_.substr(0, k);
  buf_.erase(0, k);
  return out;
}

// Waits for all `n` bytes and returns fewer only when the connection or the time ran out. With 10
// bytes buffered and `n` 4, it returns 4 and keeps 6.
std::string RawConn::ReadBytes(size_t n) {
  Deadline deadline = NewDeadline();
  while (buf_.size() < n && Fill(deadline)) {
  }
  size_t k = std::min(n, buf_.size());
  std::string out = buf_.substr(0, k);
  buf_.erase(0, k);
  return out;
}

std::optional<std::string> RawConn::ReadUntilClosed() {
  Deadline deadline = NewDeadline();
  while (Fill(deadline)) {
  }
  // nullopt means the end was not seen in time; an empty string means the peer closed with nothing
  // left to read.
  if (!closed_) return std::nullopt;
  return std::exchange(buf_, "");
}

bool RawConn::WaitClosed() {
  Deadline deadline = NewDeadline();
  // Drops what was received, so use it only when the remaining bytes do not matter.
  buf_.clear();
  while (Fill(deadline)) buf_.clear();
  return closed_;
}

// Ends the sending side only: the peer reads end of stream, and its answer can still be read here.
void RawConn::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawConn::Close() {
  // Shuts down rather than closes, because another thread may be blocked on the descriptor. That
  // thread wakes up, and the number cannot be reused before the destructor closes it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// `extra` holds whole header lines, each with its own line end, such as "X: 1\r\n"; the last
// "\r\n" is the blank line that ends the header.
std::string Get(std::string_view target, std::string_view extra) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" +
         std::string(extra) + "\r\n";
}

// One entry per field of that name, in any letter case; empty when there is none.
std::vector<std::string> Values(const http::fields& h, std::string_view name) {
  std::vector<std::string> out;
  auto [first, last] = h.equal_range(name);
  for (auto it = first; it != last; ++it) out.emplace_back(it->value());
  return out;
}

std::vector<std::string> Names(const http::fields& h) {
  std::vector<std::string> out;
  for (const auto& f : h) out.emplace_back(f.name_string());
  return out;
}

}  // namespace testing_support
