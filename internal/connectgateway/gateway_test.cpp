/*
 * Tests the gateway at three depths: New and ParseHub on configuration alone, ServeHTTP with a
 * fake writer and no sockets, and the whole path over real connections. For the last, Rig puts a
 * Gateway between a test server and a scripted hub. A test queues what the hub will do, sends as a
 * device, then compares what the hub read with what the device got. Promises, or a mutex with a
 * condition variable, order the steps of the hub's handlers and the test. The Swap test runs the
 * hub as a second server instead, because the peer list changes while exchanges go on.
 */
#include "internal/connectgateway/gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/connectprotocol/protocol_json.h"
#include "internal/fairshare/fairshare.h"
#include "internal/exec/exec.h"
#include "internal/testing/devices.h"
#include "internal/testing/fakes.h"
#include "internal/testing/hub.h"
#include "internal/testing/rawconn.h"
#include "internal/testing/scrape.h"
#include "internal/testing/server.h"

namespace connectgateway {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::Await;
using testing_support::FakeBody;
using testing_support::FakeWriter;
using testing_support::Gzip;
using testing_support::HubConn;
using testing_support::RawConn;
using testing_support::RunTask;
using testing_support::ScriptedHub;
using testing_support::TestServer;
using testing_support::Values;
using testing_support::WireRequest;

// An allowed-peer set to publish.
std::shared_ptr<const PeerMap> SetOf(PeerMap peers) {
  return std::make_shared<const PeerMap>(std::move(peers));
}

constexpr const char* kInvalid = "CONNECT_GATEWAY_CONFIG_INVALID";

// Spells out the bytes that Gateway::fail writes, so that whole bodies can be compared. The format
// is repeated here, not shared, so a change to one has to be made in the other.
std::string ErrorBody(std::string_view code) {
  return R"({"error":{"code":")" + std::string(code) + "\"}}\n";
}

// Each URL goes through ParseHub and New alike, because New must accept exactly what ParseHub
// accepts and pass its error on. The key is valid throughout, so the URL alone decides.
TEST(New, AcceptsOnlyBareHTTPOriginsAtPrivateAddresses) {
  struct Case {
    std::string hub;
    bool ok;
    std::string text = "";  // accepted: the text form
    std::string host = "";  // accepted: the Host header value
    std::string address = "";
    // The default covers URLs that name no port, including one that ends in a bare colon.
    uint16_t port = 80;
  };
  const std::vector<Case> cases = {
      {"http://10.1.2.3", true, "http://10.1.2.3", "10.1.2.3", "10.1.2.3"},
      {"http://172.16.0.9:8443", true, "http://172.16.0.9:8443",
       "172.16.0.9:8443", "172.16.0.9", 8443},
      {"HTTP://192.168.1.1:80", true, "http://192.168.1.1:80", "192.168.1.1:80",
       "192.168.1.1", 80},
      {"http://[fd12:3456::1]:9000", true, "http://[fd12:3456::1]:9000",
       "[fd12:3456::1]:9000", "fd12:3456::1", 9000},
      {"http://10.1.2.3#", true, "http://10.1.2.3", "10.1.2.3", "10.1.2.3"},
      {"http://10.1.2.3:", true, "http://10.1.2.3:", "10.1.2.3:", "10.1.2.3"},
      {"http://172.31.255.255", true, "http://172.31.255.255", "172.31.255.255",
       "172.31.255.255"},
      {"http://[::ffff:10.0.0.1]", true, "http://[::ffff:10.0.0.1]",
       "[::ffff:10.0.0.1]", "10.0.0.1"},
      // The zone stays in the text form, leaves the Host header, and
      // becomes the scope id ("lo" is interface 1).
      {"http://[fd00::1%25lo]:8080", true, "http://[fd00::1%25lo]:8080",
       "[fd00::1]:8080", "fd00::1%1", 8080},
      // A port beyond 65535 is accepted and can never be connected to.
      {"http://10.1.2.3:99999", true, "http://10.1.2.3:99999", "10.1.2.3:99999",
       "10.1.2.3", 0},
      {"http://10.1.2.3/", false},
      {"http://10.1.2.3/x", false},
      {"http://10.1.2.3?", false},
      {"http://10.1.2.3?a=1", false},
      {"http://10.1.2.3#top", false},
      {"http://10.1.2.3##", false},
      {"https://10.1.2.3", false},
      {"http://@10.1.2.3", false},
      {"http://user:pw@10.1.2.3", false},
      {"http://127.0.0.1", false},
      {"http://169.254.1.1", false},
      {"http://100.64.0.1", false},
      {"http://203.0.113.7", false},
      {"http://[::1]", false},
      {"http://[fe80::1]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://172.32.0.1", false},
      {"http://hub.internal", false},
      {"http://[10.1.2.3]", false},
      {"http://010.1.2.3", false},
      {"http://10.1.2.3:8o", false},
      {"http://[fd00::1", false},
      {"http://[fd00::1]x", false},
      {"http://fd00::1", false},
      {"http://[fd00::1%25]", false},
      {"http://10.1.2.3%25lo", false},
      {"http://10.1.2.3\x01", false},
      {"http:10.1.2.3", false},
      {"http://", false},
      {"10.1.2.3", false},
      {"", false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hub);
    auto url = ParseHub(c.hub);
    auto g = New(c.hub, "k", nullptr, io.get_executor());
    // Asserted and not just expected, because the lines below read the value or the error,
    // whichever c.ok promises.
    ASSERT_EQ(url.has_value(), c.ok);
    ASSERT_EQ(g.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(url.error().text(), kInvalid);
      EXPECT_EQ(g.error().text(), kInvalid);
      continue;
    }
    EXPECT_NE(*g, nullptr);
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->endpoint.address.to_string(), c.address);
    EXPECT_EQ(url->endpoint.port, c.port);
  }
}

// The URL is valid in each call, so a refusal can come from the key alone; one character is enough
// to be accepted.
TEST(New, RefusesAnEmptyKeyOnly) {
  asio::io_context io;
  auto empty = New("http://10.1.2.3", "", nullptr, io.get_executor());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), kInvalid);
  EXPECT_TRUE(New("http://10.1.2.3", "k", nullptr, io.get_executor()));
  // A key that cannot travel as a header value fails only when used.
  EXPECT_TRUE(New("http://10.1.2.3", "a\nb", nullptr, io.get_executor()));
}

// Admission without sockets: every request here is refused before the hub
// would be contacted.
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = New("http://10.20.0.5:1", "secret", nullptr, io_.get_executor());
    ASSERT_TRUE(g);
    gateway_ = std::move(*g);
  }

  // Runs one request through ServeHTTP to its end and returns the recorded reply. No device is set
  // on the request, since admission refuses it before the device's share is consulted.
  FakeWriter Serve(std::string method, std::string target, std::string remote) {
    FakeBody body(0, 1);
    httpserver::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.remote_addr = std::move(remote);
    r.body = &body;
    FakeWriter w;
    // A Content-Type prepared beforehand shows that fail replaces the field: the tests expect
    // application/json as its one value.
    w.header.set(http::field::content_type, "text/plain");
    RunTask(gateway_->ServeHTTP(w, r));
    return w;
  }

  asio::io_context io_;
  std::unique_ptr<Gateway> gateway_;
};

