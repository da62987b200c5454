// `run`: the whole service as one operation whose stages each run only when
// the one before succeeded. Stage 1, here: the command line and the
// configuration file. Every failure reaches main as one error value.
#ifndef VELNOR_CMD_GATEWAY_RUN_H_
#define VELNOR_CMD_GATEWAY_RUN_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/velnor-connect-gateway/config.h"
#include "internal/errors/error.h"

namespace gatewaycmd {

inline constexpr char kDefaultConfigPath[] = "/etc/velnor-connect/gateway.json";
inline constexpr char kDefaultStateDir[] = "/var/lib/velnor-connect-gateway";

// The command line as read by the option parser.
struct CommandLine {
  // Set when the process must end at once with this status (0 after a help
  // request, 2 after an option error) once `text` is on standard error.
  std::optional<int> exit_status;
  std::string text;

  std::string config_path;
  std::string state_dir;
  std::vector<std::string> rest;  // arguments left over after the options
};

// What stage 1 hands to the later stages. `config` is filled once and never
// changed afterwards.
struct Startup {
  Config config;
  std::string state_dir;
};

// Reads the options from argv (argv[0], unchanged, is the name the usage
// text shows). Writes nothing and never exits.
CommandLine parseCommandLine(int argc, char** argv);

// Stage 1 after the options: any argument left over gives "unexpected
// arguments" before the configuration file is opened; then the file is read
// as a trusted state file into an empty Config, and any failure of that read
// gives "CONNECT_GATEWAY_CONFIG_UNAVAILABLE". No field value is judged here.
Result<Startup> loadStage(const CommandLine& command_line);

// The run. On a help request or an option error it writes the parser's text
// to standard error and ends the process itself (status 0 or 2): those exits
// never reach main. Otherwise it returns the outcome of the last stage
// reached. Called once, from main, on the main thread.
Result<void> run(int argc, char** argv);

}  // namespace gatewaycmd

#endif  // VELNOR_CMD_GATEWAY_RUN_H_
