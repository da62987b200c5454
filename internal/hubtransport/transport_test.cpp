// The transport against scripted hubs on the hub address, inside the test's
// own network namespace: what goes on the wire, and how answers come back.
#include "internal/hubtransport/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "internal/hubtransport/test_support.h"
#include "internal/testing/hub.h"

namespace hubtransport::testing {
namespace {

using testing_support::Gzip;
using testing_support::HubConn;
using testing_support::ScriptedHub;

// ---------------------------------------------------------------------------
// The request on the wire.

TEST_F(TransportTest, RequestBytesOnTheWire) {
  std::promise<std::string> wire;
  ScriptedHub hub([&](HubConn& c) {
    auto req = c.ReadRequest();
    wire.set_value(req ? req.bytes : "<none>");
    c.Write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  std::string host = "Host: " + HostOf(hub.port()) + "\r\n";
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<uint64_t> length;
    std::optional<std::vector<std::string>> body;  // nullopt: no source
    http::fields trailers;
    std::string expected;  // after the request line and Host
    int source_reads;
  };
  http::fields trailer;
  trailer.set("X-Checksum", "7");
  std::vector<Case> cases{
      {"no body: length 0, gzip offered, no User-Agent",
       "POST",
       {{"X-Velnor-Peer", "10.240.0.2"}},
       std::nullopt,
       std::nullopt,
       {},
       "X-Velnor-Peer: 10.240.0.2\r\nContent-Length: 0\r\n"
       "Accept-Encoding: gzip\r\n\r\n",
       0},
      {"declared 0: the source is not read",
       "POST",
       {},
       0,
       std::vector<std::string>{"never"},
       {},
       "Content-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n",
       0},
      {"declared length",
       "POST",
       {{"Content-Type", "application/json"}},
       2,
       std::vector<std::string>{"{}"},
       {},
       "Content-Type: application/json\r\nContent-Length: 2\r\n"
       "Accept-Encoding: gzip\r\n\r\n{}",
       2},
      {"undeclared length goes chunked, with trailers",
       "POST",
       {{"Trailer", "X-Checksum"}},
       std::nullopt,
       std::vector<std::string>{"ab", "cdefghijklmnopq"},
       trailer,
       "Trailer: X-Checksum\r\nTransfer-Encoding: chunked\r\n"
       "Accept-Encoding: gzip\r\n\r\n2\r\nab\r\nf\r\ncdefghijklmnopq\r\n"
       "0\r\nX-Checksum: 7\r\n\r\n",
       3},
      {"empty chunked body",
       "POST",
       {},
       std::nullopt,
       std::vector<std::string>{},
       {},
       "Transfer-Encoding: chunked\r\nAccept-Encoding: gzip\r\n\r\n"
       "0\r\n\r\n",
       1},
      {"caller's framing headers replaced",
       "POST",
       {{"Content-Length", "99"},
        {"Transfer-Encoding", "chunked"},
        {"Trailer", "X-Dropped"}},
       3,
       std::vector<std::string>{"abc"},
       {},
       "Content-Length: 3\r\nAccept-Encoding: gzip\r\n\r\nabc",
       2},
      {"caller's Accept-Encoding kept, none added",
       "POST",
       {{"Accept-Encoding", "br"}, {"User-Agent", "peer/1"}},
       std::nullopt,
       std::nullopt,
       {},
       "Accept-Encoding: br\r\nUser-Agent: peer/1\r\nContent-Length: 0\r\n\r\n",
       0},
      {"a Range means no gzip offer",
       "POST",
       {{"Range", "bytes=0-1"}},
       std::nullopt,
       std::nullopt,
       {},
       "Range: bytes=0-1\r\nContent-Length: 0\r\n\r\n",
       0},
      {"GET without body has no length",
       "GET",
       {},
       std::nullopt,
       std::nullopt,
       {},
       "Accept-Encoding: gzip\r\n\r\n",
       0},
  };
  for (auto& c : cases) {
    wire = {};
    OutgoingRequest req = Request(hub.port(), c.method);
    for (auto& [k, v] : c.headers) req.headers.insert(k, v);
    req.content_length = c.length;
    std::optional<PiecesBody> body;
    if (c.body) {
      body.emplace(*c.body, c.trailers);
      req.body = &*body;
    }
    auto t = Make(hub.port());
    Got got = RunOne(io, Fetch(*t, std::move(req)));
    EXPECT_FALSE(got.error) << c.name << ": " << got.error->text();
    EXPECT_EQ(got.status, 204u) << c.name;
    EXPECT_EQ(wire.get_future().get(),
              c.method + " /exchange/session HTTP/1.1\r\n" + host + c.expected)
        << c.name;
    EXPECT_EQ(body ? body->reads : 0, c.source_reads) << c.name;
  }
}

TEST_F(TransportTest, InvalidRequestFailsBeforeAnyConnection) {
  ScriptedHub hub([](HubConn& c) { c.Write(kOk); });
  auto t = Make(hub.port());
  struct Case {
    std::string name, value;
  };
  for (const auto& c :
       std::vector<Case>{{"X-Velnor-Gateway-Key", "k\r\nX: y"},
                         {"X-Velnor-Gateway-Key", "k\n"},
                         {"X-Velnor-Gateway-Key", std::string("k\0", 2)},
                         {"X-Bad Name", "v"},
                         {"X-Bad:Name", "v"}}) {
    OutgoingRequest req = Request(hub.port());
    req.headers.insert(c.name, c.value);
    Got got = RunOne(io, Fetch(*t, std::move(req)));
    EXPECT_TRUE(got.error) << c.name;
  }
  EXPECT_EQ(hub.accepted(), 0);
}

TEST_F(TransportTest, BodyThatCannotBeFramedFailsAndCloses) {
  std::atomic<int> cut_short{0};
  ScriptedHub hub([&](HubConn& c) {
    if (c.index() < 3) {
      // The client gives up on the request and closes the connection.
      if (c.WaitClosed()) ++cut_short;
      return;
    }
    while (c.ReadRequest()) c.Write(kOk);
  });
  auto t = Make(hub.port());
  http::fields bad_trailer;
  bad_trailer.set("X-Checksum", "1\r\nInjected: 1");
  struct Case {
    std::string name;
    std::optional<uint64_t> declared;
    std::string given;
    http::fields trailers;
  };
  for (const auto& c : std::vector<Case>{
           {"fewer bytes than declared", 5, "ab", {}},
           {"more bytes than declared", 1, "ab", {}},
           {"invalid trailer", std::nullopt, "ab", bad_trailer},
       }) {
    PiecesBody body({c.given}, c.trailers);
    OutgoingRequest req = Request(hub.port());
    req.content_length = c.declared;
    req.body = &body;
    Got got = RunOne(io, Fetch(*t, std::move(req)));
    EXPECT_TRUE(got.error) << c.name;
  }
  Got after = RunOne(io, Fetch(*t, Request(hub.port())));
  EXPECT_FALSE(after.error);
  EXPECT_EQ(hub.accepted(), 4);  // no broken connection was reused
  Close(t);
  hub.Join();
  EXPECT_EQ(cut_short.load(), 3);
}

// ---------------------------------------------------------------------------
// Answers.

TEST_F(TransportTest, AnswersDecodedAndHandedBack) {
  std::string text =
      "the peer list, compressed by the hub; " + std::string(3000, 'z');
  std::string gz = Gzip(text);
  std::string gz_chunked = Gzip("first member ") + Gzip("second member");
  auto chunk = [](std::string_view data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
  };
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string answer;
    unsigned status;
    std::string body;
    bool uncompressed;
    std::vector<std::string> present, absent;  // answer header names
    std::string trailer;                       // "Name: value" expected
    bool read_fails;
  };
  std::vector<Case> cases{
      {"gzip undone, its headers removed",
       "POST",
       {},
       "HTTP/1.1 200 OK\r\nContent-Encoding: GZip\r\nContent-Length: " +
           std::to_string(gz.size()) + "\r\nX-Kept: 1\r\n\r\n" + gz,
       200,
       text,
       true,
       {"X-Kept"},
       {"Content-Encoding", "Content-Length"},
       "",
       false},
      {"chunked gzip of two members, with a trailer",
       "POST",
       {},
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n" +
           chunk(gz_chunked.substr(0, 10)) + chunk(gz_chunked.substr(10)) +
           "0\r\nX-Sum: 9\r\n\r\n",
       200,
       "first member second member",
       true,
       {"Trailer"},
       {"Content-Encoding"},
       "X-Sum: 9",
       false},
      {"gzip the caller asked for is left alone",
       "POST",
       {{"Accept-Encoding", "gzip"}},
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(gz.size()) + "\r\n\r\n" + gz,
       200,
       gz,
       false,
       {"Content-Encoding", "Content-Length"},
       {},
       "",
       false},
      {"chunked answer with trailers",
       "POST",
       {},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("hel") +
           chunk("lo, peer") + "0\r\nX-Sum: 7\r\n\r\n",
       200,
       "hello, peer",
       false,
       {"Transfer-Encoding"},
       {"X-Sum"},
       "X-Sum: 7",
       false},
      {"redirect handed back with its body",
       "POST",
       {},
       "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n"
       "\r\nmoved",
       302,
       "moved",
       false,
       {"Location"},
       {},
       "",
       false},
      {"HEAD answer has no body to inflate",
       "HEAD",
       {},
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: "
       "40\r\n\r\n",
       200,
       "",
       false,
       {"Content-Encoding", "Content-Length"},
       {},
       "",
       false},
      {"204 has no body to inflate",
       "POST",
       {},
       "HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n",
       204,
       "",
       false,
       {"Content-Encoding"},
       {},
       "",
       false},
      {"corrupt gzip fails the read",
       "POST",
       {},
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n\r\n"
       "not gzip!",
       200,
       "",
       true,
       {},
       {},
       "",
       true},
      {"gzip cut short fails the read",
       "POST",
       {},
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: "
       "20\r\n\r\n" +
           gz.substr(0, 20),
       200,
       "",
       true,
       {},
       {},
       "",
       true},
  };
  for (const auto& c : cases) {
    ScriptedHub hub([&](HubConn& conn) {
      if (conn.ReadRequest()) conn.Write(c.answer);
    });
    auto t = Make(hub.port());
    OutgoingRequest req = Request(hub.port(), c.method);
    for (auto& [k, v] : c.headers) req.headers.insert(k, v);
    Got got = RunOne(io, Fetch(*t, std::move(req)));
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.uncompressed, c.uncompressed) << c.name;
    if (c.uncompressed) EXPECT_FALSE(got.length) << c.name;
    EXPECT_EQ(bool(got.error), c.read_fails) << c.name;
    if (c.read_fails) continue;
    EXPECT_EQ(got.body, c.body) << c.name;
    for (const auto& h : c.present) {
      EXPECT_EQ(got.headers.count(h), 1u) << c.name << " " << h;
    }
    for (const auto& h : c.absent) {
      EXPECT_EQ(got.headers.count(h), 0u) << c.name << " " << h;
    }
    std::string trailers;
    for (const auto& f : got.trailers) {
      trailers += std::string(f.name_string()) + ": " + std::string(f.value());
    }
    EXPECT_EQ(trailers, c.trailer) << c.name;
  }
}

// An answer that ends with the connection, at each stage: what the round
// trip or the body read reports, and what reaches the caller before.
TEST_F(TransportTest, AnswerEndingWithTheConnection) {
  struct Case {
    std::string name;
    std::string answer;  // written, then the hub closes
    unsigned status;     // 0: the round trip fails
    std::string body;
    std::string error;  // "" for none
  };
  const std::vector<Case> cases = {
      {"nothing", "", 0, "", "end of stream"},
      {"part of the header", "HTTP/1.1 200 OK\r\nContent-Le", 0, "",
       "partial message"},
      {"body shorter than declared",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", 200, "abcd",
       "partial message"},
      {"chunked body cut in a chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabc", 200,
       "abc", "partial message"},
      {"body until the close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", 200,
       "all of it", ""},
  };
  for (const auto& c : cases) {
    ScriptedHub hub([&](HubConn& conn) {
      if (conn.ReadRequest()) conn.Write(c.answer);
    });
    auto t = Make(hub.port());
    Got got = RunOne(io, Fetch(*t, Request(hub.port(), "POST")));
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    EXPECT_EQ(got.error ? got.error->text() : "", c.error) << c.name;
  }
}

TEST_F(TransportTest, InterimAnswersDeliveredAsTheyArrive) {
  std::promise<void> seen_103;
  ScriptedHub hub([&](HubConn& c) {
    if (!c.ReadRequest()) return;
    c.Write(
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n");
    // The final answer comes only once the caller has seen the interim.
    seen_103.get_future().wait();
    c.Write(kOk);
  });
  auto t = Make(hub.port());
  std::vector<std::string> interims;
  OutgoingRequest req = Request(hub.port());
  req.on_interim = [&](unsigned status,
                       const http::fields& h) -> asio::awaitable<Result<void>> {
    interims.push_back(std::to_string(status) + " " + std::string(h["Link"]));
    if (status == 103) seen_103.set_value();
    co_return Result<void>{};
  };
  Got got = RunOne(io, Fetch(*t, std::move(req)));
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, "ok");
  EXPECT_EQ(interims, (std::vector<std::string>{"100 ", "103 </style.css>"}));
}

asio::awaitable<std::string> SwitchAndTalk(Transport& t, OutgoingRequest req) {
  auto r = co_await t.RoundTrip(std::move(req), {});
  if (!r) co_return "round trip: " + r.error().text();
  if ((*r)->status != 101) co_return "status " + std::to_string((*r)->status);
  auto taken = (*r)->TakeOver();
  if (!taken) co_return "take over: " + taken.error().text();
  auto& [socket, early] = *taken;
  co_await asio::async_write(socket, asio::buffer("ping", 4),
                             asio::use_awaitable);
  std::string answer(4, '\0');
  co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
  co_return early + "|" + answer;
}

TEST_F(TransportTest, ProtocolSwitchHandsOverTheConnection) {
  ScriptedHub hub([&](HubConn& c) {
    if (!c.ReadRequest()) return;
    c.Write(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
        "Upgrade: echo\r\n\r\nhello");
    if (c.ReadBytes(4) == "ping") c.Write("pong");
  });
  auto t = Make(hub.port());
  OutgoingRequest req = Request(hub.port());
  req.headers.set(http::field::connection, "Upgrade");
  req.headers.set(http::field::upgrade, "echo");
  EXPECT_EQ(RunOne(io, SwitchAndTalk(*t, std::move(req))), "hello|pong");
}

}  // namespace
}  // namespace hubtransport::testing
