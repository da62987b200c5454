#include "internal/connectgateway/reconcile.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>

#include "internal/connectgateway/peerlist.h"
#include "internal/connectgateway/runtime.h"
#include "internal/connectprotocol/protocol_json.h"
#include "internal/errors/codes.h"
#include "internal/jsonmap/memory.h"
#include "internal/netaddr/netaddr.h"

namespace connectgateway {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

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
  if (!answer) co_return Fail(errors::kCentreUnavailable);
  if (answer->status != 200) co_return Fail(errors::kCentreRejected);

  std::string out;
  // A declared length sizes the buffer once, instead of doubling up to it,
  // and lets a long body fill huge pages rather than fault in 4 KiB ones.
  if (auto declared = answer->response->content_length) {
    out.reserve(std::min<uint64_t>(*declared, kMaxPeerListBytes + 1));
    jsonmap::memory::PreferHugePages(out.data(), out.capacity());
  }
  char buf[32768];
  for (;;) {
    // Never ask for more than the byte that proves the body too long.
    const size_t room = kMaxPeerListBytes + 1 - out.size();
    auto n = co_await answer->response->ReadSome(
        asio::buffer(buf, std::min(sizeof buf, room)));
    if (!n) co_return Fail(errors::kPeerListInvalid);
    if (*n == 0) break;
    out.append(buf, *n);
    if (out.size() > kMaxPeerListBytes) {
      co_return Fail(errors::kPeerListInvalid);
    }
  }
  co_return out;
}

// The allowed-peer set of a list that passed checkDevices.
std::shared_ptr<const PeerMap> peerMapOf(
    const connectprotocol::PeerList& list) {
  auto peers = std::make_shared<PeerMap>();
  peers->reserve(list.devices.size());
  for (const auto& d : list.devices) peers->emplace(d.Address, d.ID);
  return peers;
}

}  // namespace

Reconciler::Reconciler(std::shared_ptr<hubtransport::Transport> transport,
                       std::string host, std::string secret, ApplyFn apply,
                       AllowedPeers& peers, boost::asio::any_io_executor ex)
    : client_(std::move(transport)),
      host_(std::move(host)),
      secret_(std::move(secret)),
      apply_(std::move(apply)),
      peers_(peers),
      executor_(std::move(ex)) {}

Result<void> Reconciler::Reconcile(const ctx::Context& ctx) {
  auto fetched =
      asio::co_spawn(executor_, fetchPeerList(client_, host_, secret_, ctx),
                     asio::use_future)
          .get();
  if (!fetched) return Fail(fetched.error());
  if (accepted_answer_ && *fetched == *accepted_answer_) return {};

  auto list = connectprotocol::DecodeHubAnswer(*fetched);
  if (!list) return Fail(errors::kPeerListInvalid);

  if (auto valid = checkDevices(*list); !valid) return valid;

  // An unchanged list ends here: compared with the fingerprint while it is
  // encoded in sorted order, before a device is moved, its text is built or
  // its allowed-peer set is made.
  const std::vector<uint32_t> order = orderByID(list->devices);
  if (encodesTo(*list, order, fingerprint_)) {
    accepted_answer_ = std::move(*fetched);
    return {};
  }
  applyOrder(list->devices, order);
  std::string canonical = connectprotocol::Encode(*list);

  if (apply_) {
    if (auto r = apply_(ctx, *list); !r) return r;
  }
  peers_.Publish(peerMapOf(*list));
  fingerprint_ = std::move(canonical);
  accepted_answer_ = std::move(*fetched);
  return {};
}

}  // namespace connectgateway
