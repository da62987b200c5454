// Keeping the host setup in place while serving: the tunnel interface's
// addresses, MTU and up state, our nftables table and the device routes of
// the last applied list have owners besides us (a tunnel restart, a host
// firewall that flushes the ruleset on every reload), so the service
// watches them and puts them back.
//
// Two halves on two sides:
//   HostWatch, on an io thread, hears the kernel's change notifications
//   (rtnetlink: links, IPv4 addresses and routes; nfnetlink: nftables) and
//   only wakes the supervision loop when one concerns vn-center or our
//   table. It never blocks, never polls, and starts no program.
//   HostGuard, on the main task between passes (so a restore and a pass
//   never overlap; a change seen during a pass is looked at when the pass
//   ends), 200 ms after the first notification of a burst, reads the state
//   itself over netlink and compares it with what we set up. Judging by state,
//   not by event, is what keeps our own changes from setting it off: a pass's
//   route changes or a restore's nft run leave the state as expected, so a
//   wake-up they cause finds nothing undone. Our table is compared with the
//   kernel's listing of it (handles, chains, rules) taken right after our own
//   nft run installed it; any later change to it, a ruleset flush included,
//   differs. That listing is only taken as ours when it has our table's shape
//   (chains, hooks, priorities, policies, rule counts, comment): a change
//   another tool made between our nft run and the listing is not recorded as
//   what we set up, and the next check puts the table back.
//
// What is undone decides what follows:
//   - vn-center gone, or made again under a new index (a tunnel restart):
//     the run ends with "CONNECT_AWG_INTERFACE_MISSING". The listener is
//     bound to the old interface and the tunnel lost its peers; a restart
//     by the service manager does the whole startup again.
//   - addresses, MTU, up state, the table or device routes: the host setup
//     commands of startup run again (so a foreign table now in our table's
//     place still ends the run with "CONNECT_FIREWALL_NOT_OWNED", left
//     untouched), then Apply of the list peers.json holds; one line on
//     standard error says what was put back. A failure ends the run with
//     that step's error. Serving goes on throughout; admission is not
//     touched.
//   - more than kRestores restores within kRestoreWindow (something keeps
//     undoing it): the run ends with the error of the first undone step
//     instead of restoring again.
#ifndef VELNOR_CMD_GATEWAY_HOSTWATCH_H_
#define VELNOR_CMD_GATEWAY_HOSTWATCH_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "internal/connectprotocol/protocol.h"
#include "internal/context/context.h"
#include "internal/errors/error.h"
#include "internal/netlink/hoststate.h"

namespace gatewaycmd {

inline constexpr int kRestores = 5;
inline constexpr std::chrono::seconds kRestoreWindow{60};

// What we set up, as the kernel should still show it.
struct ExpectedHost {
  uint32_t link_index = 0;
  std::vector<uint32_t> addresses;      // the gateway addresses, sorted
  std::vector<uint32_t> routes;         // device routes, sorted
  std::optional<std::string> table;     // TableFingerprint after our nft run
};

// What the kernel shows now.
struct ObservedHost {
  std::optional<netlink::LinkState> link;  // the link named vn-center
  std::vector<uint32_t> addresses;         // its /32 addresses, sorted
  std::vector<uint32_t> routes;            // its /32 main-table routes
  std::optional<std::string> table;
};

// The parts of the setup found undone, in setup order.
struct Undone {
  bool addresses = false;
  bool link = false;      // MTU or up state
  bool firewall = false;  // the table gone or altered
  bool routes = false;    // a device route of the applied list gone
  bool any() const { return addresses || link || firewall || routes; }
};

// "CONNECT_AWG_INTERFACE_MISSING" when the link is gone or has another
// index, else what differs. Extra addresses and routes are not ours to
// judge; only missing ones count. A missing table always counts. Pure.
Result<Undone> Judge(const ExpectedHost& expected, const ObservedHost& seen);

// "addresses, link, firewall table, device routes" for what is set. Pure.
std::string DescribeUndone(const Undone& u);

// The error of the first undone part's setup step. Pure.
std::string ErrorOfUndone(const Undone& u);

// At most `limit` restores within any `window`. Pure; main task.
class RestoreLimit {
 public:
  RestoreLimit(int limit, std::chrono::steady_clock::duration window)
      : limit_(limit), window_(window) {}
  // True, and counted, when one more restore at `now` stays within it.
  bool Allow(std::chrono::steady_clock::time_point now);

