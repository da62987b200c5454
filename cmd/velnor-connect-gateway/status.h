// The service's one-line state for the service manager (`systemctl status`
// shows it as "Status:"): whether it is starting, serving or stopping, how
// many peers are admitted, when a peer list was last accepted, and whether
// the last synchronisation pass succeeded. A failed pass is only named as
// such: its error text stays inside the service, as on standard error.
#ifndef VELNOR_CMD_GATEWAY_STATUS_H_
#define VELNOR_CMD_GATEWAY_STATUS_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace gatewaycmd {

// What the status line is made of. Owned and changed by the main task only.
struct ServiceStatus {
  enum class Phase { kStarting, kServing, kStopping };
  Phase phase = Phase::kStarting;
  // The size of the allowed-peer set after the last pass.
  size_t admitted = 0;
  // When a pass last accepted the hub's list (changed or not); none until
  // the first pass succeeds after the start.
  std::optional<std::chrono::system_clock::time_point> accepted;
  // The outcome of the last pass; none before the first one.
  std::optional<bool> last_pass_ok;

  // Records the outcome of one pass that ended at `now`.
  void PassDone(bool ok, size_t admitted_now,
                std::chrono::system_clock::time_point now);
};

// The notice for the service manager, "STATUS=" and the line, e.g.
// "STATUS=serving; 2 peers admitted; peer list accepted 2026-12-16 12:44:01
// UTC; last pass succeeded". Times are local, with the zone's abbreviation.
std::string StatusNotice(const ServiceStatus& status);

}  // namespace gatewaycmd

#endif  // VELNOR_CMD_GATEWAY_STATUS_H_
