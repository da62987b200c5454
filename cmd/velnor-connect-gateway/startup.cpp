#include "cmd/velnor-connect-gateway/startup.h"

// glibc's socket headers before the kernel's, which defer to them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <net/if.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "cmd/velnor-connect-gateway/configure.h"
#include "cmd/velnor-connect-gateway/hostwatch.h"
#include "cmd/velnor-connect-gateway/iothreads.h"
#include "cmd/velnor-connect-gateway/leftovers.h"
#include "cmd/velnor-connect-gateway/monitoring.h"
#include "cmd/velnor-connect-gateway/notify.h"
#include "cmd/velnor-connect-gateway/signals.h"
#include "cmd/velnor-connect-gateway/status.h"
#include "internal/connectgateway/gateway.h"
#include "internal/connectgateway/limits.h"
#include "internal/connectgateway/runtime.h"
#include "internal/errors/codes.h"
#include "internal/metrics/handler.h"

namespace gatewaycmd {
namespace {

constexpr int kInterfaceLookups = 50;
constexpr auto kInterfacePause = std::chrono::milliseconds(100);

// True when the system lists an interface of exactly this name, up or down.
bool InterfacePresent(const char* name) {
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) return false;
  bool found = false;
  for (auto* i = list; i->if_index != 0 || i->if_name != nullptr; ++i) {
    if (i->if_name != nullptr && std::strcmp(i->if_name, name) == 0) {
      found = true;
      break;
    }
  }
  if_freenameindex(list);
  return found;
}

Result<void> waitForInterface() {
  for (int attempt = 0; attempt < kInterfaceLookups; ++attempt) {
    if (InterfacePresent(connectgateway::kTunnelInterface)) return {};
    std::this_thread::sleep_for(kInterfacePause);
  }
  return Fail(errors::kAwgInterfaceMissing);
}

}  // namespace

