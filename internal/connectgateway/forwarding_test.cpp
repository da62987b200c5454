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
  EXPECT_THAT(Names(body.Trailers()),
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

// A body the rewrite only looks at, never reads.
struct OneByte : hubtransport::BodySource {
  asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer) override {
    co_return 0;
  }
};

TEST(Rewrite, AnnouncesOnlyTheTrailersThatGoOn) {
  struct Case {
    std::string name;
    bool chunked;
    std::vector<std::string> announced;
  };
  const std::vector<Case> cases = {
      {"chunked", true, {"X-Kept, x-sum"}},
      {"declared length", false, {}},
  };
  auto hub = ParseHub("http://10.20.0.5:8080");
  ASSERT_TRUE(hub);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpserver::Request in;
    in.target = "/exchange/session";
    in.remote_addr = "10.240.0.5:4000";
    in.headers.insert(http::field::trailer,
                      "X-Velnor-Peer, Authorization, X-Kept");
    in.headers.insert(http::field::trailer, " host ,x-sum,Cookie");
    OneByte body;
    hubtransport::OutgoingRequest out;
    out.headers = in.headers;
    out.headers.insert("X-Forwarded-Host", "h");
    out.headers.insert("x_velnor_peer", "10.240.0.9");
    out.body = &body;
    if (!c.chunked) out.content_length = 1;
    Rewrite(in, out, *hub, "key");
    EXPECT_EQ(Values(out.headers, "Trailer"), c.announced);
    EXPECT_THAT(Values(out.headers, "Host"), ElementsAre("10.20.0.5:8080"));
    EXPECT_THAT(Values(out.headers, "X-Velnor-Peer"), ElementsAre("10.240.0.5"));
    EXPECT_THAT(Values(out.headers, "X-Velnor-Gateway-Key"),
                ElementsAre("key"));
    EXPECT_THAT(Values(out.headers, "X-Forwarded-Host"), IsEmpty());
    EXPECT_THAT(Values(out.headers, "x_velnor_peer"), IsEmpty());
    EXPECT_EQ(out.target, "/exchange/session");
  }
}

}  // namespace
}  // namespace connectgateway
