#include "internal/connectgateway/forwarding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/fakes.h"
#include "internal/testing/rawconn.h"

namespace connectgateway {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using detail::Verdict;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::FakeBody;
using testing_support::Names;
using testing_support::RunTask;
using testing_support::Values;

// Reads `body` to its end or its failure: the bytes delivered and whether
// it failed with kBodyTooLarge.
std::pair<uint64_t, bool> Drain(ForwardedBody& body) {
  uint64_t delivered = 0;
  bool failed = false;
  RunTask([&]() -> asio::awaitable<void> {
    char buf[64];
    for (;;) {
      auto n = co_await body.ReadSome(asio::buffer(buf));
      if (!n) {
        EXPECT_EQ(n.error().text(), kBodyTooLarge);
        failed = true;
        co_return;
      }
      if (*n == 0) co_return;
      delivered += *n;
    }
  }());
  return {delivered, failed};
}

TEST(ForwardedBody, YieldsAtMostTheLimitThenFails) {
  struct Case {
    uint64_t size;
    uint64_t limit;
    uint64_t delivered;
    bool fails;
  };
  const std::vector<Case> cases = {
      {100, 100, 100, false},  // exactly at the limit
      {99, 100, 99, false},
      {101, 100, 100, true},  // one past: the limit passes, then fails
      {100000, 100, 100, true},
      {1, 0, 0, true},
      {0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.limit));
    FakeBody inner(c.size, 7);
    ForwardedBody body(&inner, c.limit);
    auto [delivered, failed] = Drain(body);
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(failed, c.fails);
    EXPECT_EQ(body.Exceeded(), c.fails);
    EXPECT_EQ(body.Passed(), c.delivered);
  }
}

// A hub may read trailer fields beside the header ones: none may speak for
// the gateway, frame or route the message, or carry credentials.
TEST(ForwardedBody, DropsBarredTrailersInAnyCase) {
  FakeBody inner(5, 5);
  for (const char* name :
       {"X-Velnor-Peer", "x-velnor-gateway-key", "X_Velnor_Peer", "X-Real-IP",
        "Forwarded", "X-Forwarded-For", "Host", "content-length",
        "Transfer-Encoding", "CONNECTION", "TE", "Trailer", "Upgrade",
        "authorization", "Cookie", "Set-Cookie", "Cache-Control", "expect",
        "X-Kept", "X-Authorization", "Cookies"}) {
    inner.trailers().insert(name, "1");
  }
  ForwardedBody body(&inner);
  auto [delivered, failed] = Drain(body);
  EXPECT_EQ(delivered, 5u);
  EXPECT_FALSE(failed);
  EXPECT_THAT(Names(*body.Trailers()),
              ElementsAre("X-Kept", "X-Authorization", "Cookies"));
}

TEST(CheckRequest, RefusesLengthsBeyondSigned64Bits) {
  struct Case {
    std::optional<uint64_t> length;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {std::nullopt, Verdict::kAdmit},
      {0, Verdict::kAdmit},
      {9223372036854775807u, Verdict::kAdmit},  // 2^63 - 1
      {9223372036854775808u, Verdict::kBadRequest},
      {18446744073709551615u, Verdict::kBadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length ? std::to_string(*c.length) : "none");
    httpserver::Request r;
    r.method = "POST";
    r.target = "/exchange/session";
    r.content_length = c.length;
    EXPECT_EQ(detail::CheckRequest(r), c.verdict);
  }
  // The length is judged before the target: the request is refused even
  // where the path alone would give 404.
  httpserver::Request r;
  r.method = "POST";
  r.target = "/elsewhere";
  r.content_length = 9223372036854775808u;
  EXPECT_EQ(detail::CheckRequest(r), Verdict::kBadRequest);
}

// The request built for the hub from a peer's request.
struct Built {
  hubtransport::OutgoingRequest request;
  std::string protocol;
  bool body_goes = false;  // the request reads the peer's body
};

std::optional<Built> Build(const std::string& head_fields,
                           std::optional<uint64_t> length = 0,
                           bool chunked = false) {
  static const HubURL hub = *ParseHub("http://10.20.0.5:8080");
  FakeBody inner(0, 1);
  ForwardedBody body(&inner);
  httpserver::Request in;
  in.method = "POST";
  in.target = "http://10.240.0.1:9081/exchange/session";
  in.remote_addr = "10.240.0.5:4000";
  in.content_length = length;
  in.chunked = chunked;
  size_t pos = 0;
  while (pos < head_fields.size()) {
    size_t end = head_fields.find('\n', pos);
    std::string line = head_fields.substr(pos, end - pos);
    size_t colon = line.find(':');
    in.headers.insert(line.substr(0, colon), line.substr(colon + 2));
    pos = end == std::string::npos ? head_fields.size() : end + 1;
  }
  auto out = BuildOutgoing(in, body, hub, "key");
  if (!out) return std::nullopt;
  Built b;
  b.body_goes = out->request.body == &body;
  b.request = std::move(out->request);
  b.protocol = out->protocol;
  return b;
}

