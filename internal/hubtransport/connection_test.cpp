// The transport's connections against scripted hubs on the hub address,
// inside the test's own network namespace: reuse, the idle pool, retries,
// and every wait ending at its limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/context/context.h"
#include "internal/hubtransport/test_support.h"
#include "internal/hubtransport/transport.h"
#include "internal/testing/hub.h"

namespace hubtransport::testing {
namespace {

using testing_support::HubConn;
using testing_support::ReservedPort;
using testing_support::ScriptedHub;

// Answers with the client port of the connection the request came on,
// which tells the hub connections apart.
void AnswerWithPort(HubConn& c) {
  std::string port = std::to_string(c.peer_port());
  c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(port.size()) +
          "\r\n\r\n" + port);
}

TEST_F(TransportTest, ConnectionReusedOnlyAfterABodyReadToItsEnd) {
  std::mutex mu;
  std::vector<uint16_t> ports;  // client port of each request, in order
  ScriptedHub hub([&](HubConn& c) {
    while (auto req = c.ReadRequest()) {
      {
        std::lock_guard lock(mu);
        ports.push_back(c.peer_port());
      }
      c.Write(req.target == "/close"
                  ? "HTTP/1.1 200 OK\r\nConnection: close\r\n"
                    "Content-Length: 2\r\n\r\nok"
                  : "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nlonger");
    }
  });
  auto t = Make(hub.port());
  auto fetch = [&](std::string target) {
    OutgoingRequest req = Request(hub.port());
    req.target = target;
    return RunOne(io, Fetch(*t, std::move(req))).body;
  };
  EXPECT_EQ(fetch("/a"), "longer");
  EXPECT_EQ(fetch("/b"), "longer");  // the same connection
  // An answer dropped before its body ended closes its connection.
  bool dropped = RunOne(io, [&]() -> asio::awaitable<bool> {
    auto r = co_await t->RoundTrip(Request(hub.port()), {});
    co_return r.has_value();
  }());
  EXPECT_TRUE(dropped);
  EXPECT_EQ(fetch("/c"), "longer");  // a new connection
  EXPECT_EQ(fetch("/close"), "ok");  // the same, then closed
  EXPECT_EQ(fetch("/d"), "longer");  // a new connection
  Close(t);
  hub.Join();
  ASSERT_EQ(ports.size(), 6u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
  EXPECT_NE(ports[2], ports[3]);
  EXPECT_EQ(ports[3], ports[4]);
  EXPECT_NE(ports[4], ports[5]);
  EXPECT_EQ(hub.accepted(), 3);
}

// The counts the metrics read follow along: open, idle, opened.
TEST_F(TransportTest, AtMostTwoIdleConnectionsKept) {
  std::latch first_round(3);
  std::atomic<int> closed{0};
  ScriptedHub hub([&](HubConn& c) {
    bool first = true;
    while (c.ReadRequest()) {
      // The first three requests are answered only once all three are in,
      // so each has a connection of its own.
      if (first && c.index() < 3) first_round.arrive_and_wait();
      first = false;
      c.Write(kOk);
    }
    ++closed;
  });
  // Without the wait for a connection given back, which would let the
  // second round's third request take one of the first two's.
  Options o;
  o.reuse_wait = std::chrono::microseconds(0);
  auto t = Make(hub.port(), o);
  auto three = [&] {
    std::vector<asio::awaitable<Got>> all;
    for (int i = 0; i < 3; ++i) all.push_back(Fetch(*t, Request(hub.port())));
    int ok = 0;
    for (const Got& g : RunAll(io, std::move(all))) ok += g.body == "ok";
    return ok;
  };
  using Counts =
      std::tuple<uint64_t, uint64_t, uint64_t>;  // open, idle, opened
  auto counts = [&] {
    Transport::Counts c = t->Connections();
    return Counts(c.open, c.idle, c.opened);
  };
  EXPECT_EQ(counts(), Counts(0, 0, 0));
  EXPECT_EQ(three(), 3);
  // Two of the three stayed idle; the third was closed at once. A second
  // round takes both and opens one more.
  EXPECT_EQ(counts(), Counts(2, 2, 3));
  EXPECT_EQ(three(), 3);
  EXPECT_EQ(hub.accepted(), 4);
  EXPECT_EQ(counts(), Counts(2, 2, 4));
  Close(t);
  hub.Join();
  EXPECT_EQ(closed.load(), 4);
}

// A request that finds no idle connection while another exchange is under
// way, soon after a connection came back, waits for that exchange's
// connection instead of opening one; when none comes back within the wait,
// it opens one. No idle place is needed for the hand-over (max_idle 0).
TEST_F(TransportTest, RequestWaitsBrieflyForAConnectionGivenBack) {
  struct Case {
    const char* name;
    std::chrono::microseconds wait;
    bool first_answer_held;  // until the second request reached the hub
    int accepted;            // connections the hub saw
  };
  const Case cases[] = {
      // The wait is far longer than the test: only a hand-over ends it.
      {"handed over", std::chrono::seconds(60), false, 2},
      {"none given back in time", std::chrono::milliseconds(20), true, 3},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<void> second_in;
    auto second_arrived = second_in.get_future().share();
    std::atomic<int> requests{0};
    ScriptedHub hub([&](HubConn& c) {
      while (c.ReadRequest()) {
        int n = requests++;
        if (n == 2) second_in.set_value();  // the pair's second request
        if (n == 1 && tc.first_answer_held) second_arrived.wait();
        c.Write(kOk);
      }
    });
    Options o;
    o.max_idle = 0;
    o.reuse_wait = tc.wait;
    auto t = Make(hub.port(), o);
    // A connection came back (and was closed: no idle place) just now.
    EXPECT_EQ(RunOne(io, Fetch(*t, Request(hub.port()))).body, "ok");
    // The first of the pair opens a connection; the second finds it in
    // use and waits.
    std::vector<asio::awaitable<Got>> pair;
    pair.push_back(Fetch(*t, Request(hub.port())));
    pair.push_back(Fetch(*t, Request(hub.port())));
    for (const Got& g : RunAll(io, std::move(pair))) {
      EXPECT_FALSE(g.error) << g.error->text();
      EXPECT_EQ(g.body, "ok");
    }
    EXPECT_EQ(hub.accepted(), tc.accepted);
    Close(t);
    hub.Join();
  }
}

// A connection lives on the context of the request that opened it, and an
// idle one goes first to requests from that same context, so that its
// steps complete on the thread that waits for them.
TEST_F(TransportTest, IdleConnectionsGoFirstToRequestsFromTheirHomeContext) {
  std::latch both_in(2);
  // Each answer names the client port of its connection.
  ScriptedHub hub([&](HubConn& c) {
    bool first = true;
    while (c.ReadRequest()) {
      // The first two requests each hold a connection of their own.
      if (first && c.index() < 2) both_in.arrive_and_wait();
      first = false;
      AnswerWithPort(c);
    }
  });
  auto t = Make(hub.port());
  asio::io_context other(1);
  auto work = asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });
  auto from_other = [&] {
    return asio::co_spawn(other, Fetch(*t, Request(hub.port())),
                          asio::use_future);
  };
  auto from_here = [&] {
    return RunOne(io, Fetch(*t, Request(hub.port()))).body;
  };
  // One connection opened from each context, both then idle.
  auto first_other = from_other();
  const std::string here = from_here();
  const std::string there = first_other.get().body;
  ASSERT_NE(here, there);
  // Each request gets its own context's connection, also when the other
  // one was kept last.
  EXPECT_EQ(from_other().get().body, there);
  EXPECT_EQ(from_here(), here);
  EXPECT_EQ(from_here(), here);
  EXPECT_EQ(from_other().get().body, there);
  EXPECT_EQ(hub.accepted(), 2);
  // The idle connections' watches keep `other` running until they close.
  Close(t);
  work.reset();
  other_thread.join();
  hub.Join();
}

