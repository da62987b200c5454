// The error codes of the service: the texts a failing step reports, each
// once, with what it means. Tests write the texts themselves, so that a
// change here fails them.
//
// A run that ends with an error prints its text as the last line on
// standard error and exits 1; the codes of the first group can end a run,
// and the manual page's DIAGNOSTICS explains each of them. A
// synchronisation pass that fails, with any code, prints the pass warning
// instead and keeps the last accepted state; the codes of the second group
// only ever fail a pass.
#ifndef VELNOR_INTERNAL_ERRORS_CODES_H_
#define VELNOR_INTERNAL_ERRORS_CODES_H_

namespace errors {

// -- Codes that can end a run -------------------------------------------

// The configuration file is missing, unreadable, untrusted, too long, not
// JSON, or a member has the wrong JSON type.
inline constexpr const char* kGatewayConfigUnavailable =
    "CONNECT_GATEWAY_CONFIG_UNAVAILABLE";
// The hub is not a bare http:// URL with a private IP address, or the
// gateway key is empty.
inline constexpr const char* kGatewayConfigInvalid =
    "CONNECT_GATEWAY_CONFIG_INVALID";
// The tunnel interface did not appear in time, or vanished or was
// re-created while the service ran.
inline constexpr const char* kAwgInterfaceMissing =
    "CONNECT_AWG_INTERFACE_MISSING";
// Giving the tunnel interface a gateway address failed.
inline constexpr const char* kAddressSetupFailed =
    "CONNECT_ADDRESS_SETUP_FAILED";
// Setting the tunnel interface's MTU and up state failed.
inline constexpr const char* kLinkSetupFailed = "CONNECT_LINK_SETUP_FAILED";
// A firewall table of our name exists that lacks our ownership marker; it
// is left alone.
inline constexpr const char* kFirewallNotOwned = "CONNECT_FIREWALL_NOT_OWNED";
// Installing our firewall table failed.
inline constexpr const char* kFirewallSetupFailed =
    "CONNECT_FIREWALL_SETUP_FAILED";
// peers.json is untrusted or not a valid peer list.
inline constexpr const char* kPeerStateInvalid = "CONNECT_PEER_STATE_INVALID";
// The configured tunnel private key is not base64 of 32 bytes.
inline constexpr const char* kGatewayKeyInvalid = "CONNECT_GATEWAY_KEY_INVALID";
// A device's tunnel key is not base64 of 32 bytes.
inline constexpr const char* kPeerKeyInvalid = "CONNECT_PEER_KEY_INVALID";
// The AmneziaWG tool's syncconf failed or was interrupted.
inline constexpr const char* kPeerApplyFailed = "CONNECT_PEER_APPLY_FAILED";
// Adding, listing or removing a device's host route failed.
inline constexpr const char* kPeerRouteFailed = "CONNECT_PEER_ROUTE_FAILED";
// The listing of the tunnel's routes is not the JSON ip prints.
inline constexpr const char* kRouteInventoryInvalid =
    "CONNECT_ROUTE_INVENTORY_INVALID";

// -- Codes that fail a synchronisation pass only ------------------------

// The hub could not be reached or did not answer in time; also the code of
// the 503 reply to a peer whose exchange could not be forwarded.
inline constexpr const char* kCentreUnavailable = "CONNECT_CENTRE_UNAVAILABLE";
// The hub answered the peer-list request with a status other than 200.
inline constexpr const char* kCentreRejected = "CONNECT_CENTRE_REJECTED";
// The hub's peer list is not acceptable as a whole.
inline constexpr const char* kPeerListInvalid = "CONNECT_PEER_LIST_INVALID";

}  // namespace errors

#endif  // VELNOR_INTERNAL_ERRORS_CODES_H_
