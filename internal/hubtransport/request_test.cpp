// The pure parts of the transport: field checks, head building, gzip.
#include "internal/hubtransport/request.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/hubtransport/gzip.h"

namespace hubtransport::detail {
namespace {

using namespace std::string_literals;

TEST(FieldCheck, AcceptsTokensAndFieldTextOnly) {
  struct Case {
    std::string name, value;
    bool ok;
  };
  // Each refused row breaks just one of the two checks: a bad name comes with the good value "v",
  // a bad value with the good name "X", so a failure points at one function.
  for (const auto& c : std::vector<Case>{
           {"X-Velnor-Peer", "10.240.0.2", true},
           {"x!#$%&'*+-.^_`|~9", "tab\tand \x80\xff bytes", true},
           {"Empty-Value", "", true},
           {"", "v", false},
           {"Bad Name", "v", false},
           {"Bad:Name", "v", false},
           {"Bad\"Name", "v", false},
           {"N\xc3\xa9", "v", false},
           {"X", "a\r\nInjected: 1", false},
           {"X", "a\nb", false},
           {"X", "a\rb", false},
           {"X", "a\0b"s, false},
           {"X", "a\x7f", false},
           {"X", "a\x01", false},
       }) {
    EXPECT_EQ(ValidFieldName(c.name) && ValidFieldValue(c.value), c.ok)
        << c.name << ": " << c.value;
  }
}

TEST(BuildHead, RefusesWhatCannotBeSentSafely) {
  Endpoint hub{asio::ip::make_address("10.20.0.5"), 80};
  struct Case {
    std::string method, target;
    std::optional<uint64_t> length;
  };
  for (const auto& c : std::vector<Case>{
           {"PO ST", "/x", std::nullopt},
           {"POST", "/a b", std::nullopt},
           {"POST", "", std::nullopt},
           {"POST", "/x\r\nHost: evil", std::nullopt},
           {"POST", "/x", 3},  // a length with no body to send
       }) {
    OutgoingRequest req;
    req.method = c.method;
    req.target = c.target;
    req.content_length = c.length;
    // The first four rows stop at BuildHead's own checks of method and target. The last passes
    // them and fails in Describe: no body is set, yet the length 3 is positive.
    EXPECT_FALSE(BuildHead(req, hub).has_value()) << c.method << c.target;
  }
}

TEST(BuildHead, HostFromTheHubAddressWhenMissing) {
  struct Case {
    std::string address;
    uint16_t port;
    std::string host_line;
  };
  for (const auto& c : std::vector<Case>{
           {"10.20.0.5", 80, "Host: 10.20.0.5\r\n"},
           {"10.20.0.5", 8080, "Host: 10.20.0.5:8080\r\n"},
           {"fd12::1%2", 9000, "Host: [fd12::1]:9000\r\n"},
       }) {
    OutgoingRequest req;
    req.method = "GET";
    req.target = "/";
    // The port is written only when it is not 80, and an IPv6 address loses its scope and gains
    // brackets, so "fd12::1%2" with 9000 becomes "[fd12::1]:9000".
    auto head = BuildHead(req, {asio::ip::make_address(c.address), c.port});
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->text, "GET / HTTP/1.1\r\n" + c.host_line +
                              "Accept-Encoding: gzip\r\n\r\n");
  }
}

// A body the head only needs to know of.
class UnreadBody final : public BodySource {
 public:
  // BuildHead only compares the body pointer with null, so these tests never reach this read.
  asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer) override {
    co_return size_t{0};
  }
};

