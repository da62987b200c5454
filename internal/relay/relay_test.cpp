/*
 * Runs the relay end to end: a raw peer talks to a test server, whose handler forwards through a
 * transport to a hub that plays a script. Each test queues the hub's script first, then dials,
 * writes a request as literal bytes and checks what the peer gets back. Serve is the path in
 * between and branches on the hub's answer: a failure, a protocol switch or an ordinary answer.
 * The log lines and byte counts it records for the tests are shared under one mutex.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "internal/httpfields/fields.h"
#include "internal/relay/answer.h"
#include "internal/relay/upgrade.h"
#include "internal/testing/hub.h"
#include "internal/testing/rawconn.h"
#include "internal/testing/server.h"

namespace relay {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing_support::HubConn;
using testing_support::Names;
using testing_support::RawConn;
using testing_support::ScriptedHub;
using testing_support::TestServer;
using testing_support::Values;

// The peer's body as the transport reads it.
class PeerBody final : public hubtransport::BodySource {
 public:
  explicit PeerBody(httpserver::RequestBody* body) : body_(body) {}
  asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    return body_->ReadSome(buf);
  }
  const http::fields* Trailers() const override { return &body_->Trailers(); }

 private:
  // Not owned: the request's body must outlive this adapter, which holds within Serve because the
  // adapter is a local of the handler's coroutine.
  httpserver::RequestBody* body_;
};

// The relay behind the real server, in front of a scripted hub. The test's
// handler forwards as plainly as the relay needs (the peer's request less
// its hop-by-hop fields, a protocol switch asked for again) and sets
// "Cache-Control: no-store" before, as the gateway does; a forwarding
// failure gets 503 with the failure as the body.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hubtransport::Options opts;
    opts.response_header_timeout = std::chrono::seconds(5);
    transport_ = std::make_shared<hubtransport::Transport>(
        hubtransport::Endpoint{asio::ip::make_address("10.20.0.5"),
                               hub_.port()},
        opts);
    // Started last, because the handler uses transport_ and a request may arrive as soon as the
    // server listens.
    port_ = server_.Start(
        [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
          return Serve(w, r);
        });
  }

  asio::awaitable<void> Serve(httpserver::ResponseWriter& w,
                              httpserver::Request& r) {
    // Set before the round trip so that an interim answer carries it too; Interim then empties the
    // header, and the final reply goes without it unless the hub supplies one.
    w.Header().set(http::field::cache_control, "no-store");
    PeerBody body(r.body);
    hubtransport::OutgoingRequest out;
    out.method = r.method;
    out.target = r.target;
    out.headers = r.headers;
    // Read from the peer's own fields, which stay untouched; only the copy in out.headers loses
    // its hop-by-hop fields, and a requested switch is then put back by hand.
    const std::string protocol = UpgradeType(r.headers);
    httpfields::RemoveHopByHop(out.headers);
    if (!protocol.empty()) {
      out.headers.set(http::field::connection, "Upgrade");
      out.headers.set(http::field::upgrade, protocol);
    }
    out.headers.set(http::field::host, hub_.authority());
    // A missing length counts as zero here, so a body is attached only for a chunked request or a
    // declared length above zero. A chunked request passes its content_length on as it stands.
    if (r.chunked || r.content_length.value_or(0) > 0) {
      // Points at a local of this coroutine, whose frame stays alive while the round trip is
      // awaited.
      out.body = &body;
      out.content_length = r.content_length;
    } else {
      out.content_length = 0;
    }
    out.on_interim = [&w](unsigned status, const http::fields& h) {
      return Interim(w, status, h);
    };
    auto answer = co_await transport_->RoundTrip(std::move(out), r.context);
    if (!answer) {
      co_await WriteError(w, answer.error().text());
      co_return;
    }
    // Must be sorted out before Answer, which does not take a 101.
    if ((*answer)->status == 101) {
      auto failed =
          co_await SwitchProtocols(w, r, std::move(*answer), protocol);
      if (failed) co_await WriteError(w, failed->text());
      co_return;
    }
    uint64_t n = co_await Answer(w, r, **answer, [this](const std::string& l) {
      // Locked for one line at a time, as the test reads the log while the server may still be
      // running.
      std::lock_guard lock(mu_);
      log_.push_back(l);
    });
    // Taken only after Answer has returned: the log callback locks the same mutex, and holding it
    // across the co_await would deadlock with that callback.
    std::lock_guard lock(mu_);
    relayed_.push_back(n);
  }

  // The answer body bytes each relayed answer handed on.
  std::vector<uint64_t> Relayed() {
    // Returns a copy, so the caller can look through it without holding the lock.
    std::lock_guard lock(mu_);
    return relayed_;
  }

  void TearDown() override {
    // The server goes first because its handlers use the transport.
    server_.Stop();
    transport_.reset();
  }

  // The text is taken by value so that it lives in the coroutine's frame until the write has
  // finished. The length has to be set before WriteHeader sends the fields.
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
  uint16_t port_ = 0;
  // Guards log_ and relayed_, which handlers append to and tests read.
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<uint64_t> relayed_;
};

TEST_F(RelayTest, HopByHopFieldsOfTheAnswerStayWithTheHub) {
  // X-Hub-Hop is hop-by-hop only because the Connection field names it, while Keep-Alive is so by
  // itself. X-End is the control: an ordinary field that has to pass.
  hub_.Expect([&](HubConn& c) {
    c.ReadRequest();
    c.Write(
        "HTTP/1.1 200 OK\r\nConnection: X-Hub-Hop\r\nX-Hub-Hop: 1\r\n"
        "Keep-Alive: timeout=5\r\nX-End: 1\r\nContent-Length: 2\r\n\r\nok");
  });
  auto peer = Dial();
  peer->Write("POST /p HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\n\r\n");
  auto reply = peer->ReadReply();
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_THAT(Values(reply.headers, "X-Hub-Hop"), IsEmpty());
  EXPECT_THAT(Values(reply.headers, "Keep-Alive"), IsEmpty());
  EXPECT_THAT(Values(reply.headers, "X-End"), ElementsAre("1"));
  EXPECT_EQ(reply.body, "ok");
}

TEST_F(RelayTest, AnswerTrailersReachThePeerAnnounced) {
  // The Trailer field is itself removed with the hop-by-hop fields, so StartReply collects its
  // names beforehand and announces them again. Without that the peer would get no Trailer field.
  hub_.Expect([&](HubConn& c) {
    c.ReadRequest();
    c.Write(
        "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n"
        "\r\n5\r\nhello\r\n0\r\nX-Sum: 42\r\n\r\n");
  });
  auto peer = Dial();
  peer->Write(
      "POST /p HTTP/1.1\r\nHost: gw\r\nTe: trailers\r\nContent-Length: 0"
      "\r\n\r\n");
  auto reply = peer->ReadReply();
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.body, "hello");
  EXPECT_THAT(Values(reply.headers, "Trailer"), ElementsAre("X-Sum"));
  EXPECT_THAT(Values(reply.trailers, "X-Sum"), ElementsAre("42"));
}

// The answer's fields join those the handler set before forwarding
// (Cache-Control here): a name in both keeps the handler's value first.
// The status line's reason is the server's own, never the hub's.
TEST_F(RelayTest, AnswerFieldsJoinThoseSetBeforeForwarding) {
  struct Case {
    std::string status_line;
    std::string answer_fields;
    unsigned status;
    std::string reason;
    std::vector<std::string> cache_control;
  };
  // The first two cases share no field name with the prepared header, so AddFields moves the hub's
  // fields over whole; the third has Cache-Control in both and takes the path that inserts them
  // one by one. Status 299 has no standard reason, hence the generic text.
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
    // One script answers all the requests in turn on a single hub connection, so each answer
    // declares its length and leaves the connection open for the next.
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

TEST_F(RelayTest, InterimAnswersCarryThePreparedHeaderWhichIsThenEmptied) {
  // The 103 goes out with the prepared no-store and its own Link, after which the header is
  // cleared. The 201 therefore shows only the hub's max-age=1: a leftover no-store would appear as
  // a second value, and a leftover Link would be seen as well.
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
  EXPECT_THAT(Values(final.headers, "Cache-Control"), ElementsAre("max-age=1"));
  EXPECT_THAT(Values(final.headers, "Link"), IsEmpty());
  EXPECT_EQ(final.body, "done");
}

// Streamed answers reach the peer piece by piece: the hub sends the rest
// only once the peer has seen the first piece.
TEST_F(RelayTest, StreamedAnswersAreFlushedPieceByPiece) {
  // One head for each reason to flush every piece: the first has no declared length, the second is
  // an event stream although it declares 10 bytes, "first" and "later" together. Its mixed case
  // and charset parameter also check that the media type is compared without either.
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
    // The script holds its own copies and a shared future, so it does not depend on the loop's
    // variables, which end with each round.
    hub_.Expect([head = heads[i], tail = tails[i],
                 done = first_seen.get_future().share()](HubConn& c) {
      c.ReadRequest();
      c.Write(head);
      done.wait();
      c.Write(tail);
    });
    auto peer = Dial();
    peer->Write("POST /p HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\n\r\n");
    std::string got;
    // Reads raw bytes, because the reply cannot be complete while the hub holds back its tail. If
    // the pieces were not flushed, "first" could stay in a buffer and this loop would wait for it.
    while (got.find("first") == std::string::npos) {
      std::string piece = peer->ReadSome(4096);
      if (piece.empty()) break;
      got += piece;
    }
    EXPECT_NE(got.find("first"), std::string::npos) << i;
    // Reached even when the check above fails, so that the hub's script is released and does not
    // wait forever.
    first_seen.set_value();
  }
}

TEST_F(RelayTest, ProtocolSwitchCopiesBytesBothWays) {
  // The hub answers in another letter case than the peer asked in: the two must still match, and
  // the peer sees the hub's spelling.
  hub_.Expect([&](HubConn& c) {
    c.ReadRequest();
    c.Write(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
        "Upgrade: ECHO/1\r\n\r\n");
    // Echoes until a read comes back empty or a write fails.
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
  EXPECT_EQ(reply.status, 101u);
  EXPECT_THAT(Values(reply.headers, "Cache-Control"), ElementsAre("no-store"));
  EXPECT_THAT(Values(reply.headers, "Upgrade"), ElementsAre("ECHO/1"));
  ASSERT_TRUE(peer->Write("ping"));
  std::string echoed;
  // The four bytes may arrive in several pieces; an empty read ends the wait.
  while (echoed.size() < 4) {
    std::string piece = peer->ReadSome(4);
    if (piece.empty()) break;
    echoed += piece;
  }
  EXPECT_EQ(echoed, "ping");
}

// A 101 that names another protocol than the one asked for, or a
// non-printable one, or comes unasked, is refused: nothing reaches the
// peer but the 503.
TEST_F(RelayTest, SwitchToAnotherProtocolIsRefused) {
  struct Case {
    std::string requested;  // by the peer; empty: no switch asked for
    std::string offered;    // in the hub's 101
  };
  for (const auto& c : std::vector<Case>{{"echo/1", "other"},
                                         {"echo/1", "echo\xff"},
                                         {"", "echo/1"}}) {
    hub_.Expect([offered = c.offered](HubConn& conn) {
      conn.ReadRequest();
      conn.Write(
          "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
          "Upgrade: " +
          offered + "\r\n\r\n");
      // The script does not close the connection itself but waits for that to happen after the
      // refusal.
      conn.WaitClosed();
    });
    auto peer = Dial();
    std::string upgrade =
        c.requested.empty()
            ? ""
            : "Connection: Upgrade\r\nUpgrade: " + c.requested + "\r\n";
    peer->Write("POST /p HTTP/1.1\r\nHost: gw\r\n" + upgrade +
                "Content-Length: 0\r\n\r\n");
    auto reply = peer->ReadReply();
    EXPECT_EQ(reply.status, 503u) << c.requested << " / " << c.offered;
  }
}

TEST_F(RelayTest, HubFailingDuringTheBodyAbortsThePeerAndIsLogged) {
  // Enough of the body to get the reply going before the hub's side breaks.
  const std::string part(200000, 'p');
  hub_.Expect([&part](HubConn& c) {
    c.ReadRequest();
    // Half of the declared 400,000 bytes are sent before the script ends, so the relay's next read
    // of the body fails rather than finding a regular end.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + part);
  });
  auto peer = Dial();
  peer->Write("POST /p HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\n\r\n");
  auto reply = peer->ReadReply();
  EXPECT_FALSE(reply.complete);
  EXPECT_EQ(reply.status, 200u);
  // An upper bound only, as the abort may discard bytes that were still on their way to the peer.
  EXPECT_LE(reply.body.size(), part.size());  // truncated
  EXPECT_TRUE(peer->WaitClosed());
  // Answer reports the error before it aborts the peer's connection, so once the peer has seen the
  // close the line is in the log.
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("reverseproxy: read error during body copy: "))
      << log[0];
}

// The answer body bytes the relay handed on, which the gateway counts:
// the decoded body, whatever its framing.
TEST_F(RelayTest, AnswerCountsTheBodyBytesHandedOn) {
  // The chunked answer counts 5 + 3 = 8 bytes, without sizes, line ends or the last chunk. An
  // error status such as 502 is relayed and counted like any other.
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone", 4},
      {"HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n3\r\n!!!\r\n0\r\n\r\n",
       8},
      {"HTTP/1.1 204 No Content\r\n\r\n", 0},
  };
  for (const auto& [answer, bytes] : cases) {
    // One script for each answer, queued before the first request, since each closes its
    // connection after answering.
    hub_.Expect([answer = answer](HubConn& conn) {
      conn.ReadRequest();
      conn.Write(answer);
      conn.Close();
    });
  }
  for (const auto& [answer, bytes] : cases) {
    auto peer = Dial();
    peer->Write("POST /p HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(peer->ReadReply().complete) << answer;
  }
  // Each count is kept once its handler returns, after the reply.
  for (int wait = 0; wait < 500 && Relayed().size() < cases.size(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<uint64_t> expected;
  for (const auto& c : cases) expected.push_back(c.second);
  EXPECT_EQ(Relayed(), expected);
}

}  // namespace
}  // namespace relay
