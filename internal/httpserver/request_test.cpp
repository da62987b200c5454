// The request side: framing refusals, the header cap, OPTIONS "*", time
// limits, keep-alive and body decoding.
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/rawconn.h"
#include "internal/testing/server.h"

namespace httpserver {
namespace {

using testing_support::Answer;
using testing_support::Get;
using testing_support::RawConn;
using testing_support::ReadBody;

// Sends literal request text to a live server and judges from the replies how it was parsed,
// limited and framed. StartEcho serves a handler that reads the body and reflects method, target,
// body or read error, and trailers into a 200 reply, so one string comparison covers what the
// handler saw; two tests install their own handler instead. calls_ tells requests that reached the
// handler from those the server settled alone, and is read only after the client has seen the
// reply or the close. A connection's fate is checked by sending another request on it or by
// waiting for its end.
class RequestTest : public testing_support::ServerFixture {
 protected:
  // Serves every request with 200 and "<method> <target> <body>", counting
  // the requests that reach the handler.
  void StartEcho(Limits limits = TestLimits()) {
    Start(
        [this](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
          // Counted before the body is read, so a request whose body later fails still counts as
          // having reached the handler.
          ++calls_;
          auto body = co_await ReadBody(r);
          // A failed read becomes text in a 200 reply, so tests of broken bodies look for "error:
          // " rather than for a status. With an empty body the text ends in a space, as in "GET /b
          // ".
          std::string text = r.method + " " + r.target + " " +
                             (body ? *body : "error: " + body.error().text());
          // Trailers follow the last chunk, so they are looked up only after the body has been
          // read to its end.
          for (const auto& f : r.body->Trailers()) {
            text += " " + std::string(f.name_string()) + "=" +
                    std::string(f.value());
          }
          co_await Answer(w, 200, text);
        },
        limits);
  }