// What the hub may see of the peer's fields: none of its connection's, no
// forwarding field, and the gateway's own identification.
TEST(BuildOutgoing, KeepsTheEndToEndFieldsOnlyAndSpeaksForThePeer) {
  auto b = Build(
      "Host: 10.240.0.1:9081\n"
      "Connection: keep-alive, X-Drop\n"
      "X-Drop: 1\nKeep-Alive: 300\nProxy-Authorization: x\n"
      "Te: deflate, trailers\n"
      "X-Velnor-Peer: 10.240.0.99\nx_velnor_gateway_key: forged\n"
      "Forwarded: for=1.2.3.4\nX-Forwarded-For: 1.2.3.4\n"
      "X-Forwarded-Host: h\nX-Forwarded-Proto: http\nX-Real-IP: 1.2.3.4\n"
      "Authorization: Bearer t\nX-Keep: 1");
  ASSERT_TRUE(b);
  const http::fields& h = b->request.headers;
  EXPECT_EQ(b->request.method, "POST");
  EXPECT_EQ(b->request.target, "/exchange/session");  // absolute form's path
  EXPECT_THAT(Names(h), ::testing::UnorderedElementsAre(
                            "Host", "TE", "Authorization", "X-Keep",
                            "X-Velnor-Peer", "X-Velnor-Gateway-Key"));
  EXPECT_THAT(Values(h, "Host"), ElementsAre("10.20.0.5:8080"));
  EXPECT_THAT(Values(h, "Te"), ElementsAre("trailers"));
  EXPECT_THAT(Values(h, "X-Velnor-Peer"), ElementsAre("10.240.0.5"));
  EXPECT_THAT(Values(h, "X-Velnor-Gateway-Key"), ElementsAre("key"));
  EXPECT_TRUE(b->protocol.empty());
}

TEST(BuildOutgoing, FramesTheBodyAsThePeerDid) {
  struct Case {
    std::string name;
    std::optional<uint64_t> length;
    bool chunked;
    bool body_goes;
    std::optional<uint64_t> declared;
  };
  for (const auto& c : std::vector<Case>{
           {"no body", std::nullopt, false, false, 0},
           {"empty body", 0, false, false, 0},
           {"declared length", 7, false, true, 7},
           {"chunked", std::nullopt, true, true, std::nullopt},
       }) {
    auto b = Build("Host: g", c.length, c.chunked);
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(b->body_goes, c.body_goes) << c.name;
    EXPECT_EQ(b->request.content_length, c.declared) << c.name;
  }
}

// A chunked body's trailers go on as the peer announced them, less the
// barred ones; other bodies announce none.
TEST(BuildOutgoing, AnnouncesOnlyTheTrailersThatGoOn) {
  const std::string fields =
      "Trailer: X-Velnor-Peer, Authorization, X-Kept\n"
      "Trailer:  host ,x-sum,Cookie";
  auto chunked = Build(fields, std::nullopt, true);
  auto sized = Build(fields, 1);
  ASSERT_TRUE(chunked && sized);
  EXPECT_THAT(Values(chunked->request.headers, "Trailer"),
              ElementsAre("X-Kept, x-sum"));
  EXPECT_THAT(Values(sized->request.headers, "Trailer"), IsEmpty());
}

// A protocol switch is asked of the hub again, as the first Upgrade line
// names it; one named in other than printable ASCII sends nothing.
TEST(BuildOutgoing, AsksForAProtocolSwitchAgainOrRefusesIt) {
  auto b = Build("Connection: keep-alive, Upgrade\nUpgrade: echo/1, other");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->protocol, "echo/1, other");
  EXPECT_THAT(Values(b->request.headers, "Connection"), ElementsAre("Upgrade"));
  EXPECT_THAT(Values(b->request.headers, "Upgrade"),
              ElementsAre("echo/1, other"));
  EXPECT_FALSE(Build("Connection: Upgrade\nUpgrade: echo\xff"));
  // Upgrade without Connection asking for it is no switch, and goes no
  // further (it is hop-by-hop).
  auto plain = Build("Upgrade: echo/1");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->protocol.empty());
  EXPECT_THAT(Values(plain->request.headers, "Upgrade"), IsEmpty());
}

}  // namespace
}  // namespace connectgateway