// An idle connection taken by a request from another context moves to
// that context: its steps then complete there even when its old home no
// longer runs at all.
TEST_F(TransportTest, IdleConnectionTakenFromAnotherContextMovesThere) {
  ScriptedHub hub([](HubConn& c) {
    while (c.ReadRequest()) AnswerWithPort(c);
  });
  auto t = Make(hub.port());
  asio::io_context other(1);
  auto work = asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });
  const std::string opened =
      asio::co_spawn(other, Fetch(*t, Request(hub.port())), asio::use_future)
          .get()
          .body;
  // The connection's old home stops for good.
  work.reset();
  other.stop();
  other_thread.join();
  // Were its steps still completing on `other`, these would never end:
  // the watchdog stops `io` instead (for as long as it runs), and the
  // bodies come back empty.
  std::atomic<bool> done = false;
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(50ms);
    while (!done) {
      io.stop();
      std::this_thread::sleep_for(50ms);
    }
  });
  auto both =
      RunOne(io, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        Got first = co_await Fetch(*t, Request(hub.port()));
        Got second = co_await Fetch(*t, Request(hub.port()));
        co_return std::pair{first.body, second.body};
      }());
  done = true;
  watchdog.join();
  EXPECT_EQ(both.first, opened);
  EXPECT_EQ(both.second, opened);
  EXPECT_EQ(hub.accepted(), 1);
  Close(t);
  hub.Join();
}