// The whole head: Host first wherever the request had it, the other fields
// in their order (Beast keeps fields of one name together), the caller's
// framing fields
// replaced by the transport's, Trailer only before a chunked body, and the
// gzip offer last unless the request has Accept-Encoding.
TEST(BuildHead, HostFirstThenTheFieldsThenTheFraming) {
  UnreadBody body;
  struct Case {
    std::string name;
    std::string method;
    bool with_body;
    std::optional<uint64_t> length;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  };
  // Host comes late and the two X-A fields stand apart, so the wanted text matches only if Host is
  // moved to the front. The caller's length 99 and its Transfer-Encoding must not survive in any
  // case.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"X-A", "1"}, {"Content-Length", "99"},      {"Trailer", "X-Sum"},
      {"X-A", "2"}, {"Transfer-Encoding", "gzip"}, {"Host", "hub.example"},
      {"X-B", "3"}};
  // What is left of `sent` without Host, the framing fields and Trailer. The chunked case spells
  // its lines out because Trailer stays there, between X-A and X-B.
  const std::string fields = "X-A: 1\r\nX-A: 2\r\nX-B: 3\r\n";
  const std::vector<Case> cases = {
      {"declared length", "POST", true, 5, sent,
       "POST /t HTTP/1.1\r\nHost: hub.example\r\n" + fields +
           "Content-Length: 5\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"chunked keeps Trailer", "POST", true, std::nullopt, sent,
       "POST /t HTTP/1.1\r\nHost: hub.example\r\nX-A: 1\r\nX-A: 2\r\n"
       "Trailer: X-Sum\r\nX-B: 3\r\n"
       "Transfer-Encoding: chunked\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"no body", "POST", false, std::nullopt, sent,
       "POST /t HTTP/1.1\r\nHost: hub.example\r\n" + fields +
           "Content-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"own Accept-Encoding",
       "GET",
       false,
       std::nullopt,
       {{"Accept-Encoding", "br"}, {"Host", "h"}},
       "GET /t HTTP/1.1\r\nHost: h\r\nAccept-Encoding: br\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // BuildHead rewrites the headers in place, so each case needs a request of its own.
    OutgoingRequest req;
    req.method = c.method;
    req.target = "/t";
    if (c.with_body) req.body = &body;
    req.content_length = c.length;
    // `insert` adds a second field of the same name; `set` would replace the first X-A.
    for (const auto& [k, v] : c.fields) req.headers.insert(k, v);
    auto head = BuildHead(req, {asio::ip::make_address("10.20.0.5"), 80});
    ASSERT_TRUE(head.has_value()) << c.name;
    EXPECT_EQ(head->text, c.want) << c.name;
  }
}

// Compresses `data` into one complete gzip member; the 16 added to the window bits makes zlib
// write a gzip header and trailer instead of its own format.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(
      deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // A single deflate call with Z_FINISH reports Z_STREAM_END only when the whole output fits,
  // hence the bound plus spare room; the string is cut to `total_out` afterwards.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = data.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Feeds `in` in pieces of `in_piece` bytes into output pieces of
// `out_piece` bytes.
Result<std::string> Decode(const std::string& in, size_t in_piece,
                           size_t out_piece, bool* in_member) {
  GzipDecoder d;
  std::string out;
  std::string buf(out_piece, '\0');
  for (size_t pos = 0; pos < in.size();) {
    size_t len = std::min(in_piece, in.size() - pos);
    auto step = d.Decode(in.data() + pos, len, buf.data(), buf.size());
    if (!step) return Fail(step.error());
    // Moves on by what the decoder took, not by `len`: when the output piece fills first, the rest
    // of the input is offered again in the next round.
    pos += step->consumed;
    out.append(buf, 0, step->produced);
  }
  *in_member = d.InMember();
  return out;
}

TEST(GzipDecoder, DecodesInBoundedPiecesAcrossMembers) {
  // 100000 bytes need at least four output pieces of 32768, so even the large piece size makes the
  // decoder stop and go on within a member.
  std::string text(100000, 'x');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = char('a' + i % 26);
  struct Case {
    std::string name, in, out;
    bool in_member;
  };
  std::string whole = Gzip(text);
  for (const auto& c : std::vector<Case>{
           {"one member", whole, text, false},
           {"two members", Gzip("abc") + Gzip("def"), "abcdef", false},
           {"empty", "", "", false},
           {"cut short", whole.substr(0, whole.size() / 2), "", true},
       }) {
    for (auto [in_piece, out_piece] :
         {std::pair<size_t, size_t>{1, 1}, {16384, 32768}}) {
      bool in_member = false;
      auto out = Decode(c.in, in_piece, out_piece, &in_member);
      ASSERT_TRUE(out.has_value()) << c.name;
      // How much text half a member yields is not fixed here, so the cut-short case checks only
      // that the decoder still reports an open member.
      if (!c.in_member) EXPECT_EQ(*out, c.out) << c.name;
      EXPECT_EQ(in_member, c.in_member) << c.name;
    }
  }
}

TEST(GzipDecoder, RefusesWhatIsNotGzip) {
  for (const std::string& in :
       {"plain text, not compressed"s, Gzip("abc") + "trailing junk"}) {
    bool in_member = false;
    // Both inputs fit in one 4096-byte piece. The second starts with a complete member, so the
    // refusal has to come from the bytes after it.
    EXPECT_FALSE(Decode(in, 4096, 4096, &in_member).has_value()) << in;
  }
}

}  // namespace
}  // namespace hubtransport::detail