Result<void> startService(const Config& config, const std::string& state_dir,
                          const StartupSettings& settings) {
  // The state shown by `systemctl status`; touched by the main task only.
  ServiceStatus status;
  notifyServiceManager(StatusNotice(status));

  // What the metrics count, listener or not. It outlives the io threads,
  // whose handlers count into it.
  metrics::Registry counted(VN_VERSION, std::chrono::system_clock::now());

  // The io threads run from the Gateway's creation to the end of the run.
  // The Gateway is kept by them: it outlives every handler that may point
  // into it, and goes before the io_context its hub connections live on.
  IoThreads io;

  // Stage 2: the metrics listener's address, the apply operation and the
  // Gateway. Every Apply, of a pass or of a restore, tells the host guard
  // which routes to expect, and is timed.
  auto metrics_address = ParseMetricsAddress(config.Metrics);
  if (!metrics_address) return Fail(metrics_address.error());
  const exec::Programs& programs = settings.programs;
  std::optional<HostGuard> guard;
  auto apply_only = [&config, &state_dir, &programs, &counted](
                        const ctx::Context& c,
                        const connectprotocol::PeerList& devices) {
    const auto start = std::chrono::steady_clock::now();
    auto r = connectgateway::Apply(c, state_dir, config.PrivateKey, devices,
                                   programs);
    counted.ApplyDone(std::chrono::steady_clock::now() - start);
    return r;
  };
  // Whether the running pass called Apply: main task only.
  bool pass_applied = false;
  auto apply = [&apply_only, &guard, &pass_applied](
                   const ctx::Context& c,
                   const connectprotocol::PeerList& devices) -> Result<void> {
    pass_applied = true;
    auto r = apply_only(c, devices);
    if (guard) guard->Applied(devices, r.has_value());
    return r;
  };
  // The hub connections the exchanges may hold, under what this host
  // allows (run has raised the descriptor limit already).
  auto gateway = connectgateway::New(config.Hub, config.GatewayKey, apply,
                                     io.io().get_executor(), {},
                                     connectgateway::HostLimits(), &counted);
  if (!gateway) return Fail(gateway.error());
  connectgateway::Gateway* gw = io.Keep(std::move(*gateway));
  counted.ReadHubConnections([gw] {
    auto c = gw->HubConnections();
    return metrics::HubConnections{c.open, c.idle, c.opened};
  });

  // Stage 3: the tunnel interface, made by the host, may come a little late.
  if (auto r = waitForInterface(); !r) return r;

  // The interface as found now: another index later means it was made
  // again. Its notifications are heard from here on, so nothing done to
  // the setup after it is made goes unseen.
  const unsigned index = ::if_nametoindex(connectgateway::kTunnelInterface);
  if (index == 0) return Fail(errors::kAwgInterfaceMissing);
  auto watch =
      HostWatch::Start(io.io(), {index, connectgateway::kTunnelInterface,
                                 NFPROTO_INET, "velnor_connect_gateway"});
  if (!watch) return Fail(watch.error());
  HostWatch* watcher = io.Keep(std::move(*watch));
  {
    HostGuard::Steps steps{
        [&programs](const ctx::Context& c) { return configure(c, programs); },
        [&state_dir] { return connectgateway::LastPeers(state_dir); },
        apply_only};
    steps.restored = [&counted](const Undone& u) {
      if (u.addresses) counted.Restored(metrics::HostPart::kAddresses);
      if (u.link) counted.Restored(metrics::HostPart::kLink);
      if (u.firewall) counted.Restored(metrics::HostPart::kFirewall);
      if (u.routes) counted.Restored(metrics::HostPart::kRoutes);
    };
    auto made = HostGuard::New(index, std::move(steps));
    if (!made) return Fail(made.error());
    guard.emplace(std::move(*made));
  }

  // Stage 4: from here on SIGINT and SIGTERM end the stop context.
  StopContext stop;

  // Stage 5: addresses, link and firewall table.
  if (auto r = configure(stop.context(), programs); !r) return r;
  if (auto r = guard->Installed(stop.context()); !r) return r;

  // What a crash left: temporary files that may hold the private key.
  removeLeftovers(state_dir);

  // Stage 6: the last accepted peers.
  auto restored = connectgateway::LastPeers(state_dir);
  if (!restored) return Fail(errors::kPeerStateInvalid);

  // Stage 7: the host brought back to them before anything is served.
  if (auto r = connectgateway::Apply(stop.context(), state_dir,
                                     config.PrivateKey, *restored, programs);
      !r) {
    return r;
  }
  guard->Applied(*restored, true);

  // Stage 8: serve and supervise.
  ServeSettings serve_settings = settings.serve;
  if (!serve_settings.ledger) {
    serve_settings.ledger = std::make_shared<fairshare::Ledger>(
        fairshare::Bounds{}, nullptr, nullptr,
        [&counted] { counted.Refused(metrics::Refusal::kDeviceBound); });
  }
  if (*metrics_address) {
    serve_settings.side = SideListener{
        (*metrics_address)->address, (*metrics_address)->port,
        metrics::Handler(counted), metrics::kLimits, metrics::NewLedger()};
  }
  if (serve_settings.contexts.empty()) serve_settings.contexts = io.contexts();
  if (!serve_settings.on_listening) {
    serve_settings.on_listening = [&status] {
      status.phase = ServiceStatus::Phase::kServing;
      notifyServiceManager(StatusNotice(status));
      notifyServiceManager("READY=1");
    };
  }
  if (!serve_settings.on_stopping) {
    serve_settings.on_stopping = [&status] {
      status.phase = ServiceStatus::Phase::kStopping;
      notifyServiceManager("STOPPING=1");
      notifyServiceManager(StatusNotice(status));
    };
  }
  if (!serve_settings.on_pass) {
    serve_settings.on_pass = [&status, gw](bool ok) {
      status.PassDone(ok, gw->Peers().Count(),
                      std::chrono::system_clock::now());
      notifyServiceManager(StatusNotice(status));
    };
  }
  // Each pass timed and named by its outcome.
  auto pass = [gw, &counted, &pass_applied](const ctx::Context& c) {
    pass_applied = false;
    const auto start = std::chrono::steady_clock::now();
    auto r = gw->Reconcile(c);
    counted.PassDone(PassOutcome(r, pass_applied),
                     std::chrono::steady_clock::now() - start);
    if (r) counted.Accepted(std::chrono::system_clock::now());
    counted.Admitted(gw->Peers().Count());
    return r;
  };
  serve_settings.watch = [watcher](std::function<void()> wake) {
    watcher->SetWake(std::move(wake));
  };
  serve_settings.mend = [&guard](const ctx::Context& c) {
    return guard->Check(c);
  };
  return serve(
      stop.context(), io.io(),
      [gw](httpserver::ResponseWriter& w, httpserver::Request& r) {
        return gw->ServeHTTP(w, r);
      },
      pass, serve_settings);
}

}  // namespace gatewaycmd