// With one peer listed, the rows show which check speaks first: form, then path, then address.
// From the unlisted address a GET gets 400 and an unknown path 404, so 403 is left for requests
// that are otherwise correct.
TEST_F(AdmissionTest, RefusesWithJSONErrorReplies) {
  gateway_->Peers().Publish(SetOf({{"10.240.0.5", "dev-1"}}));
  struct Case {
    std::string method;
    std::string target;
    std::string remote;
    unsigned status;
    std::string code;
  };
  // The port belongs to the connection and is split off before the lookup. The last rows give an
  // address with no port, with two, and an empty one; each is refused with 403 like an unlisted
  // peer.
  const std::string kListed = "10.240.0.5:40312";
  const std::string kUnlisted = "10.240.0.6:40312";
  // Escapes divide into 400 and 404 by whether they are written canonically. The space in a%20b
  // needs its escape, so that path is well formed and merely unknown, while sess%69on escapes a
  // plain letter and is a bad request even though it would decode to a known path.
  const std::vector<Case> cases = {
      {"GET", "/exchange/session", kListed, 400, "BAD_REQUEST"},
      {"post", "/exchange/session", kListed, 400, "BAD_REQUEST"},
      {"POST", "/exchange/session?x=1", kListed, 400, "BAD_REQUEST"},
      {"POST", "/exchange/session?", kListed, 400, "BAD_REQUEST"},
      {"POST", "/exchange/sess%69on", kListed, 400, "BAD_REQUEST"},
      {"POST", "/exchange%2Fsession", kListed, 400, "BAD_REQUEST"},
      {"POST", "/exchange/x!y", kListed, 400, "BAD_REQUEST"},
      {"POST", "/exchange/a%2fb", kListed, 400, "BAD_REQUEST"},  // lower hex
      {"POST", "/exchange/%zz", kListed, 400, "BAD_REQUEST"},
      {"POST", "/exchange/session%2", kListed, 400, "BAD_REQUEST"},
      {"POST", "/exchange/session#x", kListed, 400, "BAD_REQUEST"},
      {"POST", "*", kListed, 400, "BAD_REQUEST"},
      {"POST", "10.20.0.5:80", kListed, 400, "BAD_REQUEST"},
      {"POST", "http://h/exchange/session?x", kListed, 400, "BAD_REQUEST"},
      {"GET", "/exchange/session", kUnlisted, 400, "BAD_REQUEST"},
      {"POST", "/exchange/session/", kListed, 404, "NOT_FOUND"},
      {"POST", "/Exchange/session", kListed, 404, "NOT_FOUND"},
      {"POST", "/exchange/a%20b", kListed, 404, "NOT_FOUND"},
      {"POST", "/exchange/sessio%C3%B1", kListed, 404, "NOT_FOUND"},
      {"POST", "/", kListed, 404, "NOT_FOUND"},
      {"POST", "http://h/exchange/a%20b", kListed, 404, "NOT_FOUND"},
      {"POST", "http://h", kListed, 404, "NOT_FOUND"},
      // Without an authority the path follows the scheme directly.
      {"POST", "http:/exchange/x!y", kListed, 400, "BAD_REQUEST"},
      {"POST", "http:exchange/session", kListed, 404, "NOT_FOUND"},
      {"POST", "http:/exchange/session", kUnlisted, 403, "FORBIDDEN"},
      {"POST", "/exchange/a%20b", kUnlisted, 404, "NOT_FOUND"},
      {"POST", "/exchange/session", kUnlisted, 403, "FORBIDDEN"},
      {"POST", "http://10.240.0.5/exchange/sample", kUnlisted, 403,
       "FORBIDDEN"},
      {"POST", "/exchange/challenge", "10.240.0.5", 403, "FORBIDDEN"},
      {"POST", "/exchange/challenge", "10.240.0.5:1:2", 403, "FORBIDDEN"},
      {"POST", "/exchange/challenge", "", 403, "FORBIDDEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " from " + c.remote);
    FakeWriter w = Serve(c.method, c.target, c.remote);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, ErrorBody(c.code));
    EXPECT_THAT(Values(w.header, "Cache-Control"), ElementsAre("no-store"));
    EXPECT_THAT(Values(w.header, "Content-Type"),
                ElementsAre("application/json"));
  }
  // Counts the line feed too: 18 characters before the code, 9 for the code itself, 3 that close
  // it and the feed make 31.
  EXPECT_EQ(ErrorBody("FORBIDDEN").size(), 31u);
}

// Before the first list arrives the set is empty and admits nobody. Loopback and the empty host
// are tried as well, to show that neither has a special place.
TEST_F(AdmissionTest, NothingIsAdmittedRightAfterNew) {
  for (std::string host : {"10.240.0.5", "127.0.0.1", "172.30.0.2", ""}) {
    EXPECT_FALSE(gateway_->Peers().Admits(host)) << host;
  }
  FakeWriter w = Serve("POST", "/exchange/session", "10.240.0.5:4000");
  EXPECT_EQ(w.status, 403u);
  EXPECT_EQ(w.body, ErrorBody("FORBIDDEN"));
}

TEST_F(AdmissionTest, APublishedSetReplacesTheOldOneWhole) {
  gateway_->Peers().Publish(SetOf({{"10.240.0.5", "a"}}));
  EXPECT_TRUE(gateway_->Peers().Admits("10.240.0.5"));
  gateway_->Peers().Publish(SetOf({{"10.240.0.6", "b"}}));
  EXPECT_FALSE(gateway_->Peers().Admits("10.240.0.5"));
  EXPECT_TRUE(gateway_->Peers().Admits("10.240.0.6"));
}

// The gateway behind the real server, in front of a scripted hub on the
// namespace's hub address; 127.0.0.1 and 127.0.0.2 are listed peers.
struct Rig {
  // `hub_port`: the hub URL's port text; the scripted hub's by default.
  // `ledger`: each device's share of connections and exchanges.
  // `metrics`: where exchanges and refusals are counted.
  explicit Rig(std::optional<std::string> hub_port = std::nullopt,
               hubtransport::Options opts = {}, Limits limits = {},
               std::shared_ptr<fairshare::Ledger> ledger = nullptr,
               metrics::Registry* metrics = nullptr) {
    // The port is text and not a number, so that a test can put a value into the URL that no
    // socket could have, such as 70000.
    std::string url =
        "http://10.20.0.5:" + hub_port.value_or(std::to_string(hub.port()));
    // The Gateway takes the server's executor before the server starts, because the handler passed
    // to Start needs a finished Gateway.
    auto g = New(url, "secret-key", nullptr, server.executor(), opts, limits,
                 metrics);
    EXPECT_TRUE(g);
    if (!g) return;
    gateway = std::move(*g);
    // Published by hand, so no pass has to run and the hub sees no request for the peer list
    // unless a test calls Reconcile. It happens before Start, so that the first connection already
    // finds its peer listed.
    gateway->Peers().Publish(
        SetOf({{"127.0.0.1", "dev-1"}, {"127.0.0.2", "dev-2"}}));
    Gateway* gw = gateway.get();
    port = server.Start(
        [gw](httpserver::ResponseWriter& w, httpserver::Request& r) {
          return gw->ServeHTTP(w, r);
        },
        {}, std::move(ledger));
  }
  // The handler holds a plain pointer to the Gateway, so the server has to stop first. The order
  // of the members would not ensure this: gateway is declared after server and would be destroyed
  // before it.
  ~Rig() {
    server.Stop();
    gateway.reset();
  }

