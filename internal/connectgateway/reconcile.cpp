// Reconcile: one synchronisation pass against the hub's peer list.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <unordered_set>

#include "internal/connectgateway/gateway.h"
#include "internal/connectgateway/runtime.h"
#include "internal/jsonmap/jsonmap.h"
#include "internal/netaddr/netaddr.h"

namespace connectgateway {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr const char* kUnavailable = "CONNECT_CENTRE_UNAVAILABLE";
constexpr const char* kRejected = "CONNECT_CENTRE_REJECTED";
constexpr const char* kInvalid = "CONNECT_PEER_LIST_INVALID";
constexpr size_t kBodyLimit = 33554432;
// The hub client's own user agent, sent with every peer-list request.
constexpr const char* kUserAgent = "velnor-connect-gateway";

// The two bytes of the peer-list request.
class FixedBody : public hubtransport::BodySource {
 public:
  explicit FixedBody(std::string_view data) : data_(data) {}
  asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    co_return n;
  }

 private:
  std::string_view data_;
};

// Steps 1 to 5: the request, the status, and the body read whole (at most
// one byte past the limit, so an over-long body is recognised unread).
asio::awaitable<Result<std::string>> fetchPeerList(hubtransport::Client& client,
                                                   std::string host,
                                                   std::string secret,
                                                   ctx::Context ctx) {
  FixedBody body("{}");
  hubtransport::OutgoingRequest req;
  req.method = "POST";
  req.target = "/control/peers";
  req.headers.set(http::field::host, host);
  req.headers.set(http::field::user_agent, kUserAgent);
  req.headers.set("X-Velnor-Gateway-Key", secret);
  req.headers.set(http::field::content_type, "application/json");
  req.content_length = 2;
  req.body = &body;
  auto answer = co_await client.Do(std::move(req), ctx);
  if (!answer) co_return Fail(kUnavailable);
  if (answer->status != 200) co_return Fail(kRejected);

  std::string out;
  // A declared length sizes the buffer once, instead of doubling up to it.
  if (auto declared = answer->response->content_length) {
    out.reserve(std::min<uint64_t>(*declared, kBodyLimit + 1));
  }
  char buf[32768];
  for (;;) {
    // Never ask for more than the byte that proves the body too long.
    const size_t room = kBodyLimit + 1 - out.size();
    auto n = co_await answer->response->ReadSome(
        asio::buffer(buf, std::min(sizeof buf, room)));
    if (!n) co_return Fail(kInvalid);
    if (*n == 0) break;
    out.append(buf, *n);
    if (out.size() > kBodyLimit) co_return Fail(kInvalid);
  }
  co_return out;
}

// Step 7: every device in hub order; the first failure rejects the list.
Result<std::shared_ptr<const PeerMap>> validatePeers(
    const connectprotocol::PeerList& list) {
  auto peers = std::make_shared<PeerMap>();
  std::unordered_set<std::string_view> keys;
  for (const auto& d : list.devices) {
    if (d.Revoked || d.ID.empty()) return Fail(kInvalid);
    if (peers->contains(d.Address)) return Fail(kInvalid);
    if (keys.contains(d.AWGPublicKey)) return Fail(kInvalid);
    auto addr = netaddr::ParseAddr(d.Address);
    if (!addr) return Fail(kInvalid);
    const connectprotocol::Pool* pool = connectprotocol::PoolOf(*addr);
    if (pool == nullptr || d.Exchange != pool->gateway_text ||
        *addr == pool->gateway || *addr == pool->base) {
      return Fail(kInvalid);
    }
    if (!validKey(d.AWGPublicKey)) return Fail(kInvalid);
    peers->emplace(d.Address, d.ID);
    keys.insert(d.AWGPublicKey);
  }
  return peers;
}

}  // namespace

Result<void> Gateway::Reconcile(const ctx::Context& ctx) {
  auto fetched =
      asio::co_spawn(executor_, fetchPeerList(*client, hub.host, secret, ctx),
                     asio::use_future)
          .get();
  if (!fetched) return Fail(fetched.error());

  auto list = jsonmap::DecodeHubAnswer(*fetched);
  if (!list) return Fail(kInvalid);

  auto peers_next = validatePeers(*list);
  if (!peers_next) return Fail(peers_next.error());

  std::stable_sort(list->devices.begin(), list->devices.end(),
                   [](const auto& a, const auto& b) { return a.ID < b.ID; });
  std::string canonical = jsonmap::Encode(*list);
  if (canonical == fingerprint) return {};

  if (apply) {
    if (auto r = apply(ctx, *list); !r) return r;
  }
  publish(std::move(*peers_next));
  fingerprint = std::move(canonical);
  return {};
}

}  // namespace connectgateway
