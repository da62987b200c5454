#include "cmd/velnor-connect-gateway/run.h"

#include <sys/resource.h>

#include <cstdlib>

#include "cmd/velnor-connect-gateway/startup.h"
#include "internal/errors/codes.h"
#include "internal/logline/logline.h"
#include "internal/options/options.h"
#include "internal/statefile/state.h"

namespace gatewaycmd {
namespace {

// The parser's own end of the process: a help request or an option error.
[[noreturn]] void exitAtOnce(int status, std::string_view text) {
  logline::Write(logline::Priority::kInfo, text);
  std::exit(status);
}

// Lifts the soft limit on open descriptors to the hard one. Every peer
// connection holds a descriptor and a forwarded exchange a second one to
// the hub, so the soft limit that a shell or the service manager hands down
// (usually 1,024) would stop the accept loop long before the host runs out
// of memory. Programs started later inherit the raised limit. A refusal
// keeps the old limit.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
  options::OptionSet set(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  const std::string* config = set.String("config", kDefaultConfigPath,
                                         "Root-only gateway configuration");
  const std::string* state_dir =
      set.String("state-dir", kDefaultStateDir, "Owned runtime directory");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  options::Outcome outcome = set.Parse(args);
  CommandLine out;
  out.exit_status = outcome.exit_status;
  out.text = std::move(outcome.text);
  out.config_path = *config;
  out.state_dir = *state_dir;
  out.rest = std::move(outcome.rest);
  return out;
}

Result<Startup> loadStage(const CommandLine& command_line) {
  if (!command_line.rest.empty()) return Fail("unexpected arguments");
  Startup startup;
  startup.state_dir = command_line.state_dir;
  // The reason of a failed read is reported nowhere.
  if (!statefile::Read(command_line.config_path, startup.config)) {
    return Fail(errors::kGatewayConfigUnavailable);
  }
  return startup;
}

Result<void> run(int argc, char** argv) {
  // Stage 1: options and configuration.
  CommandLine command_line = parseCommandLine(argc, argv);
  if (command_line.exit_status) {
    exitAtOnce(*command_line.exit_status, command_line.text);
  }
  auto startup = loadStage(command_line);
  if (!startup) return Fail(startup.error());

  // Stages 2 to 8.
  raiseOpenFileLimit();
  return startService(startup->config, startup->state_dir);
}

}  // namespace gatewaycmd