  // Atomic because handlers increment it while the test thread reads it.
  std::atomic<int> calls_{0};
};

TEST_F(RequestTest, RefusesAmbiguousFramingWithoutReachingTheHandler) {
  StartEcho();
  // Each request is followed by bytes that a lax parser would take for a
  // body or a second request.
  const std::string tail = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    // Rows that leave the status out expect 400.
    unsigned status = 400;
  };
  const std::vector<Case> cases = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n"},
      {"chunked not alone", "Transfer-Encoding: chunked, gzip\r\n"},
      {"chunked not last", "Transfer-Encoding: gzip, chunked\r\n"},
      {"coding list over lines",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked twice",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"TE then CL", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
      {"CL then TE", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
      {"gzip TE then CL", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"},
      {"conflicting lengths", "Content-Length: 5\r\nContent-Length: 6\r\n"},
      {"bad length", "Content-Length: 5x\r\n"},
      {"folded line", "X-A: one\r\n two\r\n"},
      {"folded with tab", "X-A: one\r\n\ttwo\r\n"},
      {"second Host", "Host: other\r\n"},
      {"malformed field", "No colon here\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn client(port_);
    // The prefix already holds one Host line, which is what makes the "second Host" row a
    // duplicate. Each head ends its own line, so the bare line end after it closes the header.
    client.Send("POST /x HTTP/1.1\r\nHost: a\r\n" + c.head + "\r\n" + tail);
    auto r = client.ReadReply();
    EXPECT_EQ(r.status, c.status);
    // Once the framing is in doubt, nobody can say where the next request starts, so the refusal
    // must also end the connection.
    EXPECT_EQ(r.headers[http::field::connection], "close");
    EXPECT_TRUE(client.WaitClosed());
  }
  // Here head holds the entire request, because the cause of the refusal lies in the request line,
  // the version or the missing Host, which the shared prefix above would supply.
  const std::vector<Case> whole = {
      {"missing Host", "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"TE on HTTP/1.0",
       "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"HTTP/2.0 line", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"HTTP/0.9 line", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", 505},
      {"HTTP/1.2 line", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", 505},
      {"fold after request line", "GET / HTTP/1.1\r\n Host: a\r\n\r\n"},
  };
  for (const auto& c : whole) {
    SCOPED_TRACE(c.name);
    RawConn client(port_);
    client.Send(c.head + tail);
    EXPECT_EQ(client.ReadReply().status, c.status);
    EXPECT_TRUE(client.WaitClosed());
  }
  // Zero also covers the /smuggled request in each tail: had any of those bytes been taken for a
  // request, the handler would have counted it.
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(RequestTest, AcceptsRepeatedIdenticalLengthsAndHTTP10WithoutHost) {
  StartEcho();
  RawConn client(port_);
  // Two equal lengths leave no doubt about the framing, so they act as a single 3 and the body is
  // "abc".
  client.Send(
      "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n"
      "Content-Length: 3\r\n\r\nabc");
  auto r = client.ReadReply();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "POST /a abc");
  RawConn old(port_);
  // Host became mandatory with HTTP/1.1, so this request is valid without one.
  old.Send("GET /b HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.ReadReply().body, "GET /b ");
}

// Request line plus header of exactly `size` bytes, blank line included.
std::string HeaderOfSize(size_t size) {
  std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  // The fixed parts take 32 and 4 bytes, so a size of 20480 gets 20444 bytes of padding. The size
  // must be at least 36, or the unsigned subtraction wraps round to a huge count.
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST_F(RequestTest, HeaderCapIs20480BytesThen431AndClose) {
  // Uses the default limits rather than the test ones, since the default cap is what is being
  // pinned.
  StartEcho(Limits{});
  {
    RawConn client(port_);
    client.Send(HeaderOfSize(20480));
    auto r = client.ReadReply();
    EXPECT_EQ(r.status, 200u) << r.body;
  }
  // 20481 is the first size over the cap and fixes the boundary exactly; 70000 lies far beyond it
  // and must get the same orderly answer.
  for (size_t size : {20481u, 70000u}) {
    SCOPED_TRACE(size);
    RawConn client(port_);
    client.Send(HeaderOfSize(size));
    auto r = client.ReadReply();
    EXPECT_EQ(r.status, 431u);
    EXPECT_EQ(r.headers[http::field::connection], "close");
    EXPECT_TRUE(client.WaitClosed());
  }
  // Only the request of exactly 20480 bytes got as far as the handler.
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(RequestTest, OptionsStarIsAnsweredByTheServer) {
  StartEcho();
  RawConn client(port_);
  client.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
  auto r = client.ReadReply();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers[http::field::content_length], "0");
  EXPECT_EQ(r.body, "");
  // The connection stays usable, and OPTIONS on a path is the handler's.
  client.Send("OPTIONS /p HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(client.ReadReply().body, "OPTIONS /p ");
  // One call, for /p: the "*" request was answered without the handler.
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(RequestTest, KeepAliveFollowsTheRequestAndProtocol) {
  StartEcho();
  {
    RawConn client(port_);
    for (int i = 0; i < 3; ++i) {
      client.Send(Get("/k" + std::to_string(i)));
      auto r = client.ReadReply();
      EXPECT_EQ(r.body, "GET /k" + std::to_string(i) + " ");
      // Staying open is the default in HTTP/1.1, so the reply says nothing about it.
      EXPECT_FALSE(r.headers.count(http::field::connection));
      // Checks only the shape of the date, such as two-digit days and a literal GMT, not whether
      // it is the current time.
      EXPECT_TRUE(std::regex_match(
          std::string(r.headers[http::field::date]),
          std::regex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                     "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
          << r.headers[http::field::date];
    }
  }
  struct Case {
    std::string request;
    std::string connection;  // expected reply header
    bool kept;
  };
  // HTTP/1.0 closes by default, so its plain request gets no Connection header, while one that
  // asks for keep-alive has to see that confirmed in the reply.
  const std::vector<Case> cases = {
      {Get("/c", "Connection: close\r\n"), "close", false},
      {"GET /o HTTP/1.0\r\n\r\n", "", false},
      {"GET /o HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn client(port_);
    client.Send(c.request);
    auto r = client.ReadReply();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers[http::field::connection], c.connection);
    if (c.kept) {
      // Repeating the request on the same connection is the proof that it was kept.
      client.Send(c.request);
      EXPECT_EQ(client.ReadReply().status, 200u);
    } else {
      EXPECT_TRUE(client.WaitClosed());
    }
  }
}

TEST_F(RequestTest, PipelinedRequestsAreAnsweredInOrder) {
  // The first handler lingers, so that what the peer sends meanwhile comes
  // in through the read that watches for the peer's end, which runs on as
  // the wait for the next request.
  Start([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.target == "/slow") {
      // The wait has to outlast the 30 ms pause between sends, so that the second send arrives
      // while this handler is still running.
      asio::steady_timer t(co_await asio::this_coro::executor,
                           std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await Answer(w, 200, r.target);
  });
  const std::string next = Get("/next");
  // A header larger than one read takes.
  const std::string big =
      Get("/big", "X-Pad: " + std::string(6000, 'p') + "\r\n");
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // with a pause between two
    bool read_first;  // the first answer is read before the second send
    std::string second;
  } cases[] = {
      {"with the first", {Get("/slow") + next}, false, "/next"},
      {"while the first runs", {Get("/slow"), next}, false, "/next"},
      {"a large one while the first runs", {Get("/slow"), big}, false, "/big"},
      {"in pieces once idle",
       {Get("/slow"), next.substr(0, 10), next.substr(10)},
       true,
       "/next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn client(port_);
    for (size_t i = 0; i < c.sends.size(); ++i) {
      // When the first answer was read beforehand, this pause falls in the idle time instead, and
      // in the last row it also separates the two halves of the request.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      client.Send(c.sends[i]);
      if (i == 0 && c.read_first) EXPECT_EQ(client.ReadReply().body, "/slow");
    }
    if (!c.read_first) EXPECT_EQ(client.ReadReply().body, "/slow");
    // The answers come back in the order of the requests, whichever way the second one arrived.
    EXPECT_EQ(client.ReadReply().body, c.second);
  }
}

TEST_F(RequestTest, TimeLimitsCloseSilentConnections) {
  Limits l = TestLimits();
  // Both limits are shortened: a connection's first header and the wait between two requests are
  // timed out separately.
  l.read_header = std::chrono::milliseconds(200);
  l.idle = std::chrono::milliseconds(200);
  StartEcho(l);
  {
    SCOPED_TRACE("nothing sent after connecting");
    RawConn client(port_);
    EXPECT_EQ(client.ReadUntilClosed(), "");
  }
  {
    SCOPED_TRACE("header never finished");
    RawConn client(port_);
    // The blank line that would end the header is left out, so no request ever exists and the
    // close comes without a reply.
    client.Send("GET / HTTP/1.1\r\nHost: a\r\n");
    EXPECT_EQ(client.ReadUntilClosed(), "");
  }
  {
    SCOPED_TRACE("idle after a request");
    RawConn client(port_);
    client.Send(Get("/"));
    EXPECT_EQ(client.ReadReply().status, 200u);
    EXPECT_TRUE(client.WaitClosed());
  }
  // Only the third connection delivered a complete request.
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(RequestTest, BodyReadFailsWhenTheReadLimitPasses) {
  Limits l = TestLimits();
  l.read = std::chrono::milliseconds(300);
  StartEcho(l);
  RawConn client(port_);
  // Ten bytes are declared and two arrive. After 300 ms the read fails, yet the handler can still
  // answer. The connection must close, as the missing eight bytes could otherwise be confused with
  // a later request.
  client.Send("POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nab");
  auto r = client.ReadReply();
  EXPECT_EQ(r.body, "POST /b error: i/o timeout");
  EXPECT_EQ(r.headers[http::field::connection], "close");
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(RequestTest, ChunkedBodyIsDecodedWithTrailers) {
  StartEcho();
  RawConn client(port_);
  // Chunks of 5, 1 and 5 bytes join to "hello world". The extension after the first size is
  // ignored, the zero chunk ends the body, and X-Sum is then reported as a trailer.
  client.Send(
      "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Sum: 42\r\n\r\n");
  auto r = client.ReadReply();
  EXPECT_EQ(r.body, "POST /c hello world X-Sum=42");
  // Still in step: the connection carries the next request.
  client.Send(Get("/after"));
  EXPECT_EQ(client.ReadReply().body, "GET /after ");
}

TEST_F(RequestTest, BrokenChunkedBodiesFailTheReadAndClose) {
  StartEcho(Limits{});
  const std::string head =
      "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string body;
  };
  // In the fourth row the trailer line takes 20459 bytes, less than the 20480 cap by itself; it
  // goes over only together with the 57 bytes of the request header.
  const std::vector<Case> cases = {
      {"bad size", "zz\r\nhello\r\n0\r\n\r\n"},
      {"long extension", "5;e=" + std::string(5000, 'x') + "\r\nhello\r\n"},
      {"huge chunk line", "5;" + std::string(30000, 'x')},
      {"trailers past the cap",
       "1\r\na\r\n0\r\nX-Big: " + std::string(20450, 't') + "\r\n\r\n"},
      {"trailer of 64 KiB",
       "1\r\na\r\n0\r\nX-Big: " + std::string(70000, 't') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn client(port_);
    client.Send(head + c.body);
    auto r = client.ReadReply();
    // The header was valid and the handler already running when the body broke, so the failure
    // shows in the text and not in the status.
    EXPECT_EQ(r.status, 200u);
    EXPECT_NE(r.body.find("error: "), std::string::npos)
        << r.body.substr(0, 80);
    EXPECT_EQ(r.headers[http::field::connection], "close");
    EXPECT_TRUE(client.WaitClosed());
  }
}

TEST_F(RequestTest, OversizedFieldsNeverEscapeTheSession) {
  // With a cap far above what Beast's containers hold, a 70,000-byte field
  // makes the parser throw; the session refuses the request instead.
  Limits l = TestLimits();
  // 1 MiB lets an 80000-byte header past the size check, so the refusal comes from the parser and
  // is a 400, not a 431.
  l.max_header_bytes = 1 << 20;
  StartEcho(l);
  {
    RawConn client(port_);
    client.Send(HeaderOfSize(80000));
    EXPECT_EQ(client.ReadReply().status, 400u);
    EXPECT_TRUE(client.WaitClosed());
  }
  {
    RawConn client(port_);
    client.Send(
        "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "1\r\na\r\n0\r\nX-Big: " +
        std::string(70000, 't') + "\r\n\r\n");
    auto r = client.ReadReply();
    EXPECT_NE(r.body.find("error: "), std::string::npos)
        << r.body.substr(0, 80);
    EXPECT_TRUE(client.WaitClosed());
  }
  // The oversized header is refused before the handler runs, whereas the oversized trailer is met
  // only while the handler reads the body, so just the second request counts.
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(RequestTest, UnreadBodyIsDrainedOrTheConnectionClosed) {
  Start([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await Answer(w, 200, "ignored");
  });
  {
    SCOPED_TRACE("small body: drained, kept alive");
    RawConn client(port_);
    // The five unread bytes must be taken off the stream before the next request, or "hello" would
    // be parsed as the start of its request line.
    client.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(client.ReadReply().status, 200u);
    client.Send(Get("/"));
    EXPECT_EQ(client.ReadReply().body, "ignored");
  }
  {
    SCOPED_TRACE("large body: closed");
    RawConn client(port_);
    client.Send(
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n");
    auto r = client.ReadReply();
    EXPECT_EQ(r.status, 200u);
    // The client announces a million bytes and sends none. The close is already decided when the
    // header is written, so the server does not wait for the body first.
    EXPECT_EQ(r.headers[http::field::connection], "close");
    EXPECT_TRUE(client.WaitClosed());
  }
}

TEST_F(RequestTest, ExpectContinueIsAnsweredOnTheFirstBodyRead) {
  StartEcho();
  RawConn client(port_);
  client.Send(
      "POST /e HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
      "Expect: 100-continue\r\n\r\n");
  // The client holds its body back until this 100 arrives, and the handler is waiting for that
  // body. The interim reply therefore has to go out as the read begins, or both sides would wait
  // for each other.
  EXPECT_EQ(client.ReadReply().status, 100u);
  client.Send("data");
  EXPECT_EQ(client.ReadReply().body, "POST /e data");
}

}  // namespace
}  // namespace httpserver