  std::unique_ptr<RawConn> Dial(const std::string& source = "127.0.0.1") {
    return std::make_unique<RawConn>(port, "127.0.0.1", source);
  }

  // The next request the hub receives on a new connection, which it
  // answers with `reply`.
  std::future<WireRequest> AnswerNext(std::string reply) {
    // Shared, because the handler runs after this function has returned. It hands the request over
    // before writing the reply, so a test can look at the request even if the reply goes wrong.
    auto seen = std::make_shared<std::promise<WireRequest>>();
    hub.Expect([seen, reply](HubConn& conn) {
      seen->set_value(conn.ReadRequest());
      conn.Write(reply);
    });
    return seen->get_future();
  }

  // Declared first and so destroyed last: the hub is still there while the server and the Gateway
  // shut down.
  ScriptedHub hub;
  TestServer server;
  std::unique_ptr<Gateway> gateway;
  uint16_t port = 0;
};

// The peer forges the gateway's own headers, spelled with dashes and with underscores, and the hub
// must see the gateway's values alone. X-Other_Kept shows that an underscore by itself does not
// get a header dropped, and X-Custom goes because the Connection header names it.
TEST(Forwarding, HubSeesTheGatewaysHeadersAndThePeerAPlainAnswer) {
  Rig rig;
  const std::string answer = "plain answer, compressed on the way";
  const std::string gz = Gzip(answer);
  // The encoding is written in capitals, so it has to be recognised whatever its case. The peer
  // did not ask for compression and must get the plain text without a Content-Encoding.
  auto seen = rig.AnswerNext(
      "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\n"
      "Cache-Control: private\r\nContent-Length: " +
      std::to_string(gz.size()) + "\r\n\r\n" + gz);
  auto peer = rig.Dial();
  peer->Write(
      "POST /exchange/challenge HTTP/1.1\r\n"
      "Host: 10.240.0.1:9081\r\n"
      "X-Velnor-Peer: 10.240.0.99\r\n"
      "x-velnor-gateway-key: forged\r\n"
      "X-Velnor-Anything: 1\r\n"
      "X-Forwarded-Port: 1\r\n"
      "X-Forwarded-For: 1.2.3.4\r\n"
      "X-Real-IP: 1.2.3.4\r\n"
      "X-Velnor_Peer: 10.240.0.98\r\n"
      "X_VELNOR_GATEWAY_KEY: forged\r\n"
      "X_Forwarded_For: 1.2.3.4\r\n"
      "X-Real_IP: 1.2.3.4\r\n"
      "X-Other_Kept: 1\r\n"
      "Forwarded: for=1.2.3.4\r\n"
      "Connection: keep-alive, X-Custom\r\n"
      "X-Custom: 1\r\n"
      "Authorization: Bearer t\r\n"
      "Cookie: a=b\r\n"
      "Content-Type: application/json\r\n"
      "X-Other: kept\r\n"
      "Content-Length: 7\r\n\r\n"
      "{\"a\":1}");
  auto reply = peer->ReadReply();
  auto req = Await(std::move(seen));

  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/exchange/challenge");
  EXPECT_THAT(Values(req.headers, "Host"), ElementsAre(rig.hub.authority()));
  EXPECT_THAT(Values(req.headers, "X-Velnor-Peer"), ElementsAre("127.0.0.1"));
  EXPECT_THAT(Values(req.headers, "X-Velnor-Gateway-Key"),
              ElementsAre("secret-key"));
  for (const char* gone :
       {"X-Velnor-Anything", "X-Forwarded-Port", "X-Forwarded-For", "X-Real-IP",
        "Forwarded", "X-Custom", "User-Agent", "X-Velnor_Peer",
        "X_VELNOR_GATEWAY_KEY", "X_Forwarded_For", "X-Real_IP"}) {
    EXPECT_THAT(Values(req.headers, gone), IsEmpty()) << gone;
  }
  // The peer sent no Accept-Encoding, so this value is the gateway's own, and unpacking the answer
  // falls to the gateway as well.
  EXPECT_THAT(Values(req.headers, "Accept-Encoding"), ElementsAre("gzip"));
  EXPECT_THAT(Values(req.headers, "Authorization"), ElementsAre("Bearer t"));
  EXPECT_THAT(Values(req.headers, "Cookie"), ElementsAre("a=b"));
  EXPECT_THAT(Values(req.headers, "X-Other"), ElementsAre("kept"));
  EXPECT_THAT(Values(req.headers, "X-Other_Kept"), ElementsAre("1"));
  EXPECT_THAT(Values(req.headers, "Content-Length"), ElementsAre("7"));
  EXPECT_EQ(req.body, "{\"a\":1}");

  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, 200u);
  // ServeHTTP sets no-store before forwarding, and the hub's field is added to it instead of
  // replacing it. Both therefore reach the peer, in this order.
  EXPECT_THAT(Values(reply.headers, "Cache-Control"),
              ElementsAre("no-store", "private"));
  EXPECT_THAT(Values(reply.headers, "Content-Encoding"), IsEmpty());
  EXPECT_EQ(reply.body, answer);
}

