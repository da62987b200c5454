// The reply side: framing of replies, interim answers, the protocol switch,
// abort, and the request context.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <mutex>

#include "internal/testing/rawconn.h"
#include "internal/testing/server.h"

namespace httpserver {
namespace {

using testing_support::Answer;
using testing_support::Get;
using testing_support::RawConn;
using testing_support::ReadBody;

// Runs coroutine handlers inside a live server and checks both what their own calls return and
// what a raw client reads off the wire. Start installs a handler and makes port_ valid, so it has
// to come before a RawConn connects; ReadReply then takes one reply at a time from that
// connection, interim ones included. Handlers run beside the test body, not within it, so values
// cross over through a promise or a locked vector. Whether a connection is still in step is shown
// by sending a further request on it and reading a complete answer.
class ReplyTest : public testing_support::ServerFixture {};

// A failed write is recorded without ending the handler: the fatal ASSERT macros expand to a plain
// return, which a coroutine may not contain. The text is only viewed, so it must stay alive until
// the caller's co_await finishes.
asio::awaitable<void> WriteText(ResponseWriter& w, std::string_view text) {
  auto r = co_await w.Write(asio::buffer(text));
  EXPECT_TRUE(r.has_value()) << r.error().text();
}

// The end of a body is marked by a length when one was declared or the whole body is known before
// the header leaves. Otherwise HTTP/1.1 gets chunks, and HTTP/1.0, which has no chunked coding,
// gets a connection close.
TEST_F(ReplyTest, FramesByLengthChunksOrClose) {
  // The size has to exceed what the reply holds back before sending. If the buffer grew past 10000
  // bytes, /big would finish inside it and get a length, as /small does.
  const std::string big(10000, 'b');
  Start([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.target == "/length") {
      w.Header().set(http::field::content_length, "5");
      co_await WriteText(w, "hello");
    } else if (r.target == "/small") {
      co_await WriteText(w, "small");  // finished in the buffer: a length
    } else if (r.target == "/empty") {
      // nothing written: 200 with an empty body
    } else if (r.target == "/big") {
      co_await WriteText(w, big);
    } else if (r.target == "/flushed") {
      // The flush sends the header while the total is still open, so even this two-byte body goes
      // out in chunks instead of with a length of 2.
      co_await WriteText(w, "a");
      (void)co_await w.Flush();
      co_await WriteText(w, "b");
    }
  });
  struct Case {
    std::string target;
    std::string version;
    std::string body;
    std::string length;  // Content-Length of the reply, "" for none
    bool chunked;
    // When true, the client also waits for the server to end the connection; false adds no check.
    bool closed;
  };
  const std::vector<Case> cases = {
      {"/length", "1.1", "hello", "5", false, false},
      {"/small", "1.1", "small", "5", false, false},
      {"/empty", "1.1", "", "0", false, false},
      {"/big", "1.1", big, "", true, false},
      {"/flushed", "1.1", "ab", "", true, false},
      {"/big", "1.0", big, "", false, true},
      {"/small", "1.0", "small", "5", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " HTTP/" + c.version);
    // Each case needs its own connection, because the HTTP/1.0 rows end theirs.
    RawConn client(port_);
    client.Send("GET " + c.target + " HTTP/" + c.version +
                "\r\nHost: a\r\n\r\n");
    auto r = client.ReadReply();
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.body);
    // Looking up an absent field yields an empty string, so "" in the table means that the header
    // was not sent.
    EXPECT_EQ(r.headers[http::field::content_length], c.length);
    EXPECT_EQ(r.headers[http::field::transfer_encoding],
              c.chunked ? "chunked" : "");
    if (c.closed) {
      EXPECT_TRUE(client.WaitClosed());
    }
  }
}

TEST_F(ReplyTest, ChunkedReplyCarriesTrailers) {
  Start([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // The name is announced in the header, before the value is known; the field itself can only
    // follow the last chunk.
    w.Header().set(http::field::trailer, "X-Sum");
    (void)co_await w.WriteHeader(200);
    co_await WriteText(w, "part one, ");
    (void)co_await w.Flush();
    co_await WriteText(w, "part two");
    w.Trailer().set("X-Sum", "17");
  });
  RawConn client(port_);
  client.Send(Get("/"));
  auto r = client.ReadReply();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.headers[http::field::transfer_encoding], "chunked");
  EXPECT_EQ(r.headers[http::field::trailer], "X-Sum");
  EXPECT_EQ(r.body, "part one, part two");
  EXPECT_EQ(r.trailers["X-Sum"], "17");
  // A second complete reply shows that the trailer section was ended properly and that nothing of
  // it is mistaken for the next status line.
  client.Send(Get("/"));
  EXPECT_TRUE(client.ReadReply().complete);
}

