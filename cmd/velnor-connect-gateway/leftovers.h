// What a crash leaves in the state directory: the temporary files of Apply
// (".peers-" and digits, which hold a copy of the tunnel private key) and
// of the atomic state write (".velnor-write-" and digits). Both are removed
// on every way out of the operation that made them, except when the
// process itself is killed; the next start removes them.
#ifndef VELNOR_CMD_GATEWAY_LEFTOVERS_H_
#define VELNOR_CMD_GATEWAY_LEFTOVERS_H_

#include <string>
#include <string_view>

namespace gatewaycmd {

// True for ".peers-" or ".velnor-write-" followed by one or more decimal
// digits and nothing else. Pure.
bool IsLeftoverName(std::string_view name);

// Removes from `dir` every entry whose name IsLeftoverName and which is,
// examined without following a link, a regular file owned by the effective
// user. Does nothing unless `dir` passes the state directory's trust check
// (ours, not a link, writable by nobody else), checked again on the opened
// directory. Best effort: failures are ignored, a later start tries again.
// Main thread, at startup, before anything writes into `dir`.
void removeLeftovers(const std::string& dir);

}  // namespace gatewaycmd

#endif  // VELNOR_CMD_GATEWAY_LEFTOVERS_H_
