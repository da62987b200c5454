// A small command-line option parser for text options, in the manner of
// Go's `flag` package: one or two dashes, "name=value" or "name value",
// options end at the first word that is not an option, "--" ends them and is
// dropped, the last occurrence counts, -h and -help ask for the usage text.
//
// Parsing never writes or exits: it returns an outcome saying either which
// arguments are left over or how the process must end and what it must
// write to standard error first. Not thread-safe; one parse per OptionSet.
#ifndef VELNOR_INTERNAL_OPTIONS_OPTIONS_H_
#define VELNOR_INTERNAL_OPTIONS_OPTIONS_H_

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace options {

struct Outcome {
  // Set when the process must end at once with this status (0 after a help
  // request, 2 after an option error), after writing `text` to standard
  // error. Unset: the options were read and `rest` holds the arguments
  // left over.
  std::optional<int> exit_status;
  std::string text;
  std::vector<std::string> rest;
};

class OptionSet {
 public:
  // `program` is the invocation name shown by the usage text, unchanged.
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  // Declares a text option. The returned value holds the default until a
  // parse sets it, and lives as long as the set.
  const std::string* String(const std::string& name, std::string def,
                            std::string help);

  // Parses the arguments after the program name.
  Outcome Parse(std::span<const std::string> args);

  // "Usage of <program>:" and two lines per option, in name order.
  std::string Usage() const;

 private:
  struct Option {
    std::string value;
    std::string def;
    std::string help;
  };

  Outcome Failure(const std::string& line) const;

  std::string program_;
  std::map<std::string, Option> options_;  // ordered by name for the usage
};

}  // namespace options

#endif  // VELNOR_INTERNAL_OPTIONS_OPTIONS_H_