TEST_F(ReplyTest, HeadAndBodylessStatusesCarryNoBody) {
  Start([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.target == "/204") {
      (void)co_await w.WriteHeader(204);
      // A 204 has no body by definition, so the write is refused and the handler learns of it,
      // rather than the byte being dropped unnoticed.
      auto wrote = co_await w.Write(asio::buffer("x", 1));
      EXPECT_FALSE(wrote.has_value());
    } else {
      co_await Answer(w, 200, "body");
    }
  });
  RawConn client(port_);
  client.Send("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n");
  // The reader must be told that it is a reply to HEAD: a Content-Length there describes a body
  // that does not follow, and waiting for one would hang.
  auto r = client.ReadReply(/*to_head=*/true);
  EXPECT_EQ(r.status, 200u);
  client.Send(Get("/204"));
  r = client.ReadReply();
  EXPECT_EQ(r.status, 204u);
  EXPECT_EQ(r.body, "");
  // Nothing stray was left on the wire between the replies.
  client.Send(Get("/"));
  EXPECT_EQ(client.ReadReply().body, "body");
}

TEST_F(ReplyTest, WritesPastTheDeclaredLengthFailAndShortRepliesClose) {
  Start([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.Header().set(http::field::content_length, "4");
    co_await WriteText(w, "abc");
    if (r.target == "/over") {
      // Three of the four declared bytes are used, so these two would make five. The write is
      // refused whole: "d" is not taken from it, which is why the next one-byte write still fits
      // and the client reads "abcd".
      auto over = co_await w.Write(asio::buffer("de", 2));
      EXPECT_FALSE(over.has_value());
      co_await WriteText(w, "d");
    }
  });
  RawConn client(port_);
  client.Send(Get("/over"));
  EXPECT_EQ(client.ReadReply().body, "abcd");
  client.Send(Get("/short"));
  auto r = client.ReadReply();
  // Three of four declared bytes cannot form a complete reply, so the client sees the stream end
  // early and can tell the body is truncated.
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.body, "abc");
}

TEST_F(ReplyTest, InterimAnswersPrecedeTheFinalReply) {
  Start([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.Header().set(http::field::link, "</style.css>; rel=preload");
    // An interim reply carries the fields that Header() holds at that moment, and they stay there
    // afterwards.
    auto early = co_await w.WriteInterim(103);
    EXPECT_TRUE(early.has_value());
    // Without the erase, the link would be repeated in the 100 below.
    w.Header().erase(http::field::link);
    // WriteHeader with a 1xx status other than 101 sends an interim reply and commits nothing, so
    // the 200 can still follow.
    EXPECT_TRUE((co_await w.WriteHeader(100)).has_value());
    // 101 ends HTTP on the connection, so it is not accepted as an interim status.
    EXPECT_FALSE((co_await w.WriteInterim(101)).has_value());
    co_await Answer(w, 200, "final");
    // Once the final header is committed, an interim reply would land inside or after the final
    // one.
    EXPECT_FALSE((co_await w.WriteInterim(103)).has_value());
  });
  RawConn client(port_);
  client.Send(Get("/"));
  auto hints = client.ReadReply();
  EXPECT_EQ(hints.status, 103u);
  EXPECT_EQ(hints.headers[http::field::link], "</style.css>; rel=preload");
  auto cont = client.ReadReply();
  EXPECT_EQ(cont.status, 100u);
  EXPECT_FALSE(cont.headers.count(http::field::link));
  auto final = client.ReadReply();
  EXPECT_EQ(final.status, 200u);
  EXPECT_EQ(final.body, "final");
}

