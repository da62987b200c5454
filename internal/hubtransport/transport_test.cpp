// The transport against scripted hubs on the hub address, inside the test's
// own network namespace: what goes on the wire, and how answers come back.
#include "internal/hubtransport/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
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
  // A promise takes one value and gives out one future, so each case puts a new one here before it
  // sends. The hub's handler holds it by reference and fills whichever promise is current.
  std::promise<std::string> wire;
  ScriptedHub hub([&](HubConn& c) {
    auto req = c.ReadRequest();
    // The placeholder lets an unreadable request show up as a plain mismatch; without a value the
    // test would wait on the future for good.
    wire.set_value(req ? req.bytes : "<none>");
    c.Write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  std::string host = "Host: " + HostOf(hub.port()) + "\r\n";
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<uint64_t> length;
    // An absent source and an empty one are different cases: with no source a POST declares length
    // 0, while a source without pieces and without a declared length goes out as a chunked body of
    // just the last chunk.
    std::optional<std::vector<std::string>> body;  // nullopt: no source
    http::fields trailers;
    std::string expected;  // after the request line and Host
    // Where the source is read at all, the count is one more than its pieces, since one further
    // read finds the end: one piece gives 2, two give 3, none gives 1. A declared length of 0
    // expects 0 reads even though a piece is there.
    int source_reads;
  };
  http::fields trailer;
  trailer.set("X-Checksum", "7");
  // The expected text is exact, so it fixes the order as well: the caller's headers, then the
  // framing header, then the gzip offer. Chunk sizes are hexadecimal: "ab" goes out under 2 and
  // the 15 letters from c to q under f.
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
    // Declared outside the branch because the request holds a bare pointer to it; it has to live
    // through the exchange and until its read count is checked below.
    std::optional<PiecesBody> body;
    if (c.body) {
      body.emplace(*c.body, c.trailers);
      req.body = &*body;
    }
    // A new transport per case starts with an empty pool, so a connection from the case before
    // cannot be picked up.
    auto t = Make(hub.port());
    Got got = RunOne(io, Fetch(*t, std::move(req)));
    // The streamed message is evaluated only when the expectation fails, which here means an error
    // is present, so it can be dereferenced.
    EXPECT_FALSE(got.error) << c.name << ": " << got.error->text();
    EXPECT_EQ(got.status, 204u) << c.name;
    EXPECT_EQ(wire.get_future().get(),
              c.method + " /exchange/session HTTP/1.1\r\n" + host + c.expected)
        << c.name;
    EXPECT_EQ(body ? body->reads : 0, c.source_reads) << c.name;
  }
}

TEST_F(TransportTest, InvalidRequestFailsBeforeAnyConnection) {
  // The hub would answer 200 to whoever connects, so an invalid request that slipped through would
  // show both as a missing error and in the count of accepted connections.
  ScriptedHub hub([](HubConn& c) { c.Write(kOk); });
  auto t = Make(hub.port());
  struct Case {
    std::string name, value;
  };
  // Three values carry a line break or a NUL, which would end or split the header line, and two
  // names hold characters that a field name may not contain. The NUL value gives its length
  // explicitly because construction from a plain C string would stop at "k".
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
  // Counted once after all five requests: none of them may have reached the hub, not even to be
  // closed again.
  EXPECT_EQ(hub.accepted(), 0);
}

// A small body that is not what its length declares fails before any
// connection is taken; a chunked one whose trailer cannot be sent fails on
// its connection, which is closed, never reused.
TEST_F(TransportTest, BodyThatCannotBeFramedFailsAndCloses) {
  // Atomic because the handler counts on the hub's side while the test runs the client. Declared
  // before the hub, it also outlives the handlers that refer to it.
  std::atomic<int> cut_short{0};
  ScriptedHub hub([&](HubConn& c) {
    // The two length mismatches open no connection, so the first one accepted belongs to the
    // invalid trailer. It gets no answer and must be closed by the client; later connections are
    // served normally.
    if (c.index() < 1) {
      // The client gives up on the request and closes the connection.
      if (c.WaitClosed()) ++cut_short;
      return;
    }
    while (c.ReadRequest()) c.Write(kOk);
  });
  auto t = Make(hub.port());
  http::fields bad_trailer;
  // Sent as it stands, the line break inside this value would put a second field on the wire.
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
  // A valid request on the same transport shows that it still works after the failures. It needs a
  // connection of its own, which makes two in all: one for the bad trailer and one for this.
  Got after = RunOne(io, Fetch(*t, Request(hub.port())));
  EXPECT_FALSE(after.error);
  EXPECT_EQ(hub.accepted(), 2);  // no broken connection was reused
  // The second connection's handler loops until it finds no further request, so the transport
  // closes its pooled connection before the hub is joined. The counter is read after that, when
  // the handlers are done.
  Close(t);
  hub.Join();
  EXPECT_EQ(cut_short.load(), 1);
}

