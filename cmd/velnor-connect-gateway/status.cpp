/*
 * Records each pass's outcome in the status and renders the status as one line of text; rendering
 * changes nothing, so a caller sends a new notice after a change.
 */
#include "cmd/velnor-connect-gateway/status.h"

#include <ctime>

namespace gatewaycmd {
namespace {

std::string LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

}  // namespace

void ServiceStatus::PassDone(bool ok, size_t admitted_now,
                             std::chrono::system_clock::time_point now) {
  last_pass_ok = ok;
  admitted = admitted_now;
  // A failed pass keeps the earlier time, so the line can show an old acceptance next to "last
  // pass failed".
  if (ok) accepted = now;
}

std::string StatusNotice(const ServiceStatus& status) {
  switch (status.phase) {
    case ServiceStatus::Phase::kStarting:
      return "STATUS=starting";
    case ServiceStatus::Phase::kStopping:
      return "STATUS=stopping";
    case ServiceStatus::Phase::kServing:
      break;
  }
  std::string text = "STATUS=serving; " + std::to_string(status.admitted) +
                     (status.admitted == 1 ? " peer" : " peers") + " admitted";
  if (status.accepted) {
    text += "; peer list accepted " + LocalTime(*status.accepted);
  } else {
    text += "; no peer list accepted yet";
  }
  // Presence is tested first: a stored false means a failed pass, while an empty optional adds no
  // text.
  if (status.last_pass_ok) {
    text += *status.last_pass_ok ? "; last pass succeeded" : "; last pass failed";
  }
  return text;
}

}  // namespace gatewaycmd