// Echoes the hijacked stream until the peer ends it.
asio::awaitable<void> Echo(Hijacked h) {
  // The server may have read past the request before the switch. Those bytes come first in the
  // stream, so they are echoed before the socket is read; if this write fails, the loop is
  // skipped.
  auto [ec, n] = co_await asio::async_write(
      *h.socket, asio::buffer(h.buffered), asio::as_tuple(asio::use_awaitable));
  char buf[1024];
  while (!ec) {
    std::tie(ec, n) = co_await h.socket->async_read_some(
        asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::tie(ec, n) = co_await asio::async_write(
        *h.socket, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
  }
}

// If getsockopt fails, v keeps -1, which matches none of the expected values, so the comparison in
// the caller fails visibly.
int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

// Two connections switched to another protocol: the socket the handler
// takes over carries the connection's settings each time, from the
// service's own listener, which passes them on where the kernel copies
// them, and from a bare one, which never does.
// `start` serves the handler and returns the port.
void SwitchTwiceAndCheckOptions(std::function<uint16_t(Handler)> start) {
  std::mutex mu;
  std::vector<std::vector<int>> seen;
  uint16_t port =
      start([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        // The refusal leaves the reply usable: the header can still be set and the 101 sent.
        EXPECT_FALSE(w.Hijack().has_value());  // no 101 yet
        w.Header().set(http::field::connection, "Upgrade");
        w.Header().set(http::field::upgrade, "echo");
        EXPECT_TRUE((co_await w.WriteHeader(101)).has_value());
        auto h = w.Hijack();
        EXPECT_TRUE(h.has_value());
        // Dereferencing a result that holds an error is undefined, and the expectation above does
        // not stop the handler.
        if (!h) co_return;
        int fd = h->socket->native_handle();
        {
          // The inner block releases the lock before the co_await below; held across a suspension,
          // it could block the test thread or be released on a different thread.
          std::lock_guard lock(mu);
          seen.push_back({fcntl(fd, F_GETFD) & FD_CLOEXEC,
                          IntOption(fd, IPPROTO_TCP, TCP_NODELAY),
                          IntOption(fd, SOL_SOCKET, SO_KEEPALIVE),
                          IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                          IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL),
                          IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT)});
        }
        co_await Echo(*h);
      });
  // The first connection tells the server whether the listener passes the
  // settings on; the second relies on what it learnt.
  for (int i = 0; i < 2; ++i) {
    RawConn client(port);
    // The first bytes of the new protocol travel with the request.
    client.Send(Get("/", "Connection: Upgrade\r\nUpgrade: echo\r\n") + "ping ");
    auto r = client.ReadReply();
    EXPECT_EQ(r.status, 101u);
    EXPECT_EQ(r.headers[http::field::upgrade], "echo");
    client.Send("pong");
    // Ending the client's side gives Echo its end of stream. The handler then returns, the socket
    // closes, and ReadUntilClosed can finish.
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadUntilClosed(), "ping pong");
  }
  std::lock_guard lock(mu);
  // Two equal rows in the order pushed: close-on-exec set, no-delay on, keepalive on, first probe
  // after 15 s of silence, further probes 15 s apart, 9 of them.
  EXPECT_EQ(seen,
            (std::vector<std::vector<int>>(2, {FD_CLOEXEC, 1, 1, 15, 15, 9})));
}

TEST_F(ReplyTest, SwitchHandsOverTheConnectionWithItsOptions) {
  SwitchTwiceAndCheckOptions([&](Handler h) {
    Start(std::move(h));
    return port_;
  });
}

TEST_F(ReplyTest, SwitchHandsOverTheOptionsOfABareListenersConnections) {
  SwitchTwiceAndCheckOptions([&](Handler h) {
    // Port 0 lets the kernel pick a free port, which port_ reports after Start.
    asio::ip::tcp::acceptor bare(executor(), {asio::ip::tcp::v4(), 0});
    bare.native_non_blocking(true);  // as the server expects
    Start(std::move(h), std::move(bare));
    return port_;
  });
}

TEST_F(ReplyTest, AbortTruncatesTheReply) {
  Start([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.Header().set(http::field::content_length, "100");
    co_await WriteText(w, "0123456789");
    (void)co_await w.Flush();
    // These ten bytes are still buffered when Abort comes, so they are dropped; only the ten
    // flushed before reach the client, out of the 100 declared.
    co_await WriteText(w, "never sent");
    w.Abort();
    EXPECT_FALSE((co_await w.Write(asio::buffer("x", 1))).has_value());
  });
  RawConn client(port_);
  client.Send(Get("/"));
  auto r = client.ReadReply();
  EXPECT_EQ(r.status, 200u);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.body, "0123456789");
}

TEST_F(ReplyTest, CloseAfterReplyEndsTheConnection) {
  Start([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // Called before the header is sent, so that the reply can still announce the close. The
    // request itself would have allowed the connection to stay open.
    w.CloseAfterReply();
    co_await Answer(w, 503, "busy");
  });
  RawConn client(port_);
  client.Send(Get("/"));
  auto r = client.ReadReply();
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "busy");
  EXPECT_EQ(r.headers[http::field::connection], "close");
  EXPECT_TRUE(client.WaitClosed());
}

