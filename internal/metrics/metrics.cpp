/*
 * Keeps the service's counters, gauges and histograms and turns them into Prometheus text. The
 * Registry constructor creates the label children and stores pointers to them, in arrays indexed
 * by the enums where a metric has several; the recording methods then only convert units and
 * update through those pointers. Scrape collects the library's families, appends the hub
 * connection counts and the figures ReadProcess takes from the system, and serialises the lot.
 * ReadHubConnections has to come before scraping starts, since hub_ is read without a lock.
 */
#include "internal/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <cstring>
#include <fstream>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sstream>
#include <vector>

namespace metrics {
namespace {

// Indexed by the value of Endpoint; the next three tables are indexed in the same way by Pass,
// Refusal and HostPart. An enumerator moved without the same change here would count under
// another's label, and a name too few would leave a null pointer in the table.
constexpr std::array<const char*, kEndpoints> kEndpointNames = {
    "session", "challenge", "sample"};
constexpr std::array<const char*, kPassResults> kPassNames = {
    "unchanged", "applied", "refused", "hub_unavailable", "apply_failed"};
constexpr std::array<const char*, kRefusals> kRefusalNames = {
    "bad_request", "not_found", "forbidden", "device_bound",
    "hub_connections"};
constexpr std::array<const char*, kHostParts> kPartNames = {
    "addresses", "link", "firewall", "routes"};
// The index is status / 100 - 1, which Exchange relies on, so "1xx" has to stay first.
constexpr std::array<const char*, 5> kClassNames = {"1xx", "2xx", "3xx",
                                                    "4xx", "5xx"};

double Seconds(Registry::Duration d) {
  // The double keeps the fraction of a second: 30 ms becomes 0.03.
  return std::chrono::duration<double>(d).count();
}

double UnixSeconds(Registry::Time t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

template <size_t N>
prometheus::Histogram::BucketBoundaries Buckets(
    const std::array<double, N>& b) {
  // Copies the bounds into the library's vector. They have to ascend, as its histogram requires.
  return {b.begin(), b.end()};
}

prometheus::MetricFamily Single(std::string name, std::string help,
                                prometheus::MetricType type, double value) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  // The serialiser reads the member that matches the family's type, so a value put in the other
  // one would show as 0.
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

// The whole content of a small file under /proc, or empty.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A decimal count as /proc writes it; nullopt for anything else.
std::optional<double> Count(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first byte that is no digit, so "12 kB" ends early and is turned down.
  // So are an empty text, a leading space or sign, and a number beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return static_cast<double>(v);
}

}  // namespace

// The references that Add returns stay good while registry_ lives, because no child is ever
// removed here. The raw pointers kept from them own nothing.
Registry::Registry(std::string_view version, Time start)
    : registry_(std::make_unique<prometheus::Registry>()) {
  auto& r = *registry_;
  // The version travels as a label because a sample's value can only be a number. This gauge and
  // the start time are set once, so no pointer to them is kept.
  prometheus::BuildGauge()
      .Name("velnor_gateway_build_info")
      .Help("The build of velnor-connect-gateway that runs; always 1.")
      .Register(r)
      .Add({{"version", std::string(version)}})
      .Set(1);
  prometheus::BuildGauge()
      .Name("velnor_gateway_start_time_seconds")
      .Help("When the service started, in seconds since the Unix epoch.")
      .Register(r)
      .Add({})
      .Set(UnixSeconds(start));

  auto& passes =
      prometheus::BuildCounter()
          .Name("velnor_gateway_passes_total")
          .Help("Synchronisation passes with the hub, by their result.")
          .Register(r);
  for (size_t i = 0; i < kPassResults; ++i) {
    passes_[i] = &passes.Add({{"result", kPassNames[i]}});
  }
  pass_seconds_ = &prometheus::BuildHistogram()
                       .Name("velnor_gateway_pass_duration_seconds")
                       .Help("Time each synchronisation pass took.")
                       .Register(r)
                       .Add({}, Buckets(kPassBuckets));
  apply_seconds_ =
      &prometheus::BuildHistogram()
           .Name("velnor_gateway_apply_duration_seconds")
           .Help("Time each Apply of a peer list took (tunnel peers, routes, "
                 "peers.json), in a pass or a restore.")
           .Register(r)
           .Add({}, Buckets(kPassBuckets));
  accepted_ = &prometheus::BuildGauge()
                   .Name("velnor_gateway_peer_list_accepted_timestamp_seconds")
                   .Help("When a pass last accepted the hub's peer list "
                         "(changed or not), in seconds since the Unix "
                         "epoch; 0 before the first since the start.")
                   .Register(r)
                   .Add({});
  admitted_ = &prometheus::BuildGauge()
                   .Name("velnor_gateway_admitted_peers")
                   .Help("Devices whose exchanges are admitted now.")
                   .Register(r)
                   .Add({});
  auto& restores = prometheus::BuildCounter()
                       .Name("velnor_gateway_host_restores_total")
                       .Help("Parts of the host setup found undone and put "
                             "back.")
                       .Register(r);
  for (size_t i = 0; i < kHostParts; ++i) {
    restores_[i] = &restores.Add({{"part", kPartNames[i]}});
  }

  auto& exchanges =
      prometheus::BuildCounter()
          .Name("velnor_gateway_exchanges_total")
          .Help("Exchanges of admitted devices, by endpoint and the class of "
                "the status the device got.")
          .Register(r);
  auto& heads = prometheus::BuildHistogram()
                    .Name("velnor_gateway_exchange_head_duration_seconds")
                    .Help("Time from the start of forwarding an exchange to "
                          "the hub's answer head.")
                    .Register(r);
  // Three endpoints by five classes make 15 counters, and each endpoint gets one histogram beside
  // them.
  for (size_t e = 0; e < kEndpoints; ++e) {
    for (size_t c = 0; c < kClassNames.size(); ++c) {
      exchanges_[e][c] = &exchanges.Add(
          {{"endpoint", kEndpointNames[e]}, {"code", kClassNames[c]}});
    }
    head_seconds_[e] =
        &heads.Add({{"endpoint", kEndpointNames[e]}}, Buckets(kExchangeBuckets));
  }
  auto& bytes = prometheus::BuildCounter()
                    .Name("velnor_gateway_relayed_bytes_total")
                    .Help("Exchange body bytes passed on, by direction.")
                    .Register(r);
  to_hub_ = &bytes.Add({{"direction", "to_hub"}});
  to_device_ = &bytes.Add({{"direction", "to_device"}});
  auto& refusals =
      prometheus::BuildCounter()
          .Name("velnor_gateway_refusals_total")
          .Help("Requests and connections of devices that the gateway "
                "refused itself, by reason.")
          .Register(r);
  for (size_t i = 0; i < kRefusals; ++i) {
    refusals_[i] = &refusals.Add({{"reason", kRefusalNames[i]}});
  }
}

// Defined here because the header only declares prometheus::Registry, and unique_ptr needs the
// complete type to delete it.
Registry::~Registry() = default;

void Registry::PassDone(Pass result, Duration took) {
  passes_[static_cast<size_t>(result)]->Increment();
  // The count and the duration are two separate updates, so a scrape running between them can show
  // the pass in one and not yet in the other.
  pass_seconds_->Observe(Seconds(took));
}

void Registry::Accepted(Time when) { accepted_->Set(UnixSeconds(when)); }

void Registry::Admitted(size_t peers) {
  admitted_->Set(static_cast<double>(peers));
}

void Registry::ApplyDone(Duration took) {
  apply_seconds_->Observe(Seconds(took));
}

void Registry::Restored(HostPart part) {
  restores_[static_cast<size_t>(part)]->Increment();
}

void Registry::Exchange(Endpoint endpoint, unsigned status) {
  // Keeps the index below inside the array: 600 would give 5, one past the end, and 99 would wrap
  // round in unsigned arithmetic.
  if (status < 100 || status > 599) return;
  // For 404 the second index is 404 / 100 - 1 = 3, the "4xx" child.
  exchanges_[static_cast<size_t>(endpoint)][status / 100 - 1]->Increment();
}

void Registry::AnswerHead(Endpoint endpoint, Duration to_head) {
  head_seconds_[static_cast<size_t>(endpoint)]->Observe(Seconds(to_head));
}

void Registry::Relayed(uint64_t to_hub, uint64_t to_device) {
  // A direction that moved nothing is skipped, which spares a shared counter an update that would
  // not change it.
  if (to_hub != 0) to_hub_->Increment(static_cast<double>(to_hub));
  if (to_device != 0) to_device_->Increment(static_cast<double>(to_device));
}

void Registry::Refused(Refusal reason) {
  refusals_[static_cast<size_t>(reason)]->Increment();
}

void Registry::ReadHubConnections(std::function<HubConnections()> read) {
  hub_ = std::move(read);
}

std::string Registry::Scrape() const {
  using prometheus::MetricType;
  // Collect returns the current values as plain structures, so families can be appended here
  // without registering anything.
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  // Called once, so that the three samples below come from the same reading. Calling an empty
  // std::function would throw, hence the zeros when none was set.
  const HubConnections hub = hub_ ? hub_() : HubConnections{};
  families.push_back(Single("velnor_gateway_hub_connections_open",
                            "Connections to the hub open now, idle or in use.",
                            MetricType::Gauge, static_cast<double>(hub.open)));
  families.push_back(Single("velnor_gateway_hub_connections_idle",
                            "Connections to the hub open and idle now.",
                            MetricType::Gauge, static_cast<double>(hub.idle)));
  families.push_back(Single("velnor_gateway_hub_connections_opened_total",
                            "Connections to the hub opened since the start.",
                            MetricType::Counter,
                            static_cast<double>(hub.opened)));

  const ProcessFigures p = ReadProcess();
  struct Figure {
    double value;
    const char* name;
    const char* help;
    MetricType type;
  };
  for (const Figure& f : {
           Figure{p.cpu_seconds, "process_cpu_seconds_total",
                  "Total user and system CPU time spent in seconds.",
                  MetricType::Counter},
           Figure{p.resident_bytes, "process_resident_memory_bytes",
                  "Resident memory size in bytes.", MetricType::Gauge},
           Figure{p.virtual_bytes, "process_virtual_memory_bytes",
                  "Virtual memory size in bytes.", MetricType::Gauge},
           Figure{p.open_fds, "process_open_fds",
                  "Number of open file descriptors.", MetricType::Gauge},
           Figure{p.max_fds, "process_max_fds",
                  "Maximum number of open file descriptors.",
                  MetricType::Gauge},
           Figure{p.start_time_seconds, "process_start_time_seconds",
                  "Start time of the process since unix epoch in seconds.",
                  MetricType::Gauge},
       }) {
    // A negative value marks a figure that was not read or has no bound. Its sample is left out,
    // so that -1 never appears as a measurement.
    if (f.value >= 0) families.push_back(Single(f.name, f.help, f.type, f.value));
  }
  return prometheus::TextSerializer().Serialize(families);
}

// Each figure starts at -1 and is replaced only when its own source could be read, so one failure
// leaves the others usable.
ProcessFigures ReadProcess() {
  ProcessFigures out;
  // The kernel gives CPU and start times in clock ticks and resident memory in pages. sysconf
  // returns -1 on failure, which the check of ticks below catches before it is used as a divisor.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

  // /proc/self/stat: the name in parentheses may hold spaces and
  // parentheses itself; the fields that follow its last ")" are plain.
  const std::string stat = ReadFile("/proc/self/stat");
  // Searching from the back matters for a name such as "a) b": in "7 (a) b) S 1" the fields must
  // start at S.
  const size_t close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    // Field 3 (state) is f[0]; utime 14, stime 15, starttime 22, vsize 23,
    // rss 24.
    if (f.size() > 21) {
      // An index here is the field number minus 3, so rss, field 24, is f[21] and the list needs
      // at least 22 entries.
      auto utime = Count(f[11]), stime = Count(f[12]), started = Count(f[19]),
           vsize = Count(f[20]), rss = Count(f[21]);
      // At 100 ticks a second, a utime of 250 and a stime of 50 make 3 seconds. If either is
      // missing the sum would be too low, so the figure stays unset.
      if (utime && stime) out.cpu_seconds = (*utime + *stime) / ticks;
      if (vsize) out.virtual_bytes = *vsize;
      if (rss) out.resident_bytes = *rss * page;
      // The boot time from /proc/stat's "btime" line.
      std::istringstream lines(ReadFile("/proc/stat"));
      // The loop does not run at all without a start time, since the sum needs both parts.
      for (std::string line; started && std::getline(lines, line);) {
        if (line.starts_with("btime ")) {
          if (auto boot = Count(std::string_view(line).substr(6))) {
            // The start time counts from boot: with btime 1700000000 and 5000 ticks at 100 a
            // second the process started at 1700000050.
            out.start_time_seconds = *boot + *started / ticks;
          }
          break;
        }
      }
    }
  }

  if (DIR* d = ::opendir("/proc/self/fd")) {
    double n = 0;
    while (const dirent* e = ::readdir(d)) {
      // Every other entry of this directory is named after one open descriptor.
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        ++n;
      }
    }
    ::closedir(d);
    out.open_fds = n;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // The soft limit is the one the kernel enforces. No limit becomes -1, which Scrape then omits.
    out.max_fds = limit.rlim_cur == RLIM_INFINITY
                      ? -1
                      : static_cast<double>(limit.rlim_cur);
  }
  return out;
}

}  // namespace metrics
