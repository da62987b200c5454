// What the service tells Prometheus about itself: the registry of its
// metrics, typed handles to them, and the scrape in the text format.
//
// Every metric is named here, with its labels and buckets, so that the
// scrape, the alerting rules (packaging/velnor-connect-gateway.rules.yml)
// and the documents can be checked against one place. The registry and
// the text serializer are Debian's prometheus-cpp; a few values that are
// only read at scrape time (hub connections, the process's own figures)
// are added to the library's families as the scrape is made.
//
// Cost: every label child is resolved once, in the constructor, so a call
// on the exchange path is an index into an array and an atomic add (a
// histogram takes its child's mutex for the few nanoseconds of an
// observation). Nothing here writes to standard error.
//
// Threads: every method is safe from any thread. Scrape reads the readings
// on the calling thread; the exchange path never waits on it longer than
// one observation.
#ifndef VELNOR_INTERNAL_METRICS_METRICS_H_
#define VELNOR_INTERNAL_METRICS_METRICS_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
}  // namespace prometheus

namespace metrics {

// The three exchange endpoints, label "endpoint": session, challenge,
// sample.
enum class Endpoint : uint8_t { kSession, kChallenge, kSample };
inline constexpr size_t kEndpoints = 3;

// The outcome of one synchronisation pass, label "result".
enum class Pass : uint8_t {
  kUnchanged,       // "unchanged": the hub's list accepted, the same as before
  kApplied,         // "applied": a changed list applied and admitted
  kRefused,         // "refused": the hub refused us or its list was invalid
  kHubUnavailable,  // "hub_unavailable": no answer from the hub in time
  kApplyFailed,     // "apply_failed": applying a changed list failed
};
inline constexpr size_t kPassResults = 5;

// Why the gateway answered a device itself, label "reason".
enum class Refusal : uint8_t {
  kBadRequest,      // "bad_request": 400
  kNotFound,        // "not_found": 404
  kForbidden,       // "forbidden": 403, the address not admitted
  kDeviceBound,     // "device_bound": a device over its connection or
                    // exchange bound (connection closed, or 503)
  kHubConnections,  // "hub_connections": every hub connection that
                    // exchanges may hold in use (503)
};
inline constexpr size_t kRefusals = 5;

// A part of the host setup put back, label "part".
enum class HostPart : uint8_t { kAddresses, kLink, kFirewall, kRoutes };
inline constexpr size_t kHostParts = 4;

// The hub connections as the transport counts them.
struct HubConnections {
  uint64_t open = 0;    // open now, idle or in use
  uint64_t idle = 0;    // of those, idle
  uint64_t opened = 0;  // opened since the start
};

// Histogram buckets, in seconds.
inline constexpr std::array<double, 11> kPassBuckets = {
    0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20};
inline constexpr std::array<double, 14> kExchangeBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
    0.25,  0.5,    1,     2.5,  5,     10,   15};

class Registry {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Time = std::chrono::system_clock::time_point;

  // Registers every metric, each label child at zero: the build info with
  // `version`, and the start time `start`.
  Registry(std::string_view version, Time start);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // -- Synchronisation (main task) ----------------------------------------
  // One pass that took `took`.
  void PassDone(Pass result, Duration took);
  // The hub's list accepted (changed or not) at `when`.
  void Accepted(Time when);
  // The size of the allowed-peer set now.
  void Admitted(size_t peers);
  // One Apply (of a pass or of a restore) that took `took`.
  void ApplyDone(Duration took);
  // A restore put `part` back.
  void Restored(HostPart part);

  // -- Exchanges (io threads) ---------------------------------------------
  // An exchange that ended with `status` (100-599) sent to the device;
  // other values count nowhere.
  void Exchange(Endpoint endpoint, unsigned status);
  // The hub's answer head came `to_head` after the exchange began.
  void AnswerHead(Endpoint endpoint, Duration to_head);
  // Body bytes passed on: from a device to the hub, and back.
  void Relayed(uint64_t to_hub, uint64_t to_device);
  void Refused(Refusal reason);

  // -- Readings taken at scrape time --------------------------------------
  // How to count the hub connections; call once, before the first scrape
  // (until then they read as zero). `read` runs on the scraping thread.
  void ReadHubConnections(std::function<HubConnections()> read);

  // The whole scrape in the Prometheus text format (version 0.0.4), the
  // process's own figures (process_*, from /proc/self) included.
  std::string Scrape() const;

 private:
  std::unique_ptr<prometheus::Registry> registry_;
  std::array<prometheus::Counter*, kPassResults> passes_{};
  prometheus::Histogram* pass_seconds_ = nullptr;
  prometheus::Histogram* apply_seconds_ = nullptr;
  prometheus::Gauge* accepted_ = nullptr;
  prometheus::Gauge* admitted_ = nullptr;
  std::array<prometheus::Counter*, kHostParts> restores_{};
  // [endpoint][status class 1xx..5xx]
  std::array<std::array<prometheus::Counter*, 5>, kEndpoints> exchanges_{};
  std::array<prometheus::Histogram*, kEndpoints> head_seconds_{};
  prometheus::Counter* to_hub_ = nullptr;
  prometheus::Counter* to_device_ = nullptr;
  std::array<prometheus::Counter*, kRefusals> refusals_{};
  std::function<HubConnections()> hub_;  // set once, before serving
};

// The process's own figures as client libraries' process collectors name
// them, read from /proc/self (and /proc/stat for the boot time); a figure
// that cannot be read is left out. Exposed for tests.
struct ProcessFigures {
  double cpu_seconds = -1;       // process_cpu_seconds_total
  double resident_bytes = -1;    // process_resident_memory_bytes
  double virtual_bytes = -1;     // process_virtual_memory_bytes
  double open_fds = -1;          // process_open_fds
  double max_fds = -1;           // process_max_fds
  double start_time_seconds = -1;  // process_start_time_seconds
};
ProcessFigures ReadProcess();

}  // namespace metrics

#endif  // VELNOR_INTERNAL_METRICS_METRICS_H_
