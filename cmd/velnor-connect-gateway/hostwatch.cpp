#include "cmd/velnor-connect-gateway/hostwatch.h"

// glibc's socket headers before the kernel's, which defer to them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio/post.hpp>
#include <iterator>
#include <utility>

#include "internal/connectgateway/runtime.h"
#include "internal/errors/codes.h"
#include "internal/logline/logline.h"
#include "internal/netaddr/netaddr.h"

namespace gatewaycmd {
namespace {

using connectgateway::kTunnelInterface;
constexpr uint8_t kTableFamily = NFPROTO_INET;
constexpr const char* kTable = "velnor_connect_gateway";

// True when every element of sorted `want` is in sorted `have`.
bool Contains(const std::vector<uint32_t>& have,
              const std::vector<uint32_t>& want) {
  return std::includes(have.begin(), have.end(), want.begin(), want.end());
}

std::vector<uint32_t> GatewayAddresses() {
  std::vector<uint32_t> out;
  for (const auto& pool : connectprotocol::ParsedPools()) {
    out.push_back(pool.gateway.V4());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<Undone> Judge(const ExpectedHost& expected, const ObservedHost& seen) {
  if (!seen.link || seen.link->index != expected.link_index) {
    return Fail(errors::kAwgInterfaceMissing);
  }
  Undone u;
  u.addresses = !Contains(seen.addresses, expected.addresses);
  u.link = seen.link->mtu != 1280 || !seen.link->up;
  // No table is never what we set up, even when that is what was recorded
  // (a flush that landed between our nft run and its reading).
  u.firewall = !seen.table || seen.table != expected.table;
  u.routes = !Contains(seen.routes, expected.routes);
  return u;
}

bool IsOurTable(const netlink::TableShape& shape) {
  // kFirewallTable's chains: name, hook, rules.
  struct Chain {
    const char* name;
    uint32_t hook;
    int rules;
  };
  static constexpr Chain kChains[] = {{"input", NF_INET_LOCAL_IN, 2},
                                      {"forward", NF_INET_FORWARD, 2}};
  constexpr int32_t kPriority = -25;
  constexpr const char* kComment = "Velnor Connect dedicated gateway";
  if (shape.family != kTableFamily || shape.name != kTable ||
      shape.comment != kComment || (shape.flags & NFT_TABLE_F_DORMANT) ||
      shape.chains.size() != std::size(kChains)) {
    return false;
  }
  for (const auto& want : kChains) {
    auto c = std::find_if(
        shape.chains.begin(), shape.chains.end(),
        [&want](const netlink::ChainShape& s) { return s.name == want.name; });
    if (c == shape.chains.end() || c->type != "filter" ||
        c->hook != want.hook || c->priority != kPriority ||
        c->policy != NF_ACCEPT || c->rules != want.rules) {
      return false;
    }
  }
  return true;
}

std::string DescribeUndone(const Undone& u) {
  std::string out;
  auto add = [&out](bool set, const char* what) {
    if (!set) return;
    if (!out.empty()) out += ", ";
    out += what;
  };
  add(u.addresses, "addresses");
  add(u.link, "link");
  add(u.firewall, "firewall table");
  add(u.routes, "device routes");
  return out;
}

std::string ErrorOfUndone(const Undone& u) {
  if (u.addresses) return errors::kAddressSetupFailed;
  if (u.link) return errors::kLinkSetupFailed;
  if (u.firewall) return errors::kFirewallSetupFailed;
  return errors::kPeerRouteFailed;
}

bool RestoreLimit::Allow(std::chrono::steady_clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= window_) {
    recent_.pop_front();
  }
  if (static_cast<int>(recent_.size()) >= limit_) return false;
  recent_.push_back(now);
  return true;
}

std::vector<uint32_t> DeviceAddresses(const connectprotocol::PeerList& list) {
  std::vector<uint32_t> out;
  out.reserve(list.devices.size());
  for (const auto& d : list.devices) {
    auto a = netaddr::ParseAddr(d.Address);
    if (a && a->is4) out.push_back(a->V4());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// --- HostWatch: the io side ---

HostWatch::Reader::Reader(boost::asio::io_context& io, netlink::Socket s,
                          bool is_filter)
    : socket(std::move(s)), descriptor(io, socket.fd()), filter(is_filter) {}

Result<std::unique_ptr<HostWatch>> HostWatch::Start(
    boost::asio::io_context& io, netlink::Watched watched) {
  auto route = netlink::Socket::Open(
      NETLINK_ROUTE, {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV4_ROUTE});
  if (!route) return Fail(route.error());
  auto filter = netlink::Socket::Open(NETLINK_NETFILTER, {NFNLGRP_NFTABLES});
  if (!filter) return Fail(filter.error());
  std::unique_ptr<HostWatch> watch(new HostWatch(std::move(watched)));
  watch->readers_.push_back(
      std::make_unique<Reader>(io, std::move(*route), false));
  watch->readers_.push_back(
      std::make_unique<Reader>(io, std::move(*filter), true));
  // The first waits start on the io thread, like every later one.
  for (auto& r : watch->readers_) {
    boost::asio::post(io, [w = watch.get(), reader = r.get()] {
      w->Arm(*reader);
    });
  }
  return watch;
}

HostWatch::~HostWatch() {
  // The Sockets close their descriptors; Asio only lets go of them.
  for (auto& r : readers_) r->descriptor.release();
}

void HostWatch::Arm(Reader& r) {
  r.descriptor.async_wait(
      boost::asio::posix::stream_descriptor::wait_read,
      [this, &r](boost::system::error_code ec) {
        if (ec) return;  // torn down
        std::vector<netlink::Message> messages;
        bool concerns = !r.socket.Drain(messages);  // missed some: look
        for (const auto& m : messages) {
          if (concerns) break;
          concerns = r.filter
                         ? netlink::FilterNotificationConcerns(m, watched_)
                         : netlink::RouteNotificationConcerns(m, watched_);
        }
        if (concerns) Changed();
        Arm(r);
      });
}

void HostWatch::Changed() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (!wake_) {
      pending_ = true;
      return;
    }
    wake = wake_;
  }
  wake();
}

void HostWatch::SetWake(std::function<void()> wake) {
  bool pending;
  {
    std::lock_guard lock(mu_);
    wake_ = wake;
    pending = std::exchange(pending_, false);
  }
  if (pending && wake) wake();
}

// --- HostGuard: the main side ---

namespace {

// What the kernel shows now, read over `reader`.
Result<ObservedHost> ObserveOver(netlink::HostReader& reader,
                                 uint32_t link_index) {
  ObservedHost seen;
  auto link = reader.Link(kTunnelInterface);
  if (!link) return Fail(link.error());
  seen.link = *link;
  if (!seen.link || seen.link->index != link_index) return seen;
  // The link deleted after it was read: the same as not found.
  auto gone = [&seen](const Error& e) {
    if (!e.Is(ENODEV)) return false;
    seen.link.reset();
    return true;
  };
  auto addresses = reader.HostAddresses(link_index);
  if (!addresses) {
    if (gone(addresses.error())) return seen;
    return Fail(addresses.error());
  }
  seen.addresses = std::move(*addresses);
  auto routes = reader.HostRoutes(link_index);
  if (!routes) {
    if (gone(routes.error())) return seen;
    return Fail(routes.error());
  }
  seen.routes = std::move(*routes);
  auto table = reader.Table(kTableFamily, kTable);
  if (!table) return Fail(table.error());
  if (*table) seen.table = std::move((*table)->fingerprint);
  return seen;
}

// `read`, and once more after `pause` when it fails; the first failure when
// `stop` ends during the pause. A read given up part way leaves its socket
// to be replaced on the next request, so the second read starts clean.
template <class T>
Result<T> ReadTwice(const std::function<Result<T>()>& read,
                    const ctx::Context& stop,
                    std::chrono::milliseconds pause) {
  auto first = read();
  if (first || stop.WaitUntil(ctx::Clock::now() + pause)) return first;
  return read();
}

}  // namespace

Result<HostGuard> HostGuard::New(uint32_t link_index, Steps steps) {
  if (!steps.reads.observe || !steps.reads.table) {
    auto opened = netlink::HostReader::Open();
    if (!opened) return Fail(opened.error());
    auto reader = std::make_shared<netlink::HostReader>(std::move(*opened));
    steps.reads.observe = [reader, link_index] {
      return ObserveOver(*reader, link_index);
    };
    steps.reads.table = [reader] {
      return reader->Table(kTableFamily, kTable);
    };
  }
  HostGuard guard(std::move(steps));
  guard.expected_.link_index = link_index;
  guard.expected_.addresses = GatewayAddresses();
  return guard;
}

Result<void> HostGuard::Installed(const ctx::Context& stop) {
  auto table = ReadTwice(steps_.reads.table, stop, steps_.reread_pause);
  if (!table) return Fail(table.error());
  expected_.table.reset();
  if (*table && IsOurTable((*table)->shape)) {
    expected_.table = std::move((*table)->fingerprint);
  }
  return {};
}

void HostGuard::Applied(const connectprotocol::PeerList& list, bool ok) {
  std::vector<uint32_t> routes = DeviceAddresses(list);
  if (!ok) {
    std::vector<uint32_t> shared;
    std::set_intersection(expected_.routes.begin(), expected_.routes.end(),
                          routes.begin(), routes.end(),
                          std::back_inserter(shared));
    routes = std::move(shared);
  }
  expected_.routes = std::move(routes);
}

Result<void> HostGuard::Check(const ctx::Context& stop) {
  auto seen = ReadTwice(steps_.reads.observe, stop, steps_.reread_pause);
  if (!seen) {
    // A stop that cut the pause short: the loop shuts down next.
    if (stop.Done()) return {};
    return Fail(seen.error());
  }
  auto undone = Judge(expected_, *seen);
  if (!undone) return Fail(undone.error());
  // Once a stop has begun, the loop shuts down next; a restore would only
  // have its programs killed.
  if (!undone->any() || stop.Done()) return {};
  if (!limit_.Allow(std::chrono::steady_clock::now())) {
    return Fail(ErrorOfUndone(*undone));
  }
  if (auto r = Restore(stop); !r) return r;
  // A warning: something on the host fights the service's setup, and the
  // tunnel was open to more than port 9081 until now.
  logline::Write(logline::Priority::kWarning,
                 "host setup undone (" + DescribeUndone(*undone) +
                     "); restored\n");
  if (steps_.restored) steps_.restored(*undone);
  return {};
}

Result<void> HostGuard::Restore(const ctx::Context& stop) {
  auto [c, release] = ctx::WithTimeout(stop, steps_.restore_timeout);
  if (auto r = steps_.configure(c); !r) return r;
  if (auto r = Installed(c); !r) return r;
  auto list = steps_.last_peers();
  if (!list) return Fail(errors::kPeerStateInvalid);
  auto applied = steps_.apply(c, *list);
  Applied(*list, applied.has_value());
  return applied;
}

}  // namespace gatewaycmd