// Trailers reach the hub beside the header fields, and a hub may read them
// so: they are screened like the header, and so is their announcement.
TEST(Forwarding, PeerTrailersNeverSpeakForTheGateway) {
  Rig rig;
  auto seen =
      rig.AnswerNext("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  auto peer = rig.Dial();
  // X-Kept is the control: it is announced and sent among names that must not pass, some of them
  // in odd case. It has to be the one trailer that reaches the hub, so the test would also notice
  // if trailers were dropped altogether.
  peer->Write(
      "POST /exchange/session HTTP/1.1\r\nHost: g\r\n"
      "Transfer-Encoding: chunked\r\nTE: trailers\r\n"
      "Trailer: X-Velnor-Peer, X-Kept, x-velnor-gateway-key, X-Real-IP\r\n"
      "Trailer: host, Authorization, COOKIE, Set-Cookie, Cache-Control\r\n"
      "Trailer: Expect, Te, Upgrade, Connection, Trailer\r\n"
      "\r\n5\r\nhello\r\n0\r\n"
      "X-Velnor-Peer: 10.240.0.99\r\nX-Kept: 1\r\n"
      "x-velnor-gateway-key: forged\r\nX-Real-IP: 1.2.3.4\r\n"
      "host: elsewhere\r\nAUTHORIZATION: Bearer forged\r\n"
      "Cookie: a=b\r\nset-cookie: c=d\r\nCache-Control: no-cache\r\n"
      "Expect: 100-continue\r\nTE: gzip\r\nUpgrade: h2c\r\n"
      "Connection: close\r\nTrailer: X-Kept\r\n\r\n");
  auto reply = peer->ReadReply();
  auto req = Await(std::move(seen));

  ASSERT_TRUE(req.complete);
  EXPECT_EQ(req.body, "hello");
  EXPECT_THAT(Values(req.headers, "Trailer"), ElementsAre("X-Kept"));
  EXPECT_THAT(Values(req.headers, "X-Kept"), ElementsAre("1"));
  EXPECT_THAT(Values(req.headers, "X-Velnor-Peer"), ElementsAre("127.0.0.1"));
  EXPECT_THAT(Values(req.headers, "X-Velnor-Gateway-Key"),
              ElementsAre("secret-key"));
  EXPECT_THAT(Values(req.headers, "X-Real-IP"), IsEmpty());
  // Nor may they frame, route or authorise: those are dropped too.
  EXPECT_THAT(Values(req.headers, "Host"), ElementsAre(rig.hub.authority()));
  for (const char* gone : {"Authorization", "Cookie", "Set-Cookie",
                           "Cache-Control", "Expect", "Upgrade",
                           "Connection"}) {
    EXPECT_THAT(Values(req.headers, gone), IsEmpty()) << gone;
  }
  // This matches the field in the peer's header; the gzip sent as a trailer of the same name has
  // not joined it.
  EXPECT_THAT(Values(req.headers, "Te"), ElementsAre("trailers"));
  EXPECT_EQ(reply.status, 204u);
}

// A length that a hub reading signed 64-bit numbers would take for a
// negative one never reaches it.
TEST(Forwarding, LengthBeyondSigned64BitsIsRefusedBeforeTheHub) {
  // The first is 2^63, one more than a signed 64-bit number can hold, and the second is 2^64 - 1,
  // which read as signed would be -1.
  for (std::string length : {"9223372036854775808", "18446744073709551615"}) {
    SCOPED_TRACE(length);
    Rig rig;
    auto peer = rig.Dial();
    peer->Write(
        "POST /exchange/session HTTP/1.1\r\nHost: g\r\n"
        "Content-Length: " +
        length + "\r\n\r\nhello");
    auto reply = peer->ReadReply();
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, ErrorBody("BAD_REQUEST"));
    EXPECT_THAT(Values(reply.headers, "Cache-Control"),
                ElementsAre("no-store"));
    // Just five bytes of the declared length were sent, so nobody could tell where a next request
    // would begin, and the connection has to end.
    EXPECT_TRUE(peer->WaitClosed());
    EXPECT_EQ(rig.hub.accepted(), 0);
  }
}

TEST(Forwarding, PassesTargetsLengthsAndStatusesOn) {
  struct Case {
    std::string name;
    std::string request;  // after the method
    std::string hub_reply;
    std::string hub_target;
    std::string hub_length;
    unsigned status;
    // A field the reply must carry with exactly this one value: something the hub sent, or the
    // no-store of the gateway where the hub sent no Cache-Control.
    std::pair<std::string, std::string> reply_header;
  };
  const std::vector<Case> cases = {
      {"empty body",
       "/exchange/session HTTP/1.1\r\nHost: g\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nX-Hub: 1\r\n\r\n",
       "/exchange/session",
       "0",
       204,
       {"X-Hub", "1"}},
      {"redirect",
       "/exchange/sample HTTP/1.1\r\nHost: g\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 302 Found\r\nConnection: close\r\nLocation: /elsewhere\r\n"
       "Content-Length: 0\r\n\r\n",
       "/exchange/sample",
       "2",
       302,
       {"Location", "/elsewhere"}},
      {"absolute form",
       "http://example.test/exchange/sample HTTP/1.1\r\nHost: example.test"
       "\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"
       "Content-Length: 0\r\n\r\n",
       "/exchange/sample",
       "0",
       500,
       {"Cache-Control", "no-store"}},
      {"absolute form without authority",
       "http:/exchange/challenge HTTP/1.1\r\nHost: g\r\n"
       "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       "/exchange/challenge",
       "0",
       200,
       {"Cache-Control", "no-store"}},
  };
  // The rows share one Rig, and a queued handler serves one hub connection. Each hub reply closes
  // its connection, as otherwise the next row's exchange could travel on the old one and miss the
  // handler queued for it.
  Rig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = rig.AnswerNext(c.hub_reply);  // each reply closes its
                                               // connection
    auto peer = rig.Dial();
    peer->Write("POST " + c.request);
    auto reply = peer->ReadReply();
    auto req = Await(std::move(seen));
    EXPECT_EQ(req.target, c.hub_target);
    EXPECT_THAT(Values(req.headers, "Host"), ElementsAre(rig.hub.authority()));
    EXPECT_THAT(Values(req.headers, "Content-Length"),
                ElementsAre(c.hub_length));
    EXPECT_THAT(Values(req.headers, "Transfer-Encoding"), IsEmpty());
    EXPECT_EQ(reply.status, c.status);
    EXPECT_THAT(Values(reply.headers, c.reply_header.first),
                ElementsAre(c.reply_header.second));
  }
}

TEST(Forwarding, UnlistedPeerIsRefusedWithoutContactingTheHub) {
  Rig rig;
  // A loopback address like the two listed ones, but absent from the set. The count of hub
  // connections at the end shows that the refusal came before the hub was contacted.
  auto peer = rig.Dial("127.0.0.3");
  peer->Write(
      "POST /exchange/challenge HTTP/1.1\r\nHost: g\r\n"
      "Content-Length: 0\r\n\r\n");
  auto reply = peer->ReadReply();
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(reply.body, ErrorBody("FORBIDDEN"));
  EXPECT_EQ(reply.body.size(), 31u);
  EXPECT_THAT(Values(reply.headers, "Cache-Control"), ElementsAre("no-store"));
  EXPECT_THAT(Values(reply.headers, "Content-Type"),
              ElementsAre("application/json"));
  EXPECT_EQ(rig.hub.accepted(), 0);
}