// Waits until the request's context ends (or 5 s pass) and reports its
// error text through `ended`.
asio::awaitable<void> AwaitContext(Request& r,
                                   std::promise<std::string>& ended) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex, std::chrono::seconds(5));
  // The context may end on another thread, and a timer must not be used from two at once, so the
  // cancel is posted to the coroutine's executor. It completes the wait early.
  auto sub = r.context.OnDone([&] { asio::post(ex, [&] { wake.cancel(); }); });
  co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  auto err = r.context.Err();
  ended.set_value(err ? err->text() : "still running");
}

TEST_F(ReplyTest, ContextEndsWhenThePeerGoes) {
  std::promise<std::string> ended;
  Start([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await AwaitContext(r, ended);
  });
  RawConn client(port_);
  // With an empty body and a handler that does no I/O, only the server's own watch on the
  // connection can notice that the peer has gone.
  client.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
  client.Close();
  EXPECT_EQ(ended.get_future().get(), "context canceled");
}

TEST_F(ReplyTest, ContextEndsWhenTheWriteLimitPasses) {
  Limits l = TestLimits();
  l.write = std::chrono::milliseconds(200);
  std::promise<std::string> ended;
  Start(
      [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        co_await AwaitContext(r, ended);
        EXPECT_FALSE((co_await w.Flush()).has_value());
      },
      l);
  RawConn client(port_);
  client.Send(Get("/"));
  EXPECT_EQ(ended.get_future().get(), "context canceled");
  // Nothing was committed before the 200 ms ran out, so the client gets no bytes at all, not even
  // a status line.
  EXPECT_EQ(client.ReadUntilClosed(), "");
}

TEST_F(ReplyTest, WritesFailWhenTheWriteLimitPasses) {
  // The peer never reads: the write in flight when the limit passes is
  // cancelled.
  Limits l = TestLimits();
  l.write = std::chrono::milliseconds(300);
  std::promise<std::string> failed;
  Start(
      [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        const std::string piece(1 << 16, 'x');
        // 4096 pieces of 64 KiB make 256 MiB, far more than socket buffers hold, so a write has to
        // stall while the client reads nothing.
        for (int i = 0; i < 4096; ++i) {
          auto wrote = co_await w.Write(asio::buffer(piece));
          if (!wrote) {
            failed.set_value(wrote.error().text());
            co_return;
          }
        }
        failed.set_value("all written");
      },
      l);
  RawConn client(port_);
  client.Send(Get("/"));
  EXPECT_EQ(failed.get_future().get(), "i/o timeout");
}

// Writes until a write fails.
asio::awaitable<void> WriteForever(ResponseWriter& w) {
  const std::string piece(1 << 16, 'x');
  while ((co_await w.Write(asio::buffer(piece))).has_value()) {
  }
}

TEST_F(ReplyTest, BodyReadsAndWritesYieldToTheCallersCancellation) {
  using namespace asio::experimental::awaitable_operators;
  // A body that never comes, and a peer that never reads: in both cases
  // the timer wins the race, and the socket operation must let go at once
  // rather than at the (30 s) limits.
  std::promise<size_t> winner;
  Start(
      [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(50));
        // as_tuple makes the timer's completion a plain value. The || operator takes the first
        // branch that ends without throwing and cancels the other; the timer is the second
        // operand, hence index 1.
        auto timer = t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (r.target == "/read") {
          auto raced = co_await (ReadBody(r) || std::move(timer));
          // The race returns only after the cancelled branch has ended too, so a socket operation
          // that ignored the cancellation would hold this up.
          winner.set_value(raced.index());
        } else {
          auto raced = co_await (WriteForever(w) || std::move(timer));
          winner.set_value(raced.index());
        }
      },
      Limits{});
  RawConn reader(port_);
  reader.Send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n");
  auto done = winner.get_future();
  // Ten seconds lies between the 50 ms timer and the 30 s limits: an operation that ended only at
  // its limit would fail here.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), 1u);

  // A promise can be set once and gives out one future, so the second half needs a new one. The
  // handler captured winner by reference and sees the replacement.
  winner = {};
  RawConn writer(port_);
  writer.Send(Get("/write"));
  done = winner.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), 1u);
}

// "partial" is still in the buffer when the exception leaves the handler. The abort discards it,
// so the client reads nothing, neither a 200 nor an error status.
TEST_F(ReplyTest, HandlerExceptionAbortsTheConnection) {
  Start([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await WriteText(w, "partial");
    throw std::runtime_error("handler bug");
  });
  RawConn client(port_);
  client.Send(Get("/"));
  EXPECT_EQ(client.ReadUntilClosed(), "");
}

}  // namespace
}  // namespace httpserver
