// Readiness reporting to the service manager. When NOTIFY_SOCKET is set, a
// state text ("READY=1", "STOPPING=1") is sent to it as one datagram; when it
// is not set, nothing happens at all. Failures are ignored: the service
// manager's view never changes what the service does, and a send never
// waits for a service manager that reads nothing.
#ifndef VELNOR_CMD_GATEWAY_NOTIFY_H_
#define VELNOR_CMD_GATEWAY_NOTIFY_H_

#include <string_view>

namespace gatewaycmd {

void notifyServiceManager(std::string_view state);

}  // namespace gatewaycmd

#endif  // VELNOR_CMD_GATEWAY_NOTIFY_H_
