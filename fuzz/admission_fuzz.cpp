// libFuzzer target for exchange admission on the method and request target.
// The input is the target, or the method, a NUL byte and the target.
//
// Properties checked: the verdict is one of the three replies; anything but
// "POST" and any target holding "?" is a bad request; an admitted target
// ends in one of the three endpoints; and for an origin-form target the
// verdict matches a model built on Boost.URL's percent decoding and
// encoding (canonical: the path equals its decoded form re-encoded with
// upper-case escapes, only letters, digits and -_.~$&+,/:;=@ left plain).
#include <array>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/connectgateway/gateway.h"

namespace {

namespace urls = boost::urls;
using connectgateway::detail::Verdict;

constexpr std::array<std::string_view, 3> kEndpoints = {
    "/exchange/session", "/exchange/challenge", "/exchange/sample"};

constexpr urls::grammar::lut_chars kPlain =
    urls::grammar::alnum_chars + urls::grammar::lut_chars("-_.~$&+,/:;=@");

// The verdict for an origin-form target without a query, by the model.
Verdict Model(std::string_view path) {
  auto escaped = urls::make_pct_string_view(path);
  if (!escaped) return Verdict::kBadRequest;  // a malformed escape
  std::string decoded = escaped->decode();
  urls::encoding_opts opts;
  opts.lower_case = false;
  if (urls::encode(decoded, kPlain, opts) != path) return Verdict::kBadRequest;
  for (std::string_view e : kEndpoints) {
    if (decoded == e) return Verdict::kAdmit;
  }
  return Verdict::kNotFound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view method = "POST", target = in;
  if (size_t nul = in.find('\0'); nul != std::string_view::npos) {
    method = in.substr(0, nul);
    target = in.substr(nul + 1);
  }

  Verdict v = connectgateway::detail::CheckRequest(method, target);
  FUZZ_CHECK(v == Verdict::kAdmit || v == Verdict::kBadRequest ||
             v == Verdict::kNotFound);
  if (method != "POST" || target.find('?') != std::string_view::npos) {
    FUZZ_CHECK(v == Verdict::kBadRequest);
    return 0;
  }
  if (v == Verdict::kAdmit) {
    bool endpoint = false;
    for (std::string_view e : kEndpoints) endpoint |= target.ends_with(e);
    FUZZ_CHECK(endpoint);
  }
  if (target.starts_with('/')) FUZZ_CHECK(v == Model(target));
  return 0;
}
