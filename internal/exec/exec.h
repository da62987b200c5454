// Running a program under a context.
//
// A program is started by absolute path with separate arguments: no shell, no
// search path; it inherits our environment and working directory, and no
// descriptor of ours but its standard streams (every descriptor from 3 up is
// closed in the child, so sockets other threads open without close-on-exec
// cannot leak either). It starts with an empty signal mask and the default
// action for every signal. Standard input is the null device or a text fed
// whole; standard output is the null device or captured whole; standard error
// is always the null device. It is not started once the context has ended,
// killed with SIGKILL the moment the context ends, always reaped, and
// succeeds only on exit status 0.
//
// Safe to call from any thread while other threads run; each call blocks its
// own thread until the program is gone. The child is started with
// posix_spawn (a vfork-style clone), so the cost does not grow with the size
// of our address space. While input is fed, SIGPIPE is blocked in the calling
// thread only, and a SIGPIPE raised by our own write is consumed; the rest of
// the process is unaffected. The process must not reap children it did not
// start itself (no SIGCHLD set to SIG_IGN, no waitpid(-1)).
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
  std::vector<std::string> args;     // without argv[0], which is `path`
  std::optional<std::string> input;  // fed on standard input, then closed
  bool capture_output = false;       // standard output returned whole
};

// Runs `cmd` to its end. On success returns the captured standard output
// (empty unless capture_output). Any failure is an error: the context's own
// error when it had ended before the start or ended while the program ran;
// the system error when the program could not be started; "exit status N",
// "killed by signal N", or "exit status lost" (the child was reaped by
// someone else) otherwise. Callers replace it by their own code.
//
// Input the program does not read (it exits or closes its standard input
// early) is not an error by itself; the exit status decides. Output is
// collected until end of file, so a successful program whose own children
// keep its standard output open is waited for until they close it or the
// context ends.
Result<std::string> Run(const ctx::Context& ctx, const Command& cmd);

// Runs `path args...` with nothing on standard input and nothing kept: true
// when it succeeded as Run judges it. For the host-setup commands, whose
// callers report a failure by their own code only.
bool RunQuiet(const ctx::Context& ctx, const std::string& path,
              std::vector<std::string> args);

}  // namespace exec

#endif  // VELNOR_INTERNAL_EXEC_EXEC_H_
