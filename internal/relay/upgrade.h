// Protocol switches: the upgrade a request asks for, and a 101 answer passed
// on to the peer with the two connections joined.
#ifndef VELNOR_INTERNAL_RELAY_UPGRADE_H_
#define VELNOR_INTERNAL_RELAY_UPGRADE_H_

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/httpserver/server.h"
#include "internal/hubtransport/transport.h"

namespace relay {

// The protocol that `h` asks to switch to: the first Upgrade value when a
// Connection value lists "upgrade"; empty otherwise.
std::string UpgradeType(const boost::beast::http::fields& h);

// True when every byte of `s` is printable ASCII (0x20 to 0x7E).
bool IsPrint(std::string_view s);

// Completes the switch that the hub accepted with `res` (a 101): when it
// names the `requested` protocol (letter case aside), passes the 101 with
// its header on to the peer after the prepared reply header, then copies
// bytes both ways between the peer's connection and the hub's until either
// side ends or `r.context` ends. Returns the failure when the switch cannot
// be made and nothing was sent yet (the caller replies 503); once the 101
// was sent, failures abort the peer's connection instead.
boost::asio::awaitable<std::optional<Error>> SwitchProtocols(
    httpserver::ResponseWriter& w, httpserver::Request& r,
    std::unique_ptr<hubtransport::Response> res, std::string requested);

}  // namespace relay

#endif  // VELNOR_INTERNAL_RELAY_UPGRADE_H_