// The limit is inclusive: kMaxBodyBytes passes and one byte more fails. Each size gets a Rig of
// its own, because the failing case leaves closed connections on both sides.
TEST(Forwarding, BodyLimitIsExactly32MiB) {
  struct Case {
    uint64_t size;
    bool passes;
  };
  for (const auto& c :
       std::vector<Case>{{kMaxBodyBytes, true}, {kMaxBodyBytes + 1, false}}) {
    SCOPED_TRACE(c.size);
    Rig rig;
    std::promise<WireRequest> seen;
    rig.hub.Expect([&](HubConn& conn) {
      auto req = conn.ReadRequest();
      // For the oversized body the request breaks off and comes back incomplete, so there is
      // nothing to answer. The promise is set in both cases, or the Await below would have nothing
      // to wait for.
      if (req.complete) {
        conn.Write(
            "HTTP/1.1 200 OK\r\nConnection: close\r\n"
            "Content-Length: 0\r\n\r\n");
      }
      seen.set_value(std::move(req));
    });
    auto peer = rig.Dial();
    peer->Write(
        "POST /exchange/sample HTTP/1.1\r\nHost: g\r\n"
        "Content-Length: " +
        std::to_string(c.size) + "\r\n\r\n");
    peer->Write(std::string(c.size, 'b'));
    auto reply = peer->ReadReply();
    auto req = Await(seen.get_future());
    if (c.passes) {
      EXPECT_EQ(reply.status, 200u);
      EXPECT_TRUE(req.complete);
      EXPECT_EQ(req.body.size(), kMaxBodyBytes);
    } else {
      EXPECT_EQ(reply.status, 503u);
      EXPECT_EQ(reply.body, ErrorBody("CONNECT_CENTRE_UNAVAILABLE"));
      // Gateway::Unavailable asks for this close: the rest of the body is left unread, and on a
      // kept connection it would be taken for the next request.
      EXPECT_THAT(Values(reply.headers, "Connection"), ElementsAre("close"));
      EXPECT_TRUE(peer->WaitClosed());
      EXPECT_TRUE(req.closed);
      // How much arrived before the break depends on timing, so the check is an upper bound: the
      // byte past the limit must not get through.
      EXPECT_LE(req.body.size(), kMaxBodyBytes);
    }
  }
}

TEST(Forwarding, UnreachableOrSilentHubGets503) {
  // A port on the hub address where nothing listens: refused at once. The
  // socket stays bound, without listening, for the whole test, so that
  // neither the rig's hub nor its server can be given the same port.
  const testing_support::ReservedPort reserved;
  const std::string closed_port = std::to_string(reserved.port());
  struct Case {
    std::string name;
    std::optional<std::string> port;  // the scripted hub's when absent
  };
  // Three ways to get no answer: a refused connection, a port that cannot exist, and a hub that
  // reads the request and says nothing. The peer must not be able to tell them apart.
  const std::vector<Case> cases = {
      {"closed port", closed_port},
      {"port beyond 65535", "70000"},
      {"silent hub", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hubtransport::Options opts;
    // Matters for the silent hub, where the wait for an answer's head has to run out before the
    // 503 can come; 300 ms keeps that case short.
    opts.response_header_timeout = std::chrono::milliseconds(300);
    Rig rig(c.port, opts);
    bool listening = !c.port;
    std::promise<bool> closed;
    if (listening) {
      rig.hub.Expect([&](HubConn& conn) {
        conn.ReadRequest();
        // Seen from the hub's side, the timeout has to end the connection as well as the exchange,
        // so a silent hub does not keep one occupied.
        closed.set_value(conn.WaitClosed());
      });
    }
    auto peer = rig.Dial();
    peer->Write(
        "POST /exchange/session HTTP/1.1\r\nHost: g\r\n"
        "Content-Length: 2\r\n\r\n{}");
    auto reply = peer->ReadReply();
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.body, ErrorBody("CONNECT_CENTRE_UNAVAILABLE"));
    EXPECT_THAT(Values(reply.headers, "Cache-Control"),
                ElementsAre("no-store"));
    if (listening) {
      EXPECT_TRUE(Await(closed.get_future()));
    }
  }
}

TEST(Forwarding, PeerGoneBeforeTheAnswerClosesTheHubRequest) {
  Rig rig;
  std::promise<void> arrived;
  std::promise<bool> closed;
  rig.hub.Expect([&](HubConn& conn) {
    conn.ReadRequest();
    arrived.set_value();
    closed.set_value(conn.WaitClosed());
  });
  auto peer = rig.Dial();
  peer->Write(
      "POST /exchange/session HTTP/1.1\r\nHost: g\r\n"
      "Content-Length: 2\r\n\r\n{}");
  // The peer leaves after the hub has read the request and before any answer. The close that the
  // hub then sees belongs to an exchange already under way, which Forward ties to the peer through
  // the request's context.
  Await(arrived.get_future());
  peer.reset();
  EXPECT_TRUE(Await(closed.get_future()));
}


// ---- What one device may hold of the hub ----

constexpr std::string_view kSessionHead =
    "POST /exchange/session HTTP/1.1\r\nHost: g\r\n";

// A body that has not arrived holds no hub connection: the hub is contacted
// only once the body has begun (a small one: once it is whole), and an
// expectation of 100-continue is answered by the gateway itself.
TEST(Stalls, ABodyThatHasNotArrivedHoldsNoHubConnection) {
  // One MiB stands for a long body, which may be forwarded before it is whole, unlike the
  // five-byte ones.
  const std::string mib(1 << 20, 'm');
  struct Case {
    std::string name;
    std::string head;     // after the request line and Host
    std::string stalled;  // sent before the stall
    std::string rest;     // sent once the hub was seen untouched
    std::string body;     // what the hub receives
    bool expect_continue = false;
  };
  for (const auto& c : std::vector<Case>{
           {"declared body never sent", "Content-Length: 5\r\n\r\n", "",
            "abcde", "abcde"},
           {"first byte of a small body", "Content-Length: 5\r\n\r\n", "a",
            "bcde", "abcde"},
           {"chunked body without a chunk",
            "Transfer-Encoding: chunked\r\n\r\n", "", "3\r\nabc\r\n0\r\n\r\n",
            "abc"},
           {"long body not begun",
            "Content-Length: " + std::to_string(mib.size()) + "\r\n\r\n", "",
            mib, mib},
           {"100-continue, then silence",
            "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n", "", "abcde",
            "abcde", true},
       }) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto seen = rig.AnswerNext("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    auto peer = rig.Dial();
    peer->Send(std::string(kSessionHead) + c.head + c.stalled);
    if (c.expect_continue) {
      // The gateway's own interim answer, before anything reached the hub.
      EXPECT_EQ(peer->ReadReply().status, 100u);
    }
    // Nothing signals that a connection was not made, so the test allows 300 ms for a premature
    // one to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rig.hub.accepted(), 0) << "a stalled body took a connection";
    peer->Send(c.rest);
    auto reply = peer->ReadReply();
    EXPECT_EQ(reply.status, 200u);
    auto req = Await(std::move(seen));
    // Compared as a plain condition so that a mismatch prints a length and not a MiB of text.
    EXPECT_TRUE(req.body == c.body) << req.body.size() << " bytes";
    EXPECT_EQ(rig.hub.accepted(), 1);
  }
}