// ---------------------------------------------------------------------------
// Answers.

TEST_F(TransportTest, AnswersDecodedAndHandedBack) {
  // The long run of one letter makes the compressed size very different from the 3038 bytes of
  // text, so a length taken from the wrong side would be noticed.
  std::string text =
      "the peer list, compressed by the hub; " + std::string(3000, 'z');
  std::string gz = Gzip(text);
  // The gzip format allows several members one after another, and their contents are joined. A
  // reader that stopped at the end of the first would return just "first member ".
  std::string gz_chunked = Gzip("first member ") + Gzip("second member");
  // Frames data as one HTTP chunk, with the size in hexadecimal: "lo, peer" becomes "8\r\nlo,
  // peer\r\n". The closing zero chunk and any trailers are added by the case itself.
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
    // True where the transport undid the gzip itself. It stays false when the caller sent its own
    // Accept-Encoding, and for HEAD and 204, whose Content-Encoding header describes a body that
    // is not there.
    bool uncompressed;
    std::vector<std::string> present, absent;  // answer header names
    std::string trailer;                       // "Name: value" expected
    // The failure belongs to the body read, not the round trip: status and the uncompressed mark
    // are still expected to arrive.
    bool read_fails;
  };
  // Splitting the two-member gzip after 10 bytes puts a chunk boundary right behind the fixed part
  // of the gzip header, so decompression has to carry on from one chunk to the next. The case cut
  // short declares the 20 bytes it really sends, so the HTTP framing is complete and only the gzip
  // stream lacks its end.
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
    // The hub is declared before the transport and so destroyed after it: the client's side of the
    // connection goes first.
    ScriptedHub hub([&](HubConn& conn) {
      if (conn.ReadRequest()) conn.Write(c.answer);
    });
    auto t = Make(hub.port());
    OutgoingRequest req = Request(hub.port(), c.method);
    for (auto& [k, v] : c.headers) req.headers.insert(k, v);
    Got got = RunOne(io, Fetch(*t, std::move(req)));
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.uncompressed, c.uncompressed) << c.name;
    // The declared length counted compressed bytes, so once the body is inflated no length may be
    // reported.
    if (c.uncompressed) EXPECT_FALSE(got.length) << c.name;
    EXPECT_EQ(bool(got.error), c.read_fails) << c.name;
    // What a failed read leaves in the body and headers is not fixed by these cases, so the
    // comparisons below are skipped.
    if (c.read_fails) continue;
    EXPECT_EQ(got.body, c.body) << c.name;
    for (const auto& h : c.present) {
      EXPECT_EQ(got.headers.count(h), 1u) << c.name << " " << h;
    }
    for (const auto& h : c.absent) {
      EXPECT_EQ(got.headers.count(h), 0u) << c.name << " " << h;
    }
    // Fields are joined without a separator, which is enough for the one trailer a case has at
    // most, and gives the empty string when there is none.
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
  // The error depends on whether anything had arrived: a close before the first byte is "end of
  // stream", a close inside a header, a counted body or a chunk is "partial message". With neither
  // a length nor chunks the close is the proper end of the body, so the last case has no error.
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
    // Returning from the handler is what ends the connection, right after the scripted bytes.
    ScriptedHub hub([&](HubConn& conn) {
      if (conn.ReadRequest()) conn.Write(c.answer);
    });
    auto t = Make(hub.port());
    Got got = RunOne(io, Fetch(*t, Request(hub.port(), "POST")));
    EXPECT_EQ(got.status, c.status) << c.name;
    // Bytes that came before the cut still reach the caller: "abcd" of 10 declared bytes, and
    // "abc" of a 6-byte chunk.
    EXPECT_EQ(got.body, c.body) << c.name;
    EXPECT_EQ(got.error ? got.error->text() : "", c.error) << c.name;
  }
}

