/*
 * Tests the header stripping by itself, and the proxy with a raw connection as the peer on one
 * side and a scripted hub on the other. A test that needs the hub gives it a script with Expect
 * before the peer writes its request, then compares what the hub read with what the peer got back.
 * Requests seen by the hub come out of the script through a promise; log lines and reports are
 * gathered in the fixture under a mutex.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "internal/reverseproxy/headers.h"
#include "internal/reverseproxy/proxy.h"
#include "internal/testing/hub.h"
#include "internal/testing/rawconn.h"
#include "internal/testing/server.h"

namespace reverseproxy {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing_support::Await;
using testing_support::HubConn;
using testing_support::Names;
using testing_support::RawConn;
using testing_support::ScriptedHub;
using testing_support::TestServer;
using testing_support::Values;
using testing_support::WireRequest;

TEST(RemoveHopByHop, RemovesListedAndFixedNamesOnly) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::string> left;
  };
  // The last case has no Connection field, so the fixed names alone decide. X-Sum stays there
  // although Trailer names it: only Connection values add names to remove.
  const std::vector<Case> cases = {
      {{{"Connection", "keep-alive, X-Custom"},
        {"X-Custom", "1"},
        {"Keep-Alive", "timeout=5"},
        {"X-Kept", "1"}},
       {"X-Kept"}},
      // Names trimmed of spaces and tabs, empty ones skipped, any case, any
      // number of Connection lines.
      {{{"Connection", " ,\tX-A ,, x-b\t"},
        {"connection", "X-C"},
        {"x-a", "1"},
        {"X-B", "1"},
        {"X-C", "1"},
        {"X-D", "1"}},
       {"X-D"}},
      {{{"Proxy-Connection", "1"},
        {"KEEP-ALIVE", "1"},
        {"Proxy-Authenticate", "1"},
        {"Proxy-Authorization", "1"},
        {"Te", "trailers"},
        {"Trailer", "X-Sum"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "websocket"},
        {"Content-Type", "text/plain"},
        {"X-Sum", "1"}},
       {"Content-Type", "X-Sum"}},
  };
  for (const auto& c : cases) {
    http::fields h;
    // Uses insert because set would replace an earlier field of the same name: in the second case
    // the first Connection line, with X-A and x-b, would be lost.
    for (const auto& [k, v] : c.in) h.insert(k, v);
    RemoveHopByHop(h);
    EXPECT_EQ(Names(h), c.left);
  }
}

// The proxy in front of a scripted hub, behind the real server. Replies get
// "Cache-Control: no-store" before the proxy runs, as the gateway does;
// forwarding failures get 503 with the failure as the body.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hubtransport::Options opts;
    opts.response_header_timeout = std::chrono::seconds(5);
    transport_ = std::make_shared<hubtransport::Transport>(
        hubtransport::Endpoint{asio::ip::make_address("10.20.0.5"),
                               hub_.port()},
        opts);
    std::string host = hub_.authority();
    proxy_ = std::make_unique<Proxy>(
        transport_,
        [host](const httpserver::Request&, hubtransport::OutgoingRequest& out) {
          // The outgoing request starts with the peer's own Host, "gw" in these tests; set
          // replaces it with the hub's authority.
          out.headers.set(http::field::host, host);
        },
        [](httpserver::ResponseWriter& w, httpserver::Request&,
           const Error& err) { return WriteError(w, err.text()); },
        [this](const std::string& line) {
          std::lock_guard lock(mu_);
          log_.push_back(line);
        });
    // Started last, since the handler uses proxy_ as soon as a request comes in.
    port_ = server_.Start(
        [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
          w.Header().set(http::field::cache_control, "no-store");
          return Serve(w, r);
        });
  }

  // Forwards and keeps what the proxy reports of each request.
  asio::awaitable<void> Serve(httpserver::ResponseWriter& w,
                              httpserver::Request& r) {
    // The lock is taken only after this await, so the mutex is never held while the coroutine is
    // suspended.
    Relayed got = co_await proxy_->ServeHTTP(w, r, *r.body);
    std::lock_guard lock(mu_);
    relayed_.push_back(got);
  }

  std::vector<Relayed> Reports() {
    std::lock_guard lock(mu_);
    return relayed_;
  }

  // Stops the server first, because its handler calls proxy_. The proxy then gives up its share of
  // the transport before the fixture drops its own, and hub_ goes last, with the members.
  void TearDown() override {
    server_.Stop();
    proxy_.reset();
    transport_.reset();
  }

  // Takes the text by value: the coroutine's frame then owns the bytes that Write refers to while
  // it is suspended. Fields the handler set earlier, such as no-store, go out with the 503 too.
  static asio::awaitable<void> WriteError(httpserver::ResponseWriter& w,
                                          std::string text) {
    w.Header().set(http::field::content_length, std::to_string(text.size()));
    auto sent = co_await w.WriteHeader(503);
    if (sent) (void)co_await w.Write(asio::buffer(text));
  }

  std::unique_ptr<RawConn> Dial() { return std::make_unique<RawConn>(port_); }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  ScriptedHub hub_;
  TestServer server_;
  std::shared_ptr<hubtransport::Transport> transport_;
  std::unique_ptr<Proxy> proxy_;
  uint16_t port_ = 0;
  // Guards log_ and relayed_, which the server's side appends to while a test is running; Log()
  // and Reports() hand out copies made under it.
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<Relayed> relayed_;
};

TEST_F(ProxyTest, HopByHopHeadersStayOnTheirSideBothWays) {
  std::promise<WireRequest> seen;
  hub_.Expect([&](HubConn& c) {
    seen.set_value(c.ReadRequest());
    c.Write(
        "HTTP/1.1 200 OK\r\nConnection: X-Hub-Hop\r\nX-Hub-Hop: 1\r\n"
        "Keep-Alive: timeout=5\r\nX-End: 1\r\nContent-Length: 2\r\n\r\nok");
  });
  auto peer = Dial();
  peer->Write(
      "POST /p HTTP/1.1\r\nHost: gw\r\nConnection: keep-alive, X-Drop\r\n"
      "X-Drop: 1\r\nKeep-Alive: 300\r\nProxy-Authorization: x\r\n"
      "Te: deflate, trailers\r\nX-Keep: 1\r\nContent-Length: 0\r\n\r\n");
  auto reply = peer->ReadReply();
  auto req = Await(seen.get_future());
  EXPECT_THAT(Values(req.headers, "X-Drop"), IsEmpty());
  EXPECT_THAT(Values(req.headers, "Keep-Alive"), IsEmpty());
  EXPECT_THAT(Values(req.headers, "Proxy-Authorization"), IsEmpty());
  // Te is hop-by-hop and gets removed, then Prepare puts back "trailers" alone when the peer
  // listed it, so "deflate, trailers" arrives as "trailers".
  EXPECT_THAT(Values(req.headers, "Te"), ElementsAre("trailers"));
  EXPECT_THAT(Values(req.headers, "X-Keep"), ElementsAre("1"));
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_THAT(Values(reply.headers, "X-Hub-Hop"), IsEmpty());
  EXPECT_THAT(Values(reply.headers, "Keep-Alive"), IsEmpty());
  EXPECT_THAT(Values(reply.headers, "X-End"), ElementsAre("1"));
  EXPECT_EQ(reply.body, "ok");
}

TEST_F(ProxyTest, TrailersPassBothWays) {
  std::promise<WireRequest> seen;
  hub_.Expect([&](HubConn& c) {
    seen.set_value(c.ReadRequest());
    c.Write(
        "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n"
        "\r\n5\r\nhello\r\n0\r\nX-Sum: 42\r\n\r\n");
  });
  auto peer = Dial();
  peer->Write(
      "POST /p HTTP/1.1\r\nHost: gw\r\nTe: trailers\r\nTrailer: X-Req\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Req: 7\r\n\r\n");
  auto reply = peer->ReadReply();
  auto req = Await(seen.get_future());
  EXPECT_EQ(req.body, "abc");
  EXPECT_THAT(Values(req.headers, "Transfer-Encoding"), ElementsAre("chunked"));
  // The peer sent X-Req only after its last chunk, so finding it here shows that the trailer was
  // passed on; the test helper lists trailers together with the header fields.
  EXPECT_THAT(Values(req.headers, "X-Req"), ElementsAre("7"));
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.body, "hello");
  // RemoveHopByHop erases Trailer, so relay collects the announced names beforehand and inserts
  // them again afterwards.
  EXPECT_THAT(Values(reply.headers, "Trailer"), ElementsAre("X-Sum"));
  EXPECT_THAT(Values(reply.headers, "X-Sum"), ElementsAre("42"));
}

// The answer's fields join those the handler set before forwarding
// (Cache-Control here): a name in both keeps the handler's value first.
// The status line's reason is the server's own, never the hub's.
TEST_F(ProxyTest, AnswerFieldsJoinThoseSetBeforeForwarding) {
  struct Case {
    std::string status_line;
    std::string answer_fields;
    unsigned status;
    std::string reason;
    std::vector<std::string> cache_control;
  };
  // The first two cases share no name with the prepared header, so AddFields moves the answer's
  // fields over whole, reason phrase included; neither "Odd" nor "Fine" may show up in the reply.
  // The third has Cache-Control on both sides and takes the path that inserts field by field,
  // which leaves "private" after "no-store".
  const std::vector<Case> cases = {
      {"299 Odd", "X-A: 1\r\nX-B: 2\r\n", 299, "status code 299", {"no-store"}},
      {"200 Fine", "X-A: 1\r\nX-B: 2\r\n", 200, "OK", {"no-store"}},
      {"200 Fine",
       "Cache-Control: private\r\nX-A: 1\r\nX-B: 2\r\n",
       200,
       "OK",
       {"no-store", "private"}},
  };
  hub_.Expect([&](HubConn& c) {
    // One script answers all the requests on a single hub connection, so the test also depends on
    // the transport using that connection again. Content-Length marks where each answer ends.
    for (const auto& tc : cases) {
      c.ReadRequest();
      c.Write("HTTP/1.1 " + tc.status_line + "\r\n" + tc.answer_fields +
              "Content-Length: 2\r\n\r\nok");
    }
  });
  auto peer = Dial();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status_line + ", " + tc.answer_fields);
    peer->Write("POST /p HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\n\r\n");
    auto reply = peer->ReadReply();
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, tc.status);
    EXPECT_EQ(reply.reason, tc.reason);
    EXPECT_THAT(Values(reply.headers, "Cache-Control"),
                ElementsAreArray(tc.cache_control));
    EXPECT_THAT(Values(reply.headers, "X-A"), ElementsAre("1"));
    EXPECT_THAT(Values(reply.headers, "X-B"), ElementsAre("2"));
    EXPECT_EQ(reply.body, "ok");
  }
}

TEST_F(ProxyTest, InterimAnswersCarryThePreparedHeaderWhichIsThenEmptied) {
  hub_.Expect([&](HubConn& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n");
    c.Write(
        "HTTP/1.1 201 Created\r\nCache-Control: max-age=1\r\n"
        "Content-Length: 4\r\n\r\ndone");
  });
  auto peer = Dial();
  peer->Write("POST /p HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\n\r\n");
  auto interim = peer->ReadReply();
  EXPECT_EQ(interim.status, 103u);
  EXPECT_THAT(Values(interim.headers, "Cache-Control"),
              ElementsAre("no-store"));
  EXPECT_THAT(Values(interim.headers, "Link"), ElementsAre("</a.css>"));
  auto final = peer->ReadReply();
  ASSERT_TRUE(final.complete);
  EXPECT_EQ(final.status, 201u);
  // The no-store of the handler is gone here: it went out with the 103, and RelayInterim then
  // cleared the header, Link included, before relay added the final answer's fields.
  EXPECT_THAT(Values(final.headers, "Cache-Control"), ElementsAre("max-age=1"));
  EXPECT_THAT(Values(final.headers, "Link"), IsEmpty());
  EXPECT_EQ(final.body, "done");
}

// Streamed answers reach the peer piece by piece: the hub sends the rest
// only once the peer has seen the first piece.
TEST_F(ProxyTest, StreamedAnswersAreFlushedPieceByPiece) {
  // One head for each reason relay has to flush after every piece: an answer without a declared
  // length, and an event stream that does declare one (10 bytes, "first" plus "later"). The second
  // also has mixed case and a parameter in its type, which IsEventStream must see past.
  const std::vector<std::string> heads = {
      "HTTP/1.1 200 OK\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n",
      "HTTP/1.1 200 OK\r\nConnection: close\r\n"
      "Content-Type: Text/Event-Stream; charset=utf-8\r\n"
      "Content-Length: 10\r\n\r\nfirst",
  };
  const std::vector<std::string> tails = {"5\r\nlater\r\n0\r\n\r\n", "later"};
  for (size_t i = 0; i < heads.size(); ++i) {
    std::promise<void> first_seen;
    // The script holds its own copies and a shared future, because it may still be writing the
    // tail when this iteration ends and first_seen is destroyed.
    hub_.Expect([head = heads[i], tail = tails[i],
                 done = first_seen.get_future().share()](HubConn& c) {
      c.ReadRequest();
      c.Write(head);
      // While the script waits here no further hub bytes come that could push the first piece out,
      // so only a flush by the proxy gets it to the peer.
      done.wait();
      c.Write(tail);
    });
    auto peer = Dial();
    peer->Write("POST /p HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\n\r\n");
    std::string got;
    // One read may return just part of the header or of the body, so the pieces are gathered until
    // the word is whole; an empty piece ends the wait.
    while (got.find("first") == std::string::npos) {
      std::string piece = peer->ReadSome(4096);
      if (piece.empty()) break;
      got += piece;
    }
    EXPECT_NE(got.find("first"), std::string::npos) << i;
    first_seen.set_value();
  }
}

TEST_F(ProxyTest, ProtocolSwitchCopiesBytesBothWays) {
  std::promise<WireRequest> seen;
  hub_.Expect([&](HubConn& c) {
    seen.set_value(c.ReadRequest());
    c.Write(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
        "Upgrade: ECHO/1\r\n\r\n");
    // Echoes until the peer goes away at the end of the test: the proxy's copying then stops,
    // SwitchProtocols closes the hub's socket, and the read here comes back empty.
    for (;;) {
      std::string piece = c.ReadSome(1024);
      if (piece.empty() || !c.Write(piece)) return;
    }
  });
  auto peer = Dial();
  peer->Write(
      "POST /p HTTP/1.1\r\nHost: gw\r\nConnection: Upgrade\r\n"
      "Upgrade: echo/1\r\nContent-Length: 0\r\n\r\n");
  auto reply = peer->ReadReply();
  auto req = Await(seen.get_future());
  EXPECT_THAT(Values(req.headers, "Connection"), ElementsAre("Upgrade"));
  EXPECT_THAT(Values(req.headers, "Upgrade"), ElementsAre("echo/1"));
  EXPECT_EQ(reply.status, 101u);
  EXPECT_THAT(Values(reply.headers, "Cache-Control"), ElementsAre("no-store"));
  // The hub's spelling differs from the requested "echo/1" only in case, which iequals accepts,
  // and it is passed on unchanged. A 101 skips RemoveHopByHop, so Connection and Upgrade reach the
  // peer.
  EXPECT_THAT(Values(reply.headers, "Upgrade"), ElementsAre("ECHO/1"));
  ASSERT_TRUE(peer->Write("ping"));
  std::string echoed;
  while (echoed.size() < 4) {
    std::string piece = peer->ReadSome(4);
    if (piece.empty()) break;
    echoed += piece;
  }
  EXPECT_EQ(echoed, "ping");
}

TEST_F(ProxyTest, SwitchToAnotherOrNonPrintableProtocolGets503) {
  struct Case {
    std::string upgrade;  // requested by the peer
    bool reaches_hub;
  };
  // The two requests fail at different points. "echo/1" is forwarded and refused once the hub
  // answers with "other"; the 0xFF byte fails IsPrint in ServeHTTP before RoundTrip, so the hub
  // gets no connection and needs no script.
  for (const auto& c :
       std::vector<Case>{{"echo/1", true}, {"echo\xff", false}}) {
    if (c.reaches_hub) {
      hub_.Expect([](HubConn& conn) {
        conn.ReadRequest();
        conn.Write(
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
            "Upgrade: other\r\n\r\n");
        // SwitchProtocols returns its error before TakeOver, and the answer is destroyed with the
        // call; the script stays until the connection has been closed from the proxy's side.
        conn.WaitClosed();
      });
    }
    // Both cases use the same hub, so the count is taken before each request and only the
    // difference is checked.
    int accepted = hub_.accepted();
    auto peer = Dial();
    peer->Write(
        "POST /p HTTP/1.1\r\nHost: gw\r\nConnection: Upgrade\r\n"
        "Upgrade: " +
        c.upgrade + "\r\nContent-Length: 0\r\n\r\n");
    auto reply = peer->ReadReply();
    EXPECT_EQ(reply.status, 503u) << c.upgrade;
    EXPECT_EQ(hub_.accepted() - accepted, c.reaches_hub ? 1 : 0);
  }
}

TEST_F(ProxyTest, HubFailingDuringTheBodyAbortsThePeerAndIsLogged) {
  // Enough of the body to get the reply going before the hub's side breaks.
  const std::string part(200000, 'p');
  hub_.Expect([&part](HubConn& c) {
    c.ReadRequest();
    // Sends half of the declared 400000 bytes and ends, so a read in relay fails after the 200 has
    // already gone out. No 503 is possible by then; relay can only log and abort.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + part);
  });
  auto peer = Dial();
  peer->Write("POST /p HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\n\r\n");
  auto reply = peer->ReadReply();
  EXPECT_FALSE(reply.complete);
  EXPECT_EQ(reply.status, 200u);
  // An upper bound only, since the abort may come before the peer has received all that the hub
  // sent.
  EXPECT_LE(reply.body.size(), part.size());  // truncated
  EXPECT_TRUE(peer->WaitClosed());
  // Needs no waiting: relay logs before it calls Abort, so the line is in place once the peer has
  // seen its connection close.
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(std::regex_search(
      log[0], std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*read error)")))
      << log[0];
}

// What the proxy reports of each request, which the gateway counts: the
// hub's status as relayed, whether and when an answer's head came, and the
// answer body bytes handed on.
TEST_F(ProxyTest, ReportsWhatWasRelayed) {
  struct Case {
    std::string name;
    std::string answer;  // the hub's bytes; empty: close without answer
    unsigned status;
    bool head;
    uint64_t response_bytes;
    std::string upgrade;  // requested by the peer
  };
  // The chunked case counts body bytes without the chunk framing, 5 + 3 = 8, and its 502 is the
  // hub's own status, relayed as it came. Without an answer RoundTrip fails, so status stays 0 and
  // to_head empty. The refused switch has a head, so to_head is set, but on_error wrote the reply
  // and status stays 0.
  const std::vector<Case> cases = {
      {"sized", "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone", 201,
       true, 4, ""},
      {"chunked",
       "HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n3\r\n!!!\r\n0\r\n\r\n",
       502, true, 8, ""},
      {"no answer", "", 0, false, 0, ""},
      {"refused switch",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
       "Upgrade: other\r\n\r\n",
       0, true, 0, "echo/1"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Closing after the answer, or at once when there is none, leaves no hub connection to carry
    // over into the next case.
    hub_.Expect([answer = c.answer](HubConn& conn) {
      conn.ReadRequest();
      if (!answer.empty()) conn.Write(answer);
      conn.Close();
    });
    auto peer = Dial();
    std::string upgrade =
        c.upgrade.empty()
            ? ""
            : "Connection: Upgrade\r\nUpgrade: " + c.upgrade + "\r\n";
    // The request body is the same in each case and must not show up in response_bytes, which
    // counts the answer only.
    peer->Write("POST /p HTTP/1.1\r\nHost: gw\r\n" + upgrade +
                "Content-Length: 3\r\n\r\nabc");
    peer->ReadReply();
    // The report is kept once the handler returns, after the reply.
    for (int wait = 0; wait < 500 && Reports().size() <= i; ++wait) {
      // At most 500 rounds of 10 ms, about 5 seconds; if the report is still absent then, the size
      // check below fails.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto reports = Reports();
    // Requests run one at a time and each adds one report, so the report at index i belongs to
    // case i.
    ASSERT_EQ(reports.size(), i + 1);
    EXPECT_EQ(reports[i].status, c.status);
    EXPECT_EQ(reports[i].to_head.has_value(), c.head);
    if (c.head) EXPECT_GT(*reports[i].to_head, std::chrono::nanoseconds(0));
    EXPECT_EQ(reports[i].response_bytes, c.response_bytes);
  }
}

}  // namespace
}  // namespace reverseproxy
