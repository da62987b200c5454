// Test support: one blocking TCP connection that writes exact bytes and
// reads HTTP messages with Beast's parsers, for either end of a test's
// connection: a peer talking to the server, or a scripted hub's side of a
// connection the transport opened (see hub.h).
//
// Every operation ends after 20 seconds (RawConn::kLimit), so a fault makes
// a test fail instead of hanging.
#ifndef VELNOR_INTERNAL_TESTING_RAWCONN_H_
#define VELNOR_INTERNAL_TESTING_RAWCONN_H_

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

namespace http = boost::beast::http;

// A request as it was read off the wire.
struct WireRequest {
  std::string method;
  std::string target;
  http::fields headers;   // every field: the header's, then the trailer's
  http::fields trailers;  // the trailer's alone
  std::string body;       // decoded (no chunk framing); partial when cut off
  std::string bytes;      // exactly as received, framing and all
  bool complete = false;  // false when the connection ended mid-message
  bool closed = false;    // the other side closed (end of file or reset)

  explicit operator bool() const { return complete; }
};

// A reply as it was read off the wire. An interim (1xx) answer is a reply
// of its own.
struct WireReply {
  unsigned status = 0;
  std::string reason;     // of the status line
  http::fields headers;   // every field: the header's, then the trailer's
  http::fields trailers;  // the trailer's alone
  std::string body;       // decoded; partial when cut off
  bool complete = false;  // the whole reply arrived
};

// One connection, used by one thread at a time; only Close may be called
// from another thread while an operation runs.
class RawConn {
 public:
  static constexpr std::chrono::milliseconds kLimit{20000};

  // Connects to `host`:`port`, from `source` when it is not empty (an
  // address of the test's namespace, port chosen by the system). A failure
  // to connect is a test failure; every later operation then fails.
  explicit RawConn(uint16_t port, std::string_view host = "127.0.0.1",
                   std::string_view source = {});
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  // The other end's port.
  uint16_t peer_port() const { return peer_port_; }

  // Writes all of `bytes`; false when the connection failed or the limit
  // passed first.
  bool Write(std::string_view bytes);
  // Write, for callers that expect it to succeed: a failure is a test
  // failure.
  void Send(std::string_view bytes);

  // One whole request, or as much as came before the connection ended or
  // the limit passed (see WireRequest::complete).
  WireRequest ReadRequest();
  // One whole reply, or as much as came. `to_head`: the reply to a HEAD
  // request, which has no body.
  WireReply ReadReply(bool to_head = false);
  // Up to `n` bytes as they come (at least one); empty when the connection
  // ended or the limit passed.
  std::string ReadSome(size_t n);
  // Exactly `n` bytes; fewer when the connection ended or the limit passed.
  std::string ReadBytes(size_t n);
  // Everything until the other side closes (end of file or reset); nullopt
  // when it did not close within the limit.
  std::optional<std::string> ReadUntilClosed();
  // True when the other side closed the connection within the limit;
  // whatever arrives before is dropped.
  bool WaitClosed();

  // Ends the sending direction; reads go on.
  void ShutdownWrite();
  // Ends the connection both ways (the other side sees the end of file).
  // The descriptor stays open until the object is destroyed, so this is
  // safe from another thread while an operation waits.
  void Close();

 protected:
  // Takes over the connected socket `fd`.
  struct Adopted {
    int fd;
  };
  explicit RawConn(Adopted a);

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  static Deadline NewDeadline();
  // Waits until `fd_` is ready for `events`; false when the deadline passed.
  bool WaitReady(short events, Deadline deadline);
  // Reads what has come into buf_; false when the connection ended (then
  // closed_ is set, for an end of file or a reset) or the deadline passed.
  bool Fill(Deadline deadline);
  // Parses one message out of buf_, reading more as needed. Returns the
  // number of fields that belong to the header (the rest are trailers);
  // `wire`, when given, receives the bytes the parser took.
  template <class Parser>
  size_t Parse(Parser& p, std::string* wire);

  int fd_ = -1;
  uint16_t peer_port_ = 0;
  std::string buf_;      // read, not yet handed out
  bool closed_ = false;  // a read saw the end of the connection
};

// "GET <target> HTTP/1.1" with Host and `extra` header lines (each ending
// in CRLF).
std::string Get(std::string_view target, std::string_view extra = "");

// All values of `name` in `h`, in order.
std::vector<std::string> Values(const http::fields& h, std::string_view name);

// The names of all fields of `h`, in order.
std::vector<std::string> Names(const http::fields& h);

}  // namespace testing_support

#endif  // VELNOR_INTERNAL_TESTING_RAWCONN_H_
