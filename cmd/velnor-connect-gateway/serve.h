// The last stage of the run: the listener on the tunnel interface, the HTTP
// server, the 5-second ticker and the supervision loop.
#ifndef VELNOR_CMD_GATEWAY_SERVE_H_
#define VELNOR_CMD_GATEWAY_SERVE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "internal/connectgateway/runtime.h"
#include "internal/context/context.h"
#include "internal/errors/error.h"
#include "internal/fairshare/fairshare.h"
#include "internal/httpserver/server.h"

namespace gatewaycmd {

inline constexpr const char* kPassWarning =
    "peer synchronization unavailable; retaining last accepted state\n";

// A listener beside the service's own, with a server of its own on the
// first context: the metrics listener.
struct SideListener {
  uint32_t address = 0;  // IPv4, host byte order
  uint16_t port = 0;
  httpserver::Handler handler;
  httpserver::Limits limits;
  std::shared_ptr<fairshare::Ledger> ledger;  // may be null
};

struct ServeSettings {
  std::string device = connectgateway::kTunnelInterface;
  uint16_t port = 9081;
  std::chrono::milliseconds tick{5000};
  std::chrono::milliseconds pass_timeout{20000};
  std::chrono::milliseconds shutdown_timeout{5000};
  // The contexts that accept and serve connections, each run by exactly
  // one thread; empty means the one serve() is given.
  std::vector<boost::asio::io_context*> contexts;
  // Called once the listener is open (readiness), and when a stop begins.
  std::function<void()> on_listening;
  std::function<void()> on_stopping;
  // Host supervision, optional. `watch` is called once, before the loop,
  // with the function that wakes the loop (callable from any thread, also
  // after serve returned). `mend_delay` after the first wake-up, once no
  // pass is running, the loop calls `mend` with the stop context on the
  // main task; wake-ups meanwhile are taken by that one call. An error from
  // `mend` ends the run with it.
  std::function<void(std::function<void()>)> watch;
  std::function<Result<void>(const ctx::Context&)> mend;
  std::chrono::milliseconds mend_delay{200};
  // Called on the main task after each pass, with whether it succeeded.
  std::function<void(bool)> on_pass;
  // Each device's share of connections and exchanges; none when null.
  std::shared_ptr<fairshare::Ledger> ledger;
  // Opened right after the service's listener, before readiness; its
  // failure to open or to accept ends the run as the service's own
  // listener's does, and a stop shuts it down after the service's server.
  std::optional<SideListener> side;
};

// Opens the listener (and the side listener), serves `handler` on `io` (run
// by its own threads), and
// runs one `pass` per tick on the calling thread under a context derived from
// `stop` with the pass deadline; a failed pass writes the warning line to
// standard error. Returns after a stop (the graceful shutdown's result) or
// when serving fails (its error). The calling thread is the main task: passes
// never overlap.
Result<void> serve(const ctx::Context& stop, boost::asio::io_context& io,
                   httpserver::Handler handler,
                   const std::function<Result<void>(const ctx::Context&)>& pass,
                   const ServeSettings& settings = {});

}  // namespace gatewaycmd

#endif  // VELNOR_CMD_GATEWAY_SERVE_H_