// An answer header is read into memory whole, so its size is limited: 1 MiB
// of fields after the status line (Beast's header limit counts from there).
// One byte more fails the round trip and closes the connection, also while
// the hub is still sending that header.
TEST_F(TransportTest, AnswerHeaderLimit) {
  constexpr size_t kLimit = 1 << 20;
  const std::string status_line = "HTTP/1.1 200 OK\r\n";
  const std::string framing = "Content-Length: 2\r\n\r\n";
  // Fields of `size` bytes in all, the framing last: lines of 4 KiB, the
  // last of them up to 8 KiB.
  auto fields = [&](size_t size) {
    std::string out;
    // The framing takes 21 bytes, its empty line included, so for the limit of 1048576 the filler
    // lines share 1048555.
    const size_t room = size - framing.size();
    for (int i = 0; out.size() < room; ++i) {
      const std::string name = "X-Filler-" + std::to_string(i) + ": ";
      const size_t left = room - out.size();
      // Taking all that is left once it is under 8 KiB keeps the last line from being too short
      // for its own name. For the limit this gives 254 lines of 4096 bytes and a last one of 8171,
      // which together make exactly 1048555.
      const size_t line = left < 2 * 4096 ? left : 4096;
      out += name + std::string(line - name.size() - 2, 'f') + "\r\n";
    }
    return out + framing;
  };
  struct Case {
    std::string name;
    std::string answer;  // written, then the hub waits for the close
    std::string error;   // "" when the answer must come through
  };
  // The third answer is the start of a header twice the limit, cut one byte past it. The empty
  // line that ends a header has not been sent, so the transport must give up on the size alone.
  const std::vector<Case> cases = {
      {"fields of the limit", status_line + fields(kLimit) + "ok", ""},
      {"fields one byte over", status_line + fields(kLimit + 1) + "ok",
       "header limit exceeded"},
      {"one byte over, the hub still sending",
       status_line + fields(2 * kLimit).substr(0, kLimit + 1),
       "header limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<bool> saw_close;
    ScriptedHub hub([&](HubConn& conn) {
      if (!conn.ReadRequest()) return;
      conn.Write(c.answer);  // fails once the transport has given up
      saw_close.set_value(conn.WaitClosed());
    });
    // A limit the header was read past would end the third case at its
    // response-header limit instead.
    Options o;
    o.response_header_timeout = 5s;
    auto t = Make(hub.port(), o);
    Got got = RunOne(io, Fetch(*t, Request(hub.port())));
    if (c.error.empty()) {
      EXPECT_FALSE(got.error) << got.error->text();
      EXPECT_EQ(got.status, 200u);
      // Rebuilds the size on the wire from the parsed fields: name, ": ", value and line break, so
      // "Content-Length: 2" counts 14 + 2 + 1 + 2 = 19. Reaching exactly the limit again shows
      // that no filler line was dropped or shortened.
      size_t size = 2;  // the empty line that ends them
      for (const auto& f : got.headers) {
        size += f.name_string().size() + 2 + f.value().size() + 2;
      }
      EXPECT_EQ(size, kLimit) << "fields lost";
      EXPECT_EQ(got.body, "ok");
    } else {
      EXPECT_EQ(got.error ? got.error->text() : "none", c.error);
      // A status of 0 means the round trip itself failed, so no part of the answer was handed to
      // the caller.
      EXPECT_EQ(got.status, 0u);
    }
    // A failed exchange has closed its connection already; one that went
    // back to the pool closes with the transport.
    if (!got.error) Close(t);
    EXPECT_TRUE(testing_support::Await(saw_close.get_future()));
  }
}

// Beast holds a field name or value of at most 64 KiB and throws on a longer
// one; within the header limit, such a field in the header or the trailers
// fails the exchange like a header too large, and closes the connection;
// no exception leaves the round trip or the body read.
TEST_F(TransportTest, FieldOver64KiBFailsTheAnswer) {
  // At about 64 KiB the field is far below the 1 MiB header limit, so the error expected below has
  // to come from the size of this one field.
  const std::string long_field = "X-Long: " + std::string(65536, 'l') + "\r\n";
  struct Case {
    std::string name;
    std::string answer;  // written, then the hub waits for the close
    unsigned status;     // 0: the round trip fails
    std::string body;
  };
  // The place of the field decides how far the caller gets: in the header it costs the whole
  // answer, in the trailers the status and the body "ok" have been delivered before the read
  // fails.
  for (const auto& c : std::vector<Case>{
           {"in the header",
            "HTTP/1.1 200 OK\r\n" + long_field + "Content-Length: 2\r\n\r\nok",
            0, ""},
           {"in the trailers",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            "2\r\nok\r\n0\r\n" +
                long_field + "\r\n",
            200, "ok"},
       }) {
    SCOPED_TRACE(c.name);
    std::promise<bool> saw_close;
    ScriptedHub hub([&](HubConn& conn) {
      if (!conn.ReadRequest()) return;
      conn.Write(c.answer);
      saw_close.set_value(conn.WaitClosed());
    });
    auto t = Make(hub.port());
    // Declared outside the try block so that the checks after a throw still run, against an empty
    // result.
    Got got;
    try {
      got = RunOne(io, Fetch(*t, Request(hub.port())));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw: " << e.what();
    }
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.error ? got.error->text() : "none", "header limit exceeded");
    // Without an error the case has already failed above, but the hub still waits for a close;
    // closing here lets its handler finish.
    if (!got.error) Close(t);
    EXPECT_TRUE(testing_support::Await(saw_close.get_future()));
  }
}

