// Test support: well-formed tunnel keys and devices for peer lists.
#ifndef VELNOR_INTERNAL_TESTING_DEVICES_H_
#define VELNOR_INTERNAL_TESTING_DEVICES_H_

#include <string>

#include "internal/connectprotocol/protocol.h"
#include "internal/netaddr/netaddr.h"

namespace testing_support {

// Padded standard base64 texts of four different 32-byte values.
inline constexpr const char* kKeys[] = {
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
    "KCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFCQ0RFRkc=",
    "UFFSU1RVVldYWVpbXF1eX2BhYmNkZWZnaGlqa2xtbm8=",
    "eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpc=",
};

// A device with the given id, tunnel key and address; its exchange is the
// gateway address of the address's pool (empty when in none).
inline connectprotocol::Device MakeDevice(std::string id, std::string key,
                                          std::string address) {
  connectprotocol::Device d;
  d.ID = std::move(id);
  d.AWGPublicKey = std::move(key);
  if (auto a = netaddr::ParseAddr(address)) {
    if (const auto* pool = connectprotocol::PoolOf(*a)) {
      d.Exchange = pool->gateway_text;
    }
  }
  d.Address = std::move(address);
  return d;
}

}  // namespace testing_support

#endif  // VELNOR_INTERNAL_TESTING_DEVICES_H_
