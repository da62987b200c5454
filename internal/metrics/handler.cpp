/*
 * Answers a request in one pass: IsScrape picks the branch, the body is built in full, and only
 * then do the head and the body go out. Handler wraps Serve for the HTTP server, and NewLedger
 * supplies the connection bounds that go with it.
 */
#include "internal/metrics/handler.h"

#include <boost/beast/http/field.hpp>
#include <string>
#include <string_view>

namespace metrics {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

bool IsScrape(const httpserver::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  std::string_view target = r.target;
  // Without a '?' find gives npos and substr keeps the whole target. The comparison is exact, so
  // "/metrics?a=b" matches and "/metrics/" does not.
  return target.substr(0, target.find('?')) == kPath;
}

asio::awaitable<void> Serve(const Registry& registry,
                            httpserver::ResponseWriter& w,
                            httpserver::Request& r) {
  unsigned status = 200;
  std::string body;
  if (IsScrape(r)) {
    body = registry.Scrape();
    w.Header().set(http::field::content_type, kContentType);
    w.Header().set(http::field::cache_control, "no-store");
  } else {
    status = 404;
    body = "404 page not found\n";
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  }
  w.Header().set(http::field::content_length, std::to_string(body.size()));
  auto started = co_await w.WriteHeader(status);
  // The body follows only a head that went out; its own result is dropped, as nothing comes after
  // it.
  if (started) (void)co_await w.Write(asio::buffer(body));
}

}  // namespace

std::shared_ptr<fairshare::Ledger> NewLedger() {
  return std::make_shared<fairshare::Ledger>(kBounds,
                                             [](const std::string&) {});
}

httpserver::Handler Handler(const Registry& registry) {
  return [&registry](httpserver::ResponseWriter& w, httpserver::Request& r) {
    return Serve(registry, w, r);
  };
}

}  // namespace metrics
