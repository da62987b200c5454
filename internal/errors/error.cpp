#include "internal/errors/error.h"

#include <cerrno>
#include <cstring>

Error Error::System(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be `buf`.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return Error(msg, err);
}

Error Error::LastSystem() { return System(errno); }

std::unexpected<Error> FailLastErrno() {
  return std::unexpected<Error>(Error::LastSystem());
}