TEST_F(TransportTest, InterimAnswersDeliveredAsTheyArrive) {
  // Ties the two sides together: the hub holds back the final answer until the callback has run
  // for the 103. A transport that kept interim answers until the final one would leave both sides
  // waiting.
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
    // A 100 carries no Link, and looking up a missing field gives an empty value, hence the "100 "
    // with a trailing space expected below.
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

// Each early return names the stage that went wrong, so the single string comparison in the test
// also tells where the exchange stopped.
asio::awaitable<std::string> SwitchAndTalk(Transport& t, OutgoingRequest req) {
  auto r = co_await t.RoundTrip(std::move(req), {});
  if (!r) co_return "round trip: " + r.error().text();
  if ((*r)->status != 101) co_return "status " + std::to_string((*r)->status);
  auto taken = (*r)->TakeOver();
  if (!taken) co_return "take over: " + taken.error().text();
  // Bytes that arrived behind the 101 header were read along with it and are no longer in the
  // socket. They come back as the early part and have to be used before anything read from the
  // socket.
  auto& [socket, early] = *taken;
  co_await asio::async_write(socket, asio::buffer("ping", 4),
                             asio::use_awaitable);
  // The string's size sets how much is read: async_read completes once all four bytes are in.
  std::string answer(4, '\0');
  co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
  co_return early + "|" + answer;
}

TEST_F(TransportTest, ProtocolSwitchHandsOverTheConnection) {
  ScriptedHub hub([&](HubConn& c) {
    if (!c.ReadRequest()) return;
    // "hello" is sent in the same write as the header, before the client has said anything, so it
    // has to come out as the early bytes, while "pong" comes through the socket.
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

// ---------------------------------------------------------------------------
// A body that has not arrived, and the connection budget.

// A body whose first read waits until the test opens it, then gives
// `pieces`; or until the test breaks it, as the server's read limit breaks
// a body that does not come.
class GatedBody final : public BodySource {
 public:
  // The gate is a timer set to the end of time: it does not expire by itself, and cancelling it is
  // what wakes the reader.
  GatedBody(asio::io_context& io, std::vector<std::string> pieces)
      : gate_(io, asio::steady_timer::time_point::max()),
        pieces_(std::move(pieces)) {}
  // Cancelling ends just the waits already pending, so the first read must have started before
  // this is called; the test runs the context for a while first.
  void Open() { gate_.cancel(); }
  void Break() {
    // Set before the wake-up, so the read that resumes finds it and fails instead of giving data.
    broken_ = true;
    gate_.cancel();
  }
  asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    // Just the first read waits. The wait ends by cancellation, which as_tuple hands back as a
    // value instead of throwing, so the read simply goes on.
    if (!opened_) {
      (void)co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
      opened_ = true;
    }
    if (broken_) co_return Fail("i/o timeout");
    // Zero bytes mean the end of the body. For that reason a piece must not be empty: it would be
    // taken for the end.
    if (next_ == pieces_.size()) co_return 0;
    const std::string& p = pieces_[next_];
    // A piece larger than the buffer is spread over several reads: five bytes into a two-byte
    // buffer give 2, 2 and 1, and then the next piece begins.
    size_t n = std::min(p.size() - pos_, buf.size());
    std::memcpy(buf.data(), p.data() + pos_, n);
    pos_ += n;
    if (pos_ == p.size()) {
      ++next_;
      pos_ = 0;
    }
    co_return n;
  }

 private:
  asio::steady_timer gate_;
  std::vector<std::string> pieces_;
  size_t next_ = 0, pos_ = 0;
  bool opened_ = false;
  bool broken_ = false;
};

TEST_F(TransportTest, NoConnectionIsTakenBeforeTheBodyBegins) {
  // The handler appends on the hub's side while the test looks at the last entry, so both take
  // this lock.
  std::mutex mu;
  std::vector<std::string> bodies;  // as the hub received them
  ScriptedHub hub([&](HubConn& c) {
    while (auto req = c.ReadRequest()) {
      std::lock_guard lock(mu);
      bodies.push_back(req.body);
      c.Write(kOk);
    }
  });
  auto t = Make(hub.port());
  const std::string large(40000, 'x');
  struct Case {
    std::string name;
    std::optional<uint64_t> declared;
    std::vector<std::string> pieces;
  };
  for (const auto& c : std::vector<Case>{
           {"small declared body, read whole first", 5, {"ab", "cde"}},
           {"long declared body",
            large.size(),
            {large.substr(0, 1), large.substr(1)}},
           {"chunked body", std::nullopt, {"a", "bc"}},
           {"empty chunked body", std::nullopt, {}},
       }) {
    // Taken anew for each case, because earlier cases have already opened connections on this
    // shared hub and transport.
    const int before = hub.accepted();
    GatedBody body(io, c.pieces);
    OutgoingRequest req = Request(hub.port());
    req.content_length = c.declared;
    req.body = &body;
    std::optional<Got> got;
    // Started without waiting for it, since the test has to look at the exchange while its body is
    // still held back. The optional stays empty until the coroutine has finished.
    asio::co_spawn(io, Fetch(*t, std::move(req)),
                   [&](std::exception_ptr, Got g) { got = std::move(g); });
    // A context that ran out of work stays stopped, and run_for would return at once without this.
    io.restart();
    io.run_for(150ms);
    EXPECT_FALSE(got) << c.name;
    EXPECT_EQ(hub.accepted(), before) << c.name << ": a connection was taken";
    body.Open();
    while (!got) io.run_one();
    EXPECT_FALSE(got->error) << c.name << ": " << got->error->text();
    std::string whole;
    for (const auto& p : c.pieces) whole += p;
    std::lock_guard lock(mu);
    ASSERT_FALSE(bodies.empty()) << c.name;
    // Compared as a boolean so that a mismatch prints the size and not up to 40000 bytes of body.
    EXPECT_TRUE(bodies.back() == whole)
        << c.name << ": " << bodies.back().size() << " bytes";
  }

  // A body that never comes fails where its source gives up, having
  // taken nothing.
  const int before = hub.accepted();
  GatedBody never(io, {"late"});
  OutgoingRequest req = Request(hub.port());
  req.content_length = 4;
  req.body = &never;
  asio::steady_timer limit(io, 100ms);
  // The timer runs on the same context as the exchange, so it fires while the first read is
  // waiting and turns that wait into an error.
  limit.async_wait([&](auto) { never.Break(); });
  Got got = RunOne(io, Fetch(*t, std::move(req)));
  EXPECT_TRUE(got.error);
  EXPECT_EQ(hub.accepted(), before);
}

// Holds an answer with its body unread while `then` runs.
asio::awaitable<std::vector<std::string>> HoldAnswerWhile(
    Transport& t, uint16_t port, ConnectionBudget& budget,
    std::function<asio::awaitable<std::vector<std::string>>()> then) {
  OutgoingRequest held = Request(port);
  held.budget = &budget;
  // The round trip returns once the header is in. With the body unread the answer still holds its
  // connection, and with it the slot in the budget.
  auto r = co_await t.RoundTrip(std::move(held), {});
  if (!r) co_return std::vector<std::string>{"held: " + r.error().text()};
  std::vector<std::string> seen = co_await then();
  Got rest;
  // Reading to the end is what gives the slot back, so it has to come after everything that needs
  // the budget to be full.
  co_await ReadAll(**r, rest);
  seen.push_back("held body " + rest.body);
  co_return seen;
}

asio::awaitable<std::string> Outcome(Transport& t, OutgoingRequest req) {
  Got got = co_await Fetch(t, std::move(req));
  co_return got.error ? got.error->text()
                      : "status " + std::to_string(got.status);
}

TEST_F(TransportTest, ABudgetBoundsTheConnectionsItsRequestsHold) {
  ScriptedHub hub([&](HubConn& c) {
    while (c.ReadRequest()) c.Write(kOk);
  });
  auto t = Make(hub.port());
  int refusals = 0;
  // With room for one, the held answer alone fills the budget. The callback counts the requests
  // that are turned away.
  ConnectionBudget budget(1, [&] { ++refusals; });
  const uint16_t port = hub.port();
  // The list is in order of events. The accepted count is taken before the request without a
  // budget, which needs a second connection; at 1 it shows that the refused request opened none.
  auto seen = RunOne(
      io,
      HoldAnswerWhile(
          *t, port, budget, [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            out.push_back("in use " + std::to_string(budget.InUse()));
            OutgoingRequest counted = Request(port);
            counted.budget = &budget;
            out.push_back(co_await Outcome(*t, counted));
            out.push_back("accepted " + std::to_string(hub.accepted()));
            // A request outside the budget finds room.
            out.push_back(co_await Outcome(*t, Request(port)));
            co_return out;
          }));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"in use 1", kBudgetSpent, "accepted 1",
                                      "status 200", "held body ok"}));
  EXPECT_EQ(refusals, 1);
  // Read to its end, the answer gave its slot back.
  EXPECT_EQ(budget.InUse(), 0u);
  // The limit is still one, so this succeeds only if the slot of the first answer can really be
  // used again.
  OutgoingRequest again = Request(port);
  again.budget = &budget;
  EXPECT_EQ(RunOne(io, Outcome(*t, std::move(again))), "status 200");
  EXPECT_EQ(budget.InUse(), 0u);
}

