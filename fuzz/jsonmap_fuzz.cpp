// libFuzzer target for the JSON mapping: any input must decode or fail
// cleanly in both modes, and a list that decodes must come back unchanged
// from its own JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/connectprotocol/protocol_json.h"

namespace {

using connectprotocol::DecodeHubAnswer;
using connectprotocol::DecodeLenient;
using connectprotocol::Encode;
using connectprotocol::PeerList;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto strict = DecodeHubAnswer(text);
  if (strict) {
    std::string encoded = Encode(*strict);
    PeerList back;
    auto r = DecodeLenient(encoded, back);
    if (!r) std::abort();
    // Reading null gives the empty list; everything else round-trips.
    if (back.devices != strict->devices) std::abort();
    if (Encode(back) != encoded && !strict->absent) std::abort();
  }

  PeerList lenient;
  (void)DecodeLenient(text, lenient);
  return 0;
}