 private:
  int limit_;
  std::chrono::steady_clock::duration window_;
  std::deque<std::chrono::steady_clock::time_point> recent_;
};

// True when `shape` is the table configure installs (kFirewallTable in
// configure.h) as the kernel lists it: family inet, our name and comment,
// not dormant, and exactly the chains input and forward, each a filter
// chain on its hook (input, forward) at priority -25 with policy accept and
// two rules. Pure.
bool IsOurTable(const netlink::TableShape& shape);

// The IPv4 addresses of a list's devices, sorted; others left out. Pure.
std::vector<uint32_t> DeviceAddresses(const connectprotocol::PeerList& list);

// The change notifications, read on one io context. Create on the main
// thread; destroy only after the io threads stopped (IoThreads::Keep).
class HostWatch {
 public:
  // Subscribes to the notifications and starts reading them on `io`.
  // The system's error when a socket cannot be opened.
  static Result<std::unique_ptr<HostWatch>> Start(boost::asio::io_context& io,
                                                  netlink::Watched watched);
  ~HostWatch();

  // Hands over the function that wakes the supervision loop; a change seen
  // before this wakes it at once. Any thread.
  void SetWake(std::function<void()> wake);

 private:
  struct Reader {
    Reader(boost::asio::io_context& io, netlink::Socket s, bool filter);
    netlink::Socket socket;
    boost::asio::posix::stream_descriptor descriptor;
    bool filter;  // nfnetlink, else rtnetlink
  };

  explicit HostWatch(netlink::Watched watched) : watched_(std::move(watched)) {}
  void Arm(Reader& r);
  void Changed();

  const netlink::Watched watched_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::mutex mu_;
  std::function<void()> wake_;  // guarded by mu_
  bool pending_ = false;        // guarded by mu_
};

// The checks and the restore. Main task only.
//
// A read of the host that fails (a dump the kernel kept interrupting while
// a firewall daemon committed, an answer late on a loaded host) is made
// once more after `reread_pause`; only a second failure ends the run, with
// the read's error. A stop during the pause ends the check quietly.
class HostGuard {
 public:
  // How the guard reads the host. Left empty, New makes them over netlink;
  // tests put stand-ins in their place. Called on the main task only.
  struct Reads {
    // What the kernel shows now; stops at the link when it is gone or has
    // another index than the one the guard was made with.
    std::function<Result<ObservedHost>()> observe;
    // Our table as the kernel lists it; nullopt when there is none.
    std::function<Result<std::optional<netlink::TableState>>()> table;
  };

  struct Steps {
    std::function<Result<void>(const ctx::Context&)> configure;
    std::function<Result<connectprotocol::PeerList>()> last_peers;
    std::function<Result<void>(const ctx::Context&,
                               const connectprotocol::PeerList&)>
        apply;
    std::chrono::milliseconds restore_timeout{20000};
    Reads reads = {};
    std::chrono::milliseconds reread_pause{150};
    // Told what a restore put back, once it succeeded; optional.
    std::function<void(const Undone&)> restored = {};
  };

  // Opens the netlink reader unless `steps.reads` are given.
  static Result<HostGuard> New(uint32_t link_index, Steps steps);

  // Records the table as our nft run left it; call right after configure.
  // A table that has not the shape of ours (IsOurTable) is recorded as
  // none, so the next check finds it undone: another tool changed it
  // between our nft run and this reading, and what it left is not what we
  // set up. `stop` cuts short the pause before a second read.
  Result<void> Installed(const ctx::Context& stop = {});
  // Records an Apply of `list`: its routes are expected from now on; after
  // a failed one, only those both lists share (the rest may be half done).
  void Applied(const connectprotocol::PeerList& list, bool ok);

  // Reads the host, and restores what was undone (see the file comment).
  // Errors end the run.
  Result<void> Check(const ctx::Context& stop);

 private:
  explicit HostGuard(Steps steps)
      : steps_(std::move(steps)), limit_(kRestores, kRestoreWindow) {}
  Result<void> Restore(const ctx::Context& stop);

  Steps steps_;
  ExpectedHost expected_;
  RestoreLimit limit_;
};

}  // namespace gatewaycmd

#endif  // VELNOR_CMD_GATEWAY_HOSTWATCH_H_
