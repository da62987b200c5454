// libFuzzer target for the configured hub URL as New checks it.
//
// Properties checked: New and ParseHub agree; an accepted URL's text form
// is "http://" with the host, has no user information, path, query or
// fragment, and is itself accepted with the same parts; New refuses every
// URL with the one configuration error, and an empty key always.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/check.h"
#include "internal/connectgateway/gateway.h"
#include "internal/connectgateway/hub_url.h"

namespace {

bool SameParts(const connectgateway::HubURL& a,
               const connectgateway::HubURL& b) {
  return a.text == b.text && a.host == b.host &&
         a.endpoint.address == b.endpoint.address &&
         a.endpoint.port == b.endpoint.port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view hub(reinterpret_cast<const char*>(data), size);
  static boost::asio::io_context io;

  auto url = connectgateway::ParseHub(hub);
  // New builds nothing that connects; it must agree with ParseHub.
  auto g = connectgateway::New(hub, "k", nullptr, io.get_executor());
  FUZZ_CHECK(url.has_value() == g.has_value());
  FUZZ_CHECK(
      !connectgateway::New(hub, "", nullptr, io.get_executor()).has_value());
  if (!url) {
    FUZZ_CHECK(url.error().text() == "CONNECT_GATEWAY_CONFIG_INVALID");
    FUZZ_CHECK(g.error().text() == "CONNECT_GATEWAY_CONFIG_INVALID");
    return 0;
  }

  std::string_view text = url->text;
  FUZZ_CHECK(text.starts_with("http://"));
  std::string_view authority = text.substr(7);
  FUZZ_CHECK(authority == url->host ||
             authority.find('%') != std::string_view::npos);
  FUZZ_CHECK(authority.find_first_of("/?#@") == std::string_view::npos);
  FUZZ_CHECK(url->endpoint.address.is_v4() || url->endpoint.address.is_v6());

  // The stored text form is itself an accepted hub URL with the same parts.
  auto again = connectgateway::ParseHub(url->text);
  FUZZ_CHECK(again.has_value() && SameParts(*url, *again));
  return 0;
}