TEST_F(TransportTest, IdleConnectionClosedByTheHubIsNotUsed) {
  std::promise<void> hub_closed;
  ScriptedHub hub([&](HubConn& c) {
    if (!c.ReadRequest()) return;
    c.Write(kOk);
    if (c.index() == 0) {
      c.Close();
      hub_closed.set_value();
    }
  });
  auto t = Make(hub.port());
  EXPECT_EQ(RunOne(io, Fetch(*t, Request(hub.port()))).body, "ok");
  hub_closed.get_future().wait();
  // A request with a body could not be sent again: it must not meet the
  // closed connection at all.
  PiecesBody body({"{}"});
  OutgoingRequest req = Request(hub.port());
  req.content_length = 2;
  req.body = &body;
  Got got = RunOne(io, Fetch(*t, std::move(req)));
  EXPECT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(got.body, "ok");
  EXPECT_EQ(hub.accepted(), 2);
}

TEST_F(TransportTest, StalePooledConnectionRetriedOnlyWhenSafe) {
  struct Case {
    std::string name, method;
    bool with_body;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"idempotent, no body: sent again", "GET", false, true},
           {"POST without body: may have had its effect", "POST", false, false},
           {"POST with body: cannot be sent again", "POST", true, false},
       }) {
    // The first connection answers once, then takes the second request and
    // closes without a word, as a hub that dropped it as idle would.
    ScriptedHub hub([&](HubConn& conn) {
      if (!conn.ReadRequest()) return;
      if (conn.index() == 0) {
        conn.Write(kOk);
        conn.ReadRequest();
        conn.Close();
        return;
      }
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nretry");
    });
    auto t = Make(hub.port());
    EXPECT_EQ(RunOne(io, Fetch(*t, Request(hub.port()))).body, "ok") << c.name;
    PiecesBody body({"{}"});
    OutgoingRequest req = Request(hub.port(), c.method);
    if (c.with_body) {
      req.content_length = 2;
      req.body = &body;
    }
    Got got = RunOne(io, Fetch(*t, std::move(req)));
    EXPECT_EQ(!got.error, c.ok) << c.name;
    if (c.ok) EXPECT_EQ(got.body, "retry") << c.name;
    EXPECT_EQ(hub.accepted(), c.ok ? 2 : 1) << c.name;
  }
}

