// The configuration record: filled once at startup from the configuration
// file and never changed afterwards.
#ifndef VELNOR_CMD_GATEWAY_CONFIG_H_
#define VELNOR_CMD_GATEWAY_CONFIG_H_

#include <span>
#include <string>

#include "internal/jsonmap/jsonmap.h"

namespace gatewaycmd {

struct Config {
  std::string Hub;         // hub: base URL of the hub service
  std::string GatewayKey;  // gateway_key: the secret the hub knows us by
  std::string PrivateKey;  // private_key: the tunnel's key, base64 of 32 bytes
  std::string Metrics;     // metrics: "ADDRESS:PORT" of the metrics listener,
                           // empty for none (monitoring.h)
};

}  // namespace gatewaycmd

template <>
struct jsonmap::RecordFields<gatewaycmd::Config> {
  static std::span<const Field<gatewaycmd::Config>> Get() {
    static constexpr Field<gatewaycmd::Config> kFields[] = {
        {"hub", &gatewaycmd::Config::Hub},
        {"gateway_key", &gatewaycmd::Config::GatewayKey},
        {"private_key", &gatewaycmd::Config::PrivateKey},
        {"metrics", &gatewaycmd::Config::Metrics},
    };
    return kFields;
  }
};

#endif  // VELNOR_CMD_GATEWAY_CONFIG_H_
