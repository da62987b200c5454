// Stages 2 to 8 of the run: the Gateway, the interface wait, the stop
// context, host setup, the restored peers, and serving.
#ifndef VELNOR_CMD_GATEWAY_STARTUP_H_
#define VELNOR_CMD_GATEWAY_STARTUP_H_

#include <string>

#include "cmd/velnor-connect-gateway/config.h"
#include "cmd/velnor-connect-gateway/serve.h"
#include "internal/errors/error.h"
#include "internal/exec/exec.h"

namespace gatewaycmd {

struct StartupSettings {
  exec::Programs programs;  // the shipped binary uses the defaults
  ServeSettings serve;
};

// Runs the service from a loaded configuration until it stops or fails.
// `config` must outlive the call; the apply operation reads PrivateKey from
// it on every call.
Result<void> startService(const Config& config, const std::string& state_dir,
                          const StartupSettings& settings = {});

}  // namespace gatewaycmd

#endif  // VELNOR_CMD_GATEWAY_STARTUP_H_
