/*
 * Turns a peer list into tunnel configuration text and host routes, and records the list once all
 * of that has worked. Apply drives the rest: Render builds the text before anything is touched, a
 * TempConfig carries it to awg, and each device then gets its route. After that the routes of the
 * tunnel interface are listed and removeStaleRoutes deletes those that staleRoutes picks out. The
 * record is written last, so LastPeers reads back a list whose every step succeeded. No state is
 * held between calls, and repeating Apply with the same list gives the same end result.
 */
#include "internal/connectgateway/runtime.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <unordered_set>

#include "internal/connectgateway/peerlist.h"
#include "internal/connectprotocol/protocol_json.h"
#include "internal/errors/codes.h"
#include "internal/jsonmap/jsonmap.h"
#include "internal/netaddr/netaddr.h"
#include "internal/statefile/state.h"

namespace connectgateway {

// One object of the route listing; only its destination is read.
struct ListedRoute {
  std::string Dst;  // dst
};

}  // namespace connectgateway

namespace jsonmap {
template <>
struct RecordFields<connectgateway::ListedRoute> {
  // The span points into a static array, so it stays valid after the call.
  static std::span<const Field<connectgateway::ListedRoute>> Get() {
    static constexpr std::array<Field<connectgateway::ListedRoute>, 1> kFields{
        {{"dst", &connectgateway::ListedRoute::Dst, nullptr}}};
    return kFields;
  }
};
}  // namespace jsonmap

