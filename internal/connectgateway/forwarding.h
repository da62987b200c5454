// What an exchange request must be to be forwarded, and what the hub may
// see of it: the check of the method, target and declared length; the
// screen of the peer's header and trailer fields; the body limit; and the
// whole request built for the hub. Every rule about what reaches the hub
// from a peer lives here, in one place.
//
// Threads: everything here is pure or belongs to one request; the
// functions are safe from any thread, a ForwardedBody is used by its
// request's coroutine only.
#ifndef VELNOR_INTERNAL_CONNECTGATEWAY_FORWARDING_H_
#define VELNOR_INTERNAL_CONNECTGATEWAY_FORWARDING_H_

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/connectgateway/hub_url.h"
#include "internal/httpserver/server.h"
#include "internal/hubtransport/transport.h"

namespace connectgateway {

// The most body bytes a forwarded exchange request may carry.
inline constexpr uint64_t kMaxBodyBytes = 33554432;

// The failure of a body read that went past kMaxBodyBytes.
inline constexpr const char* kBodyTooLarge = "http: request body too large";

namespace detail {

// Admission on the method and the request target alone, before the peer is
// looked at: kBadRequest unless the method is "POST" and the target has no
// query and a canonically written path; kNotFound unless that path is one
// of the three exchange endpoints.
enum class Verdict { kAdmit, kBadRequest, kNotFound };
Verdict CheckRequest(std::string_view method, std::string_view target);

// The same for a whole request header, which is also refused (kBadRequest)
// when its declared length does not fit a signed 64-bit number: a hub that
// reads lengths so would frame the stream differently from the gateway.
Verdict CheckRequest(const httpserver::Request& r);

// The host part of "host:port" or "[host]:port"; nullopt when the address
// cannot be split so (no port separator, or colons outside brackets).
std::optional<std::string> SplitHost(std::string_view addr);

// True for a field that only the gateway may give the hub: X-Velnor-*,
// X-Forwarded-*, Forwarded and X-Real-IP, in any letter case, with "_"
// read as "-" (CGI and WSGI hubs read both spellings as one variable).
bool IsForwardingField(std::string_view name);

// True for a field the peer may not send as a trailer: a forwarding field,
// or one that frames, routes or authorises the message (Host,
// Content-Length, Transfer-Encoding, Connection, TE, Trailer, Upgrade,
// Authorization, Cookie, Set-Cookie, Cache-Control, Expect; any letter
// case). A hub that merges trailers into the header would take them.
bool IsBarredTrailer(std::string_view name);

}  // namespace detail

// The peer's request body as the hub reads it: at most kMaxBodyBytes, and
// its trailers without the barred ones. A body that goes past the limit
// yields exactly its first kMaxBodyBytes bytes and then fails with
// kBodyTooLarge; the rest stays unread on the peer's connection, so the
// caller must close that connection after its reply (Exceeded). It never
// touches the reply.
//
// `inner` must outlive this object. Used by one coroutine at a time.
class ForwardedBody final : public hubtransport::BodySource {
 public:
  explicit ForwardedBody(httpserver::RequestBody* inner,
                         uint64_t limit = kMaxBodyBytes)
      : inner_(inner), remaining_(limit) {}

  boost::asio::awaitable<Result<size_t>> ReadSome(
      boost::asio::mutable_buffer buf) override;
  // The peer's trailers less the barred ones, once ReadSome returned 0.
  const boost::beast::http::fields* Trailers() const override {
    return &trailers_;
  }
  // The body went past its limit.
  bool Exceeded() const { return exceeded_; }
  // The body bytes handed out so far.
  uint64_t Passed() const { return passed_; }

 private:
  httpserver::RequestBody* inner_;
  uint64_t remaining_;
  uint64_t passed_ = 0;
  boost::beast::http::fields trailers_;
  bool exceeded_ = false;
};

// The request for the hub, and the protocol switch it asks for (empty for
// none).
struct Outgoing {
  hubtransport::OutgoingRequest request;
  std::string protocol;
};

// Builds the whole request the hub receives from the peer's request `in`,
// whose body it reads through `body`:
//  - the method, and the path as the peer wrote it (the hub URL has no
//    path of its own; admission made sure it is canonical, without query);
//  - the peer's fields less the hop-by-hop ones and every forwarding field
//    (IsForwardingField), with Te kept as "trailers" when the peer offered
//    trailers, a protocol switch asked for again ("Connection: Upgrade"),
//    the hub's Host, and the gateway's own X-Velnor-Peer (the peer's host)
//    and X-Velnor-Gateway-Key (`secret`);
//  - a chunked body's trailer names as the peer announced them, less the
//    barred ones;
//  - no body and a declared length of 0 when the peer's is empty, chunked
//    framing when the peer's was, its declared length otherwise.
// Fails when the switch asked for names a protocol in other than printable
// ASCII: nothing may be sent then. `body` must outlive the request.
Result<Outgoing> BuildOutgoing(const httpserver::Request& in,
                               ForwardedBody& body, const HubURL& hub,
                               std::string_view secret);

}  // namespace connectgateway

#endif  // VELNOR_INTERNAL_CONNECTGATEWAY_FORWARDING_H_