TEST(Shares, ADeviceBeyondItsExchangesGets503WhileOthersGoOn) {
  // Eight connections and two exchanges in flight for each device: the third connection is
  // accepted, and the refusal can come from the bound on exchanges alone.
  auto ledger = std::make_shared<fairshare::Ledger>(
      fairshare::Bounds{8, 2}, [](const std::string&) {});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int arrived = 0;
  Rig rig(std::nullopt, {}, {}, ledger);
  // Serves exchange after exchange on one hub connection. One marked X-Hold waits for `release`,
  // the others are answered at once. Waiting on the condition gives the mutex up, so handlers on
  // other connections can go on counting arrivals meanwhile.
  auto held = [&](HubConn& conn) {
    while (auto req = conn.ReadRequest()) {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      if (req.headers["X-Hold"] == "1") {
        cv.wait(lock, [&] { return release; });
      }
      // Released before the write, so that socket work does not hold up the other handlers or the
      // test.
      lock.unlock();
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  };
  // Enough for the most connections this test can open: two for the held exchanges, one for the
  // other device, and one more if the last exchange does not reuse an idle one.
  for (int i = 0; i < 4; ++i) rig.hub.Expect(held);
  const std::string hold =
      std::string(kSessionHead) + "X-Hold: 1\r\nContent-Length: 0\r\n\r\n";
  const std::string plain =
      std::string(kSessionHead) + "Content-Length: 0\r\n\r\n";

  // Two exchanges of the first device wait at the hub.
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(rig.Dial("127.0.0.1"));
    waiting.back()->Send(hold);
  }
  {
    std::unique_lock lock(mu);
    // Both held exchanges have to be in flight before the third is sent; otherwise the third could
    // take one of the two places and be served.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5),
                            [&] { return arrived == 2; }));
  }
  // A third is refused at once, without the hub.
  auto third = rig.Dial("127.0.0.1");
  third->Send(plain);
  auto refused = third->ReadReply();
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, ErrorBody("CONNECT_CENTRE_UNAVAILABLE"));
  // The other device is served all the same.
  auto other = rig.Dial("127.0.0.2");
  other->Send(plain);
  EXPECT_EQ(other->ReadReply().status, 200u);
  {
    std::lock_guard lock(mu);
    // The two held exchanges and the other device's make three. Had the refused one reached the
    // hub, there would be a fourth.
    EXPECT_EQ(arrived, 3);
    release = true;
    cv.notify_all();
  }
  for (auto& w : waiting) EXPECT_EQ(w->ReadReply().status, 200u);
  // Their answers relayed, the first device has its share back.
  third->Send(plain);
  // Answered on the very connection that got the 503, so a refusal for the share leaves the
  // connection open for later exchanges.
  EXPECT_EQ(third->ReadReply().status, 200u);
}

