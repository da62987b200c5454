// Running a program under a context.
//
// A program is started by absolute path with separate arguments: no shell, no
// search path; it inherits our environment and working directory, and no
// descriptor of ours but its standard streams. Standard input is the null
// device or a text fed whole; standard output is the null device or captured
// whole; standard error is always discarded. It is not started once the
// context has ended, killed with SIGKILL the moment the context ends, always
// reaped, and succeeds only on exit status 0.
//
// Safe to call from any thread while other threads run; each call blocks its
// own thread until the program is gone.
#ifndef VELNOR_INTERNAL_EXEC_EXEC_H_
#define VELNOR_INTERNAL_EXEC_EXEC_H_

#include <optional>
#include <string>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/error.h"

namespace exec {

// The programs the service runs. The shipped binary only ever uses the
// defaults; tests construct other values to point at stand-ins.
struct Programs {
  std::string ip = "/usr/sbin/ip";
  std::string nft = "/usr/sbin/nft";
  std::string awg = "/usr/lib/velnor-connect/awg";
};

struct Command {
  std::string path;
  std::vector<std::string> args;  // without argv[0], which is `path`
  std::optional<std::string> input;  // fed on standard input, then closed
  bool capture_output = false;       // standard output returned whole
};

// Runs `cmd` to its end. On success returns the captured standard output
// (empty unless capture_output). Any failure (not started, context ended,
// killed, non-zero status) is an error; callers replace it by their own code.
Result<std::string> Run(const ctx::Context& ctx, const Command& cmd);

}  // namespace exec

#endif  // VELNOR_INTERNAL_EXEC_EXEC_H_