// However an exchange ends, its slot comes back.
TEST_F(TransportTest, ABudgetSlotComesBackHoweverTheExchangeEnds) {
  // The request names its own ending: a close without an answer, a body cut after 3 of 10 bytes,
  // or a complete large body that the client leaves unread.
  ScriptedHub hub([&](HubConn& c) {
    auto req = c.ReadRequest();
    if (!req) return;
    if (req.headers["X-Case"] == "no answer") return;
    if (req.headers["X-Case"] == "cut body") {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
      return;
    }
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" +
            std::string(100000, 'y'));
    // Keeps the connection open from this side, so in the last case the slot has to come back
    // through the client dropping its answer and not through a close by the hub.
    c.WaitClosed();
  });
  auto t = Make(hub.port());
  // Shared by all three cases with a single slot, so one that was not returned would also stand in
  // the way of the next case.
  ConnectionBudget budget(1);
  for (std::string kase : {"no answer", "cut body", "dropped unread"}) {
    OutgoingRequest req = Request(hub.port());
    req.headers.set("X-Case", kase);
    req.budget = &budget;
    // Kept in a named variable because the coroutine reaches its captures through the lambda
    // object, which must live until the run is over.
    auto one = [&]() -> asio::awaitable<size_t> {
      auto r = co_await t->RoundTrip(std::move(req), {});
      if (r && kase == "cut body") {
        Got got;
        co_await ReadAll(**r, got);
      }
      co_return budget.InUse();  // the answer, if any, still alive
    };
    size_t during = RunOne(io, one());
    // A failed round trip and a failed body read give the slot back at once, while the answer
    // object still exists. An unread answer keeps it, 1 here, until the coroutine ends and
    // destroys the answer, which the next check sees as 0.
    EXPECT_EQ(during, kase == "dropped unread" ? 1u : 0u) << kase;
    EXPECT_EQ(budget.InUse(), 0u) << kase;
  }
}

}  // namespace
}  // namespace hubtransport::testing
