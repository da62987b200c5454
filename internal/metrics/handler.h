// The metrics listener's side of the HTTP server: the scrape at GET
// /metrics, and the limits that keep the listener small. It is served by a
// Server of its own on a listener of its own (never the tunnel's), on one
// io context.
//
// Threads: the handler runs on the metrics connection's strand; the scrape
// (the library's collection, /proc reads and serialisation) runs there, so
// the exchange path never waits on it beyond the registry's brief locks.
#ifndef VELNOR_INTERNAL_METRICS_HANDLER_H_
#define VELNOR_INTERNAL_METRICS_HANDLER_H_

#include <chrono>

#include "internal/fairshare/fairshare.h"
#include "internal/httpserver/server.h"
#include "internal/metrics/metrics.h"

namespace metrics {

// The path of the scrape.
inline constexpr const char* kPath = "/metrics";

// The content type of the text format.
inline constexpr const char* kContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// GET or HEAD of kPath (a query is ignored): 200 and the scrape, with
// "Cache-Control: no-store". Anything else: 404 and "404 page not found".
// `registry` must outlive the handler.
httpserver::Handler Handler(const Registry& registry);

// Short limits: a scraper sends a small request and reads a small answer
// at once, and comes back within its scrape interval.
inline constexpr httpserver::Limits kLimits{
    .read_header = std::chrono::milliseconds(3000),
    .read = std::chrono::milliseconds(5000),
    .write = std::chrono::milliseconds(10000),
    .idle = std::chrono::milliseconds(15000),
    .max_header_bytes = 8192,
};

// A few connections from one address at a time: a Prometheus server keeps
// one, a second scraper or a curl by hand another.
inline constexpr fairshare::Bounds kBounds{.connections = 4, .exchanges = 1};

// The metrics listener's ledger: kBounds, and a connection beyond them
// closed without a line on standard error (a scraper is not a device).
std::shared_ptr<fairshare::Ledger> NewLedger();

}  // namespace metrics

#endif  // VELNOR_INTERNAL_METRICS_HANDLER_H_