TEST(Shares, ADeviceBeyondItsConnectionsIsClosedAtAccept) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The bounds are turned round here: two connections but eight exchanges, so the limit on
  // connections is the one that is met. Reports are collected under a mutex, because they come
  // from the server's side while the test thread reads them at the end.
  auto ledger = std::make_shared<fairshare::Ledger>(
      fairshare::Bounds{2, 8}, [&](const std::string& l) {
        std::lock_guard lock(mu);
        lines.push_back(l);
      });
  Rig rig(std::nullopt, {}, {}, ledger);
  // The exchanges of this test follow one another, so a single kept hub connection can carry them,
  // and the handler loops until it ends.
  rig.hub.Expect([](HubConn& conn) {
    while (conn.ReadRequest()) {
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  const std::string plain =
      std::string(kSessionHead) + "Content-Length: 0\r\n\r\n";
  auto a1 = rig.Dial("127.0.0.1"), a2 = rig.Dial("127.0.0.1");
  a1->Send(plain);
  EXPECT_EQ(a1->ReadReply().status, 200u);  // both are accepted by now
  auto a3 = rig.Dial("127.0.0.1");
  // This bound works below HTTP: the peer has sent nothing yet, and it sees a closed connection
  // instead of a 503.
  EXPECT_TRUE(a3->WaitClosed()) << "a third connection from one device";
  auto b = rig.Dial("127.0.0.2");
  b->Send(plain);
  EXPECT_EQ(b->ReadReply().status, 200u);
  a2->Send(plain);
  EXPECT_EQ(a2->ReadReply().status, 200u);
  // One gone, another may come.
  a1.reset();
  for (int i = 0; i < 500 && ledger->Connections(0x7F000001) > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto a4 = rig.Dial("127.0.0.1");
  a4->Send(plain);
  EXPECT_EQ(a4->ReadReply().status, 200u);
  std::lock_guard lock(mu);
  // Exactly one line: a3 was the one connection over the bound, while a4 fitted in again after a1
  // had gone.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "device 127.0.0.1: more than 2 connections open at "
                       "once; the further ones are closed"});
}

// The exchanges' hub connections are bounded; the pass's request is not
// counted and finds a connection all the same.
TEST(Shares, ExchangesBeyondTheHubBudgetGet503WhileThePassGoesOn) {
  Limits limits;
  // With one connection for all exchanges together, the first one, held at the hub, spends the
  // whole budget whichever device it came from.
  limits.hub_connections = 1;
  Rig rig(std::nullopt, {}, limits);
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  rig.hub.Expect([&](HubConn& conn) {
    if (!conn.ReadRequest()) return;
    arrived.set_value();
    released.wait();
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  // Queued for the pass. The exchange refused in between must not use this handler up, which the
  // check for a single accepted connection confirms before the pass starts.
  std::promise<std::string> pass_target;
  rig.hub.Expect([&](HubConn& conn) {
    auto req = conn.ReadRequest();
    pass_target.set_value(req.target);
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"data\":[]}");
  });
  const std::string plain =
      std::string(kSessionHead) + "Content-Length: 0\r\n\r\n";
  auto first = rig.Dial("127.0.0.1");
  first->Send(plain);
  Await(arrived.get_future());
  // Another device's exchange finds the budget spent.
  auto second = rig.Dial("127.0.0.2");
  second->Send(plain);
  auto refused = second->ReadReply();
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, ErrorBody("CONNECT_CENTRE_UNAVAILABLE"));
  EXPECT_EQ(rig.hub.accepted(), 1);
  // A pass opens a connection of its own.
  auto [ctx, cancel] = ctx::WithTimeout(ctx::Context(), std::chrono::seconds(5));
  // Runs on the test thread while the first exchange still holds the budget. The five-second limit
  // turns a pass that gets no connection into a failure instead of a hang.
  EXPECT_TRUE(rig.gateway->Reconcile(ctx));
  EXPECT_EQ(Await(pass_target.get_future()), "/control/peers");
  release.set_value();
  // The pass has just fetched an empty peer list, yet this exchange still ends with 200, because a
  // peer's address is judged once, at admission, and not again while its exchange runs.
  EXPECT_EQ(first->ReadReply().status, 200u);
}

// Every refusal is counted by its reason, and every admitted exchange by
// its endpoint and the class of the status the device got, with its time
// to the answer's head and its body bytes each way.
TEST(Counting, RefusalsAndExchangesAreCounted) {
  metrics::Registry counted("test", std::chrono::system_clock::now());
  // The ledger counts its refusals as the service wires it.
  auto ledger = std::make_shared<fairshare::Ledger>(
      fairshare::Bounds{8, 1}, [](const std::string&) {}, nullptr,
      [&counted] { counted.Refused(metrics::Refusal::kDeviceBound); });
  Limits limits;
  // Together with the bound of one exchange per device, this lets a single held exchange bring
  // about both kinds of 503: its own device meets the device bound, and another device finds no
  // hub connection.
  limits.hub_connections = 1;
  Rig rig(std::nullopt, {}, limits, ledger, &counted);
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  rig.hub.Expect([&](HubConn& conn) {
    auto req = conn.ReadRequest();
    EXPECT_EQ(req.body, "abc");
    // These bytes return in the totals at the end: three of abc towards the hub, and four of bad!
    // plus two of ok towards the device.
    conn.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 4\r\n\r\nbad!");
    // The next request, on the same connection, is held.
    if (!conn.ReadRequest()) return;
    arrived.set_value();
    released.wait();
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto a = rig.Dial("127.0.0.1");
  auto send = [](RawConn& c, std::string request) {
    c.Send(request);
    return c.ReadReply().status;
  };
  EXPECT_EQ(send(*a, "GET /exchange/session HTTP/1.1\r\nHost: g\r\n\r\n"),
            400u);
  auto a2 = rig.Dial("127.0.0.1");
  EXPECT_EQ(send(*a2, "POST /nope HTTP/1.1\r\nHost: g\r\n"
                      "Content-Length: 0\r\n\r\n"),
            404u);
  auto stranger = rig.Dial("127.0.0.3");
  EXPECT_EQ(send(*stranger, std::string(kSessionHead) +
                                "Content-Length: 0\r\n\r\n"),
            403u);
  // A 502 that the hub itself sent is relayed unchanged. It counts as a 5xx like the gateway's own
  // 503, but it also has a time to the head, because an answer did arrive.
  EXPECT_EQ(send(*a2, "POST /exchange/challenge HTTP/1.1\r\nHost: g\r\n"
                      "Content-Length: 3\r\n\r\nabc"),
            502u);
  // One exchange of 127.0.0.1 held at the hub: its second is over its
  // bound, and another device finds the hub connections spent.
  a2->Send(std::string(kSessionHead) + "Content-Length: 0\r\n\r\n");
  Await(arrived.get_future());
  auto a3 = rig.Dial("127.0.0.1");
  // The share is checked before forwarding starts, so this counts as a refusal for the device
  // bound and not also as one for hub connections, though those are spent too.
  EXPECT_EQ(send(*a3, std::string(kSessionHead) +
                          "Content-Length: 0\r\n\r\n"),
            503u);
  auto b = rig.Dial("127.0.0.2");
  // This device has nothing in flight, so it gets past its share and fails in forwarding for want
  // of a hub connection. It is counted as a sample exchange with a 5xx, but without a time to the
  // head.
  EXPECT_EQ(send(*b, "POST /exchange/sample HTTP/1.1\r\nHost: g\r\n"
                     "Content-Length: 0\r\n\r\n"),
            503u);
  release.set_value();
  EXPECT_EQ(a2->ReadReply().status, 200u);
  // The held exchange is counted once its handler returns.
  std::string scrape;
  // The device can read its reply before ServeHTTP gets to its counting lines, so the scrape is
  // repeated until the held exchange appears, for at most five seconds.
  for (int i = 0; i < 500; ++i) {
    scrape = counted.Scrape();
    if (testing_support::ValueOf(scrape, "velnor_gateway_exchanges_total",
                                 {{"endpoint", "session"}, {"code", "2xx"}}) ==
        1) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  using testing_support::ValueOf;
  // Each reason came up once. The last two belong to requests that had passed admission, so they
  // are counted among the exchanges below as well.
  for (const auto& [reason, n] : std::vector<std::pair<std::string, int>>{
           {"bad_request", 1},
           {"not_found", 1},
           {"forbidden", 1},
           {"device_bound", 1},
           {"hub_connections", 1}}) {
    EXPECT_EQ(ValueOf(scrape, "velnor_gateway_refusals_total",
                      {{"reason", reason}}),
              n)
        << reason;
  }
  struct Exchanged {
    std::string endpoint, code;
    double n;
  };
  double total = 0;
  for (const auto& s : testing_support::Samples(scrape)) {
    if (s.name == "velnor_gateway_exchanges_total") total += s.value;
  }
  // The held session, the session over its device's share, the challenge and the sample. Requests
  // refused at admission are not exchanges. The sum would also reveal one counted under a label
  // that the rows below do not ask for.
  EXPECT_EQ(total, 4);
  for (const auto& e : std::vector<Exchanged>{{"session", "2xx", 1},
                                              {"session", "5xx", 1},
                                              {"challenge", "5xx", 1},
                                              {"sample", "5xx", 1}}) {
    EXPECT_EQ(ValueOf(scrape, "velnor_gateway_exchanges_total",
                      {{"endpoint", e.endpoint}, {"code", e.code}}),
              e.n)
        << e.endpoint << " " << e.code;
  }
  // Heads came for the two the hub answered.
  EXPECT_EQ(ValueOf(scrape, "velnor_gateway_exchange_head_duration_seconds_count",
                    {{"endpoint", "challenge"}}),
            1);
  EXPECT_EQ(ValueOf(scrape, "velnor_gateway_exchange_head_duration_seconds_count",
                    {{"endpoint", "session"}}),
            1);
  EXPECT_EQ(ValueOf(scrape, "velnor_gateway_exchange_head_duration_seconds_count",
                    {{"endpoint", "sample"}}),
            0);
  // The body of the challenge; the other requests declared a length of zero.
  EXPECT_EQ(ValueOf(scrape, "velnor_gateway_relayed_bytes_total",
                    {{"direction", "to_hub"}}),
            3);
  // Covers the hub's answers alone: the JSON bodies that the gateway writes itself do not enter
  // response_bytes.
  EXPECT_EQ(ValueOf(scrape, "velnor_gateway_relayed_bytes_total",
                    {{"direction", "to_device"}}),
            6);
}

// ---- The allowed-peer set replaced while exchanges run ----

// Puts `address`/32 on the namespace's loopback, so peers can connect from
// it.
Result<std::string> AddLoopbackAddress(const std::string& address) {
  exec::Command cmd;
  cmd.path = "/usr/sbin/ip";
  // The /32 adds this single address and makes no wider range local. The command needs the right
  // to administer the network of the namespace it runs in.
  cmd.args = {"address", "add", address + "/32", "dev", "lo"};
  return exec::Run(ctx::Context(), cmd);
}

// The hub's side: the peer list the test chose last, and every exchange
// answered with the X-Velnor-Peer it carried.
struct SwapHub {
  // The test thread writes the answer while the hub server's threads read it, hence the lock. The
  // new list counts for passes that ask after this returns.
  void Choose(const connectprotocol::PeerList& list) {
    std::lock_guard lock(mu);
    answer = "{\"data\":" + connectprotocol::Encode(list) + "}";
  }
  // Returns a copy, so the reply can be written without the lock even if the next list is chosen
  // meanwhile.
  std::string Answer() {
    std::lock_guard lock(mu);
    return answer;
  }
  std::mutex mu;
  std::string answer;
};

// Sending X-Velnor-Peer back as the body tells a peer under which address the gateway announced
// it. The body lives in the coroutine's frame and so stays valid until the write has ended.
asio::awaitable<void> ServeSwapHub(SwapHub& hub, httpserver::ResponseWriter& w,
                                   httpserver::Request& r) {
  std::string body = r.target == "/control/peers"
                         ? hub.Answer()
                         : std::string(r.headers["X-Velnor-Peer"]);
  w.Header().set(http::field::content_length, std::to_string(body.size()));
  auto started = co_await w.WriteHeader(200);
  if (started) (void)co_await w.Write(asio::buffer(body));
}

// A peer on a thread of its own sending exchanges back to back over one
// kept-alive connection from `address`, recording for each whether it was
// admitted (the hub's answer) or refused (403 FORBIDDEN). Anything else is a
// fault and ends the peer.
class SwapPeer {
 public:
  SwapPeer(std::string address, uint16_t port)
      : address_(std::move(address)), thread_([this, port] { Run(port); }) {}
  // The thread looks at stop_ between exchanges and finishes the one it is in, so the server has
  // to be running still when a peer is destroyed.
  ~SwapPeer() {
    stop_ = true;
    thread_.join();
  }

  const std::string& address() const { return address_; }

  // The verdict on an exchange that began after this call: waits until two
  // more exchanges than now have ended and returns the second. nullopt when
  // the peer ended first or nothing ended within 30 seconds.
  std::optional<bool> NextVerdict() {
    std::unique_lock lock(mu_);
    // The exchange that ends next may have been judged before the call, so its verdict is passed
    // over. With five verdicts recorded, the wait ends at seven and the one at index 6 is
    // returned, whose request was sent after the sixth reply had come.
    size_t n = verdicts_.size();
    cv_.wait_for(lock, std::chrono::seconds(30),
                 [&] { return verdicts_.size() >= n + 2 || ended_; });
    // Looked at again because the wait also returns when the time is up or the peer has ended.
    if (verdicts_.size() < n + 2) return std::nullopt;
    return verdicts_[n + 1];
  }

  std::string fault() {
    std::lock_guard lock(mu_);
    return fault_;
  }

 private:
  void Run(uint16_t port) {
    // Kept local while the loop runs and stored under the lock at the end together with ended_, so
    // whoever sees that the peer has ended can also read why.
    std::string fault;
    RawConn conn(port, "127.0.0.1", address_);
    while (conn.connected() && !stop_) {
      if (!conn.Write("POST /exchange/session HTTP/1.1\r\nHost: g\r\n"
                      "Content-Length: 2\r\n\r\n{}")) {
        fault = "write failed";
        break;
      }
      auto reply = conn.ReadReply();
      // A 200 is not enough: the body must be this peer's own address, so an answer meant for
      // another peer ends in a fault and not in a verdict.
      bool admitted =
          reply.complete && reply.status == 200 && reply.body == address_;
      bool refused = reply.complete && reply.status == 403 &&
                     reply.body == ErrorBody("FORBIDDEN");
      if (!admitted && !refused) {
        fault = std::to_string(reply.status) + " " + reply.body;
        break;
      }
      // Taken after the network calls, so NextVerdict is not kept from the mutex while an exchange
      // runs.
      std::lock_guard lock(mu_);
      verdicts_.push_back(admitted);
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    // Checked after the loop, so that a connection that never came up, for which the loop was not
    // entered at all, is reported too.
    if (!conn.connected()) fault = "no connection";
    fault_ = fault;
    ended_ = true;
    cv_.notify_all();
  }

  const std::string address_;
  std::atomic<bool> stop_{false};
  // Guards verdicts_, fault_ and ended_. The flag stop_ is an atomic and is used without it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> verdicts_;
  std::string fault_;
  bool ended_ = false;
  std::thread thread_;  // last: starts once the rest exists
};

// Reconcile on the test thread swaps the set in while four peers keep
// exchanges running on the server's two io threads: every exchange gets
// either the hub's answer or FORBIDDEN, never anything else, and one that
// begins after a pass returned is judged by that pass's list.
TEST(Swap, ExchangesRunOnWhileReconcileReplacesTheSet) {
  const std::string a = "10.240.0.5", b = "10.240.0.6";
  for (const auto& address : {a, b}) {
    auto added = AddLoopbackAddress(address);
    ASSERT_TRUE(added) << added.error().text();
  }
  const auto dev_a =
      testing_support::MakeDevice("dev-a", testing_support::kKeys[0], a);
  const auto dev_b =
      testing_support::MakeDevice("dev-b", testing_support::kKeys[1], b);

  // Declared before the hub server, whose handler refers to it, so that it is destroyed after that
  // server.
  SwapHub hub_state;
  TestServer hub;
  uint16_t hub_port = hub.Start(
      [&hub_state](httpserver::ResponseWriter& w, httpserver::Request& r) {
        return ServeSwapHub(hub_state, w, r);
      });
  TestServer server;
  // No set is published by hand here: the peers start out refused, and each list they are judged
  // by comes from the hub through Reconcile.
  auto g = New("http://10.20.0.5:" + std::to_string(hub_port), "secret-key",
               nullptr, server.executor());
  ASSERT_TRUE(g);
  std::unique_ptr<Gateway> gateway = std::move(*g);
  Gateway* gw = gateway.get();
  uint16_t port =
      server.Start([gw](httpserver::ResponseWriter& w, httpserver::Request& r) {
        return gw->ServeHTTP(w, r);
      });

  {
    // The inner scope ends the peer threads while both servers still run, so that each can get the
    // reply to its last exchange.
    std::vector<std::unique_ptr<SwapPeer>> peers;
    // Two peers for each address, so that exchanges of the same device also overlap while the set
    // changes.
    for (const auto& address : {a, a, b, b}) {
      peers.push_back(std::make_unique<SwapPeer>(address, port));
    }
    // Each address is listed alone, listed with the other, and left out. The 24 passes go round
    // the four lists six times, so each change from one list to the next, including the one from
    // the empty list back to the first, occurs at least five times.
    const std::vector<connectprotocol::PeerList> lists = {
        {{dev_a}}, {{dev_b}}, {{dev_a, dev_b}}, {{}}};
    for (int pass = 0; pass < 24; ++pass) {
      const auto& list = lists[pass % lists.size()];
      SCOPED_TRACE(pass);
      // The order matters: the list is chosen, the pass fetches it, and the verdicts are asked for
      // once Reconcile has returned. An exchange begun after that has to be judged by this list
      // and not by the one before it.
      hub_state.Choose(list);
      auto reconciled = gw->Reconcile(ctx::Context());
      ASSERT_TRUE(reconciled) << reconciled.error().text();
      for (const auto& p : peers) {
        bool listed = false;
        for (const auto& d : list.devices) listed |= d.Address == p->address();
        auto verdict = p->NextVerdict();
        ASSERT_TRUE(verdict.has_value()) << p->address() << ": " << p->fault();
        EXPECT_EQ(*verdict, listed) << p->address();
      }
    }
    // No peer has been told to stop at this point, so one whose thread has ended did so because of
    // a fault, and its text shows here.
    for (const auto& p : peers) EXPECT_EQ(p->fault(), "") << p->address();
  }
  // As in Rig, the handler refers to the Gateway by a plain pointer, so the server stops before
  // the Gateway is destroyed.
  server.Stop();
  gateway.reset();
}

}  // namespace
}  // namespace connectgateway