// The hub closes each connection right after its answer, so every claim
// of a pooled connection races that close: the idle watch may have seen it
// already, the claim may cancel the watch just as it arrives, or the
// request may go out before it is seen. Whichever happens, an idempotent
// request is answered, on the pooled connection or on a fresh one.
TEST_F(TransportTest, ClaimRacingTheHubsCloseNeverLosesTheRequest) {
  ScriptedHub hub([](HubConn& c) {
    if (!c.ReadRequest()) return;
    c.Write(kOk);
    c.Close();
  });
  auto t = Make(hub.port());
  constexpr int kCallers = 4;
  constexpr int kEach = 40;
  struct Caller {
    static asio::awaitable<int> Run(Transport& t, uint16_t port) {
      int ok = 0;
      for (int i = 0; i < kEach; ++i) {
        Got got = co_await Fetch(t, Request(port, "GET"));
        EXPECT_FALSE(got.error) << i << ": " << got.error->text();
        if (got.body == "ok") ++ok;
      }
      co_return ok;
    }
  };
  std::vector<asio::awaitable<int>> all;
  for (int i = 0; i < kCallers; ++i) {
    all.push_back(Caller::Run(*t, hub.port()));
  }
  for (int ok : RunAll(io, std::move(all), 2)) EXPECT_EQ(ok, kEach);
  Close(t);
  hub.Join();
  // Each connection carried one answered request.
  EXPECT_EQ(hub.accepted(), kCallers * kEach);
}

TEST_F(TransportTest, ClosedPortRefused) {
  ReservedPort closed;
  uint16_t port = closed.port();
  auto t = Make(port);
  Got got = RunOne(io, Fetch(*t, Request(port)));
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->Is(ECONNREFUSED)) << got.error->text();
}

// A listener whose accept queue is full: the kernel drops further
// connection attempts, so connecting to it waits until someone gives up.
class FullListener {
 public:
  FullListener() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, testing_support::kHubAddress, &a.sin_addr);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 0), 0);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // One connection, never accepted, fills the queue of a backlog of 0.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  int listen_ = -1, filler_ = -1;
  uint16_t port_ = 0;
};

TEST_F(TransportTest, ConnectEndsAtItsLimitOrTheContext) {
  FullListener full;
  Options short_connect;
  short_connect.connect_timeout = 200ms;
  struct Case {
    std::string name;
    Options opts;
    std::chrono::milliseconds context_limit;  // 0: none
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"connect limit", short_connect, 0ms,
            "dial tcp " + HostOf(full.port()) + ": i/o timeout"},
           {"context ends first", {}, 200ms, ctx::kDeadlineExceeded},
       }) {
    auto t = Make(full.port(), c.opts);
    ctx::Context context;
    ctx::Cancel release;
    if (c.context_limit > 0ms) {
      std::tie(context, release) =
          ctx::WithTimeout(ctx::Context(), c.context_limit);
    }
    Got got = RunOne(io, Fetch(*t, Request(full.port()), context));
    ASSERT_TRUE(got.error) << c.name;
    EXPECT_EQ(got.error->text(), c.error) << c.name;
  }
}

// Each exchange's answer limit runs from its own request, also on a
// connection whose timer is still set for an earlier exchange's limit.
TEST_F(TransportTest, AnswerLimitRunsFromEachRequestOnAReusedConnection) {
  Options o;
  o.response_header_timeout = 400ms;
  ScriptedHub hub([](HubConn& c) {
    if (!c.ReadRequest()) return;
    c.Write(kOk);
    if (!c.ReadRequest()) return;  // never answered
    c.WaitClosed();
  });
  auto t = Make(hub.port(), o);
  EXPECT_EQ(RunOne(io, Fetch(*t, Request(hub.port()))).body, "ok");
  // The first exchange's limit passes 150 ms into the second one.
  std::this_thread::sleep_for(250ms);
  // A limit that never passed would end here, at the context's.
  auto [context, release] = ctx::WithTimeout(ctx::Context(), 5s);
  auto start = std::chrono::steady_clock::now();
  Got got = RunOne(io, Fetch(*t, Request(hub.port()), context));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "net/http: timeout awaiting response headers");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(hub.accepted(), 1);
  Close(t);
  hub.Join();
}