namespace connectgateway {
namespace {

using connectprotocol::PeerList;

// Follows the PrivateKey line directly and ends in a newline, which Render relies on when it
// starts each peer section with a blank line.
constexpr std::string_view kInterfaceSettings =
    "ListenPort = 20580\n"
    "Jc = 5\n"
    "Jmin = 500\n"
    "Jmax = 1000\n"
    "S1 = 15\n"
    "S2 = 18\n"
    "S3 = 20\n"
    "S4 = 25\n"
    "H1 = 123456-123500\n"
    "H2 = 67543-67550\n"
    "H3 = 123123-123200\n"
    "H4 = 32345-32350\n";

// The temporary configuration file, removed when this object goes away.
class TempConfig {
 public:
  TempConfig() = default;
  TempConfig(const TempConfig&) = delete;
  TempConfig& operator=(const TempConfig&) = delete;
  ~TempConfig() {
    // WriteAndClose sets fd_ to -1 as it closes, so the descriptor is not closed twice; by then
    // its number could belong to another file.
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates `<dir>/.peers-<random u32>` exclusively with mode 0600.
  Result<void> Create(const std::string& dir) {
    auto temp =
        statefile::CreateTemp(statefile::CleanPath(dir), ".peers-", O_WRONLY);
    if (!temp) return Fail(temp.error());
    fd_ = temp->first;
    // Set only after the creation succeeded, so the destructor never unlinks a name this object
    // did not create.
    path_ = std::move(temp->second);
    return {};
  }

  // Writes all of `text`, then closes the file. A write failure closes the
  // file without looking at the close and is returned; a close failure is
  // returned too.
  Result<void> WriteAndClose(std::string_view text) {
    if (auto written = statefile::WriteAll(fd_, text); !written) {
      ::close(std::exchange(fd_, -1));
      return written;
    }
    if (::close(std::exchange(fd_, -1)) != 0) return FailLastErrno();
    return {};
  }

  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

Result<std::string> Render(std::string_view privateKey,
                           const PeerList& devices) {
  if (!validKey(privateKey)) return Fail(errors::kGatewayKeyInvalid);
  std::string text = "[Interface]\nPrivateKey = ";
  text += privateKey;
  text += '\n';
  text += kInterfaceSettings;
  for (const auto& d : devices.devices) {
    if (!validKey(d.AWGPublicKey)) return Fail(errors::kPeerKeyInvalid);
    text += "\n[Peer]\nPublicKey = ";
    text += d.AWGPublicKey;
    text += "\nAllowedIPs = ";
    text += d.Address;
    text += "/32\n";
  }
  return text;
}

Result<std::vector<std::string>> staleRoutes(std::string_view body,
                                             const PeerList& devices) {
  std::vector<ListedRoute> listed;
  if (!jsonmap::DecodeLenient(body, listed)) {
    return Fail(errors::kRouteInventoryInvalid);
  }
  std::unordered_set<std::string> current;
  // Stored with "/32", the form the listed destinations are brought to below, so that the two can
  // be compared as texts.
  for (const auto& d : devices.devices) current.insert(d.Address + "/32");

  std::vector<std::string> stale;
  for (auto& route : listed) {
    std::string dst = std::move(route.Dst);
    if (dst.find('/') == std::string::npos) dst += "/32";
    if (current.contains(dst)) continue;
    auto prefix = netaddr::ParsePrefix(dst);
    if (!prefix || prefix->bits != 32) continue;
    const auto* pool = connectprotocol::PoolOf(prefix->addr);
    if (pool == nullptr || prefix->addr == pool->gateway) continue;
    stale.push_back(std::move(dst));
  }
  return stale;
}

Result<void> removeStaleRoutes(const ctx::Context& ctx, std::string_view body,
                               const PeerList& devices,
                               const exec::Programs& programs) {
  auto stale = staleRoutes(body, devices);
  if (!stale) return Fail(stale.error());
  // The whole listing has been judged by now, so a malformed one deletes nothing.
  std::sort(stale->begin(), stale->end());
  for (const auto& dst : *stale) {
    if (!exec::RunQuiet(ctx, programs.ip,
                        {"route", "delete", dst, "dev", kTunnelInterface})) {
      return Fail(errors::kPeerRouteFailed);
    }
  }
  return {};
}

Result<void> Apply(const ctx::Context& ctx, const std::string& dir,
                   const std::string& key, const PeerList& devices,
                   const exec::Programs& programs) {
  auto text = Render(key, devices);
  if (!text) return Fail(text.error());

  // The file below holds the private key and is read by awg as root: the
  // directory must be one only we control before anything goes into it.
  if (auto trusted = statefile::CheckDirectory(statefile::CleanPath(dir));
      !trusted) {
    return trusted;
  }
  // Lives until Apply returns, so the file with the private key is still there while awg reads it
  // and is removed on success and failure alike.
  TempConfig config;
  if (auto r = config.Create(dir); !r) return r;
  if (auto r = config.WriteAndClose(*text); !r) return r;

  if (!exec::RunQuiet(ctx, programs.awg,
                      {"syncconf", kTunnelInterface, config.path()})) {
    return Fail(errors::kPeerApplyFailed);
  }
  // "replace" creates a missing route and overwrites an existing one, so a repeated Apply does not
  // fail on routes left by an earlier one.
  for (const auto& d : devices.devices) {
    if (!exec::RunQuiet(
            ctx, programs.ip,
            {"route", "replace", d.Address + "/32", "dev", kTunnelInterface})) {
      return Fail(errors::kPeerRouteFailed);
    }
  }
  auto listing =
      exec::Run(ctx, {programs.ip,
                      {"-j", "-4", "route", "show", "dev", kTunnelInterface},
                      std::nullopt,
                      true});
  if (!listing) return Fail(errors::kPeerRouteFailed);
  if (auto r = removeStaleRoutes(ctx, *listing, devices, programs); !r) {
    return r;
  }
  return statefile::Write(statefile::JoinPath(dir, "peers.json"), devices);
}

Result<connectprotocol::PeerList> LastPeers(const std::string& dir) {
  PeerList list;
  auto r =
      statefile::ReadUnbounded(statefile::JoinPath(dir, "peers.json"), list);
  if (!r) {
    // A host where nothing was recorded yet is a normal start, not an error. ENOTDIR and the like
    // still go to the caller.
    if (r.error().Is(ENOENT)) return PeerList{};
    return Fail(r.error());
  }
  // null reads as an absent list; the caller gets the empty one.
  list.absent = false;
  return list;
}

}  // namespace connectgateway
