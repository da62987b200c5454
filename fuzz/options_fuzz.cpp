// libFuzzer target for the command-line option parser. The input is the
// argument list after the program name, the arguments separated by NUL
// bytes.
//
// Properties checked: parsing never throws and ends in one of its four
// outcomes (options read with the arguments left over; the usage text with
// status 0; one of the three error lines and the usage text with status 2);
// what was read parses back from "-config=V -state-dir=V -- REST" to the
// same values and the same arguments left over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/options/options.h"

namespace {

constexpr const char* kConfig = "/etc/velnor-connect/gateway.json";
constexpr const char* kStateDir = "/var/lib/velnor-connect-gateway";

struct Parsed {
  options::Outcome outcome;
  std::string config, state_dir, usage;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  options::OptionSet set("velnor-connect-gateway");
  const std::string* config =
      set.String("config", kConfig, "Root-only gateway configuration");
  const std::string* state_dir =
      set.String("state-dir", kStateDir, "Owned runtime directory");
  Parsed p;
  p.outcome = set.Parse(args);
  p.config = *config;
  p.state_dir = *state_dir;
  p.usage = set.Usage();
  return p;
}

// "<prefix><something>\n<usage>" with the something on one line.
bool IsErrorText(const std::string& text, const std::string& usage) {
  if (!text.ends_with("\n" + usage)) return false;
  std::string_view line(text.data(), text.size() - usage.size() - 1);
  for (std::string_view prefix :
       {"flag provided but not defined: -", "flag needs an argument: -",
        "bad flag syntax: -"}) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!in.empty()) {
    for (size_t start = 0;;) {
      size_t nul = in.find('\0', start);
      args.emplace_back(in.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }

  Parsed p = ParseArgs(args);
  const options::Outcome& o = p.outcome;
  if (o.exit_status) {
    FUZZ_CHECK(o.rest.empty());
    if (*o.exit_status == 0) {
      FUZZ_CHECK(o.text == p.usage);
    } else {
      FUZZ_CHECK(*o.exit_status == 2 && IsErrorText(o.text, p.usage));
    }
    return 0;
  }
  FUZZ_CHECK(o.text.empty());
  FUZZ_CHECK(o.rest.size() <= args.size());
  FUZZ_CHECK(std::equal(o.rest.begin(), o.rest.end(),
                        args.end() - static_cast<long>(o.rest.size())));

  std::vector<std::string> back = {"-config=" + p.config,
                                   "--state-dir=" + p.state_dir, "--"};
  back.insert(back.end(), o.rest.begin(), o.rest.end());
  Parsed q = ParseArgs(back);
  FUZZ_CHECK(!q.outcome.exit_status && q.outcome.rest == o.rest &&
             q.config == p.config && q.state_dir == p.state_dir);
  return 0;
}
