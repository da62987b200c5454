// libFuzzer target for the lenient reading of trusted state files: the
// input becomes a trusted file (mode 0600, ours, one link) that is read as
// the configuration record (statefile::Read) and as peers.json (LastPeers).
//
// Properties checked against Boost.JSON's own parse of the same bytes
// (invalid UTF-8 allowed, as the reader stores it as U+FFFD):
//  - a read succeeds only for one well-formed value of the right shape
//    (configuration: object or null; peers: array of objects and nulls, or
//    null), and a list gets exactly one device per array element;
//  - a failed read leaves the record exactly as it was, and null does too;
//  - a list read back writes as text that reads back to the same list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/velnor-connect-gateway/config.h"
#include "fuzz/check.h"
#include "internal/connectgateway/runtime.h"
#include "internal/connectprotocol/protocol_json.h"
#include "internal/statefile/state.h"

namespace {

namespace json = boost::json;

// A private directory for the one file, made once per process and removed
// with its file when the process exits normally.
const std::string& Dir() {
  static const std::string dir = [] {
    char templ[] = "/tmp/statefile_fuzz.XXXXXX";
    FUZZ_CHECK(::mkdtemp(templ) != nullptr);
    return std::string(templ);
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      ::unlink(statefile::JoinPath(Dir(), "peers.json").c_str());
      ::rmdir(Dir().c_str());
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

void WriteFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0 && ::fchmod(fd, 0600) == 0);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    FUZZ_CHECK(n > 0);
    text.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

bool SameConfig(const gatewaycmd::Config& a, const gatewaycmd::Config& b) {
  return a.Hub == b.Hub && a.GatewayKey == b.GatewayKey &&
         a.PrivateKey == b.PrivateKey;
}

// Boost.JSON's reading of `text` as one whole value, or nothing.
std::optional<json::value> Model(std::string_view text,
                                 json::monotonic_resource& mr) {
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 10000;
  json::parser parser(&mr, opts);
  json::error_code ec;
  parser.write(text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  return parser.release();
}

// Our reader takes a \u escape of a lone UTF-16 surrogate as U+FFFD, where
// Boost.JSON refuses it. Every surrogate escape rewritten to \ufffd keeps
// the shape of the text (a paired one, an escaped backslash before "u" and
// a stray one outside a string alike), so the model reads that instead.
std::string WithoutSurrogateEscapes(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i + 6 <= out.size(); ++i) {
    char d = out[i + 2];
    char h = static_cast<char>(out[i + 3] | 0x20);
    if (out[i] == '\\' && out[i + 1] == 'u' && (d == 'd' || d == 'D') &&
        (h == '8' || h == '9' || (h >= 'a' && h <= 'f'))) {
      out.replace(i + 2, 4, "fffd");
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = statefile::JoinPath(Dir(), "peers.json");
  WriteFile(path, text);

  json::monotonic_resource mr;
  std::optional<json::value> doc = Model(text, mr);
  if (!doc) doc = Model(WithoutSurrogateEscapes(text), mr);

  const gatewaycmd::Config before{"hub?", "key?", "private?"};
  gatewaycmd::Config cfg = before;
  auto read = statefile::Read(path, cfg);
  if (read) {
    FUZZ_CHECK(doc && (doc->is_object() || doc->is_null()));
    if (doc->is_null()) FUZZ_CHECK(SameConfig(cfg, before));
  } else {
    FUZZ_CHECK(SameConfig(cfg, before));
  }

  auto peers = connectgateway::LastPeers(Dir());
  if (!peers) return 0;
  FUZZ_CHECK(doc && (doc->is_array() || doc->is_null()) && !peers->absent);
  if (doc->is_null()) {
    FUZZ_CHECK(peers->devices.empty());
  } else {
    FUZZ_CHECK(peers->devices.size() == doc->as_array().size());
    for (const json::value& e : doc->as_array()) {
      FUZZ_CHECK(e.is_object() || e.is_null());
    }
  }

  const std::string encoded = connectprotocol::Encode(*peers);
  connectprotocol::PeerList back;
  FUZZ_CHECK(connectprotocol::DecodeLenient(encoded, back).has_value());
  FUZZ_CHECK(back == *peers && connectprotocol::Encode(back) == encoded);
  return 0;
}