// Each wait ends at its limit, and the connection is closed (the hub sees
// it go).
TEST_F(TransportTest, WaitsEndAtTheirLimitAndCloseTheConnection) {
  Options short_header_limit;
  short_header_limit.response_header_timeout = 200ms;
  struct Case {
    std::string name;
    Options opts;
    std::string answer_start;  // sent after the request, then silence
    bool cancel;               // the hub ends the caller's context
    std::chrono::milliseconds client_limit;  // 0: plain RoundTrip
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"answer header too late", short_header_limit, "", false, 0ms,
            "net/http: timeout awaiting response headers"},
           {"context ended while waiting", {}, "", true, 0ms, ctx::kCanceled},
           {"client limit while the body trickles",
            {},
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
            false,
            300ms,
            ctx::kDeadlineExceeded},
       }) {
    auto [context, cancel] = ctx::WithCancel(ctx::Context());
    std::promise<bool> saw_close;
    ScriptedHub hub([&](HubConn& conn) {
      if (!conn.ReadRequest()) return;
      conn.Write(c.answer_start);
      if (c.cancel) cancel();
      saw_close.set_value(conn.WaitClosed());
    });
    auto t = Make(hub.port(), c.opts);
    Got got;
    if (c.client_limit > 0ms) {
      Client client(std::shared_ptr<Transport>(t.get(), [](Transport*) {}),
                    c.client_limit);
      got = RunOne(io, [&]() -> asio::awaitable<Got> {
        Got g;
        auto a = co_await client.Do(Request(hub.port()), context);
        if (!a) {
          g.error = a.error();
          co_return g;
        }
        g.status = a->status;
        co_await ReadAll(*a->response, g);
        co_return g;
      }());
      EXPECT_EQ(got.status, 200u) << c.name;
      EXPECT_EQ(got.body, "abc") << c.name;
    } else {
      got = RunOne(io, Fetch(*t, Request(hub.port()), context));
    }
    ASSERT_TRUE(got.error) << c.name;
    EXPECT_EQ(got.error->text(), c.error) << c.name;
    EXPECT_TRUE(saw_close.get_future().get()) << c.name;
  }
}

// Many callers on two threads at once, with bodies going both ways in
// pieces: every answer reaches its own caller whole.
TEST_F(TransportTest, ManyCallersAtOnceOnSeveralThreads) {
  ScriptedHub hub([](HubConn& c) {
    while (auto req = c.ReadRequest()) {
      std::string echo = req.target + ":" + req.body;
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: " +
              std::to_string(echo.size()) + "\r\n\r\n" + echo);
    }
  });
  auto t = Make(hub.port());
  constexpr int kCallers = 24;
  std::vector<std::unique_ptr<PiecesBody>> bodies;
  std::vector<asio::awaitable<Got>> all;
  for (int i = 0; i < kCallers; ++i) {
    bodies.push_back(std::make_unique<PiecesBody>(
        std::vector<std::string>{"piece-" + std::to_string(i), "-end"}));
    OutgoingRequest req = Request(hub.port());
    req.target = "/caller/" + std::to_string(i);
    req.body = bodies.back().get();
    all.push_back(Fetch(*t, std::move(req)));
  }
  std::vector<Got> got = RunAll(io, std::move(all), 2);
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_FALSE(got[i].error) << i << ": " << got[i].error->text();
    EXPECT_EQ(got[i].body, "/caller/" + std::to_string(i) + ":piece-" +
                               std::to_string(i) + "-end");
  }
}

}  // namespace
}  // namespace hubtransport::testing
