/*
 * Checks the option parser against literal expectations: option values and leftovers when a parse
 * succeeds, status and text when it ends the process. Two tables of cases go through ParseWith,
 * which builds a fresh set for each argument list, so no value carries over from one case to the
 * next. The last test builds its own set and looks at the usage text alone.
 */
#include "internal/options/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace options {
namespace {

// Compared byte for byte with the text for the set built in ParseWith, so a change to a default or
// a help text there must be made here too.
constexpr char kUsage[] =
    "Usage of prog:\n"
    "  -config string\n"
    "    \tRoot-only gateway configuration (default "
    "\"/etc/velnor-connect/gateway.json\")\n"
    "  -state-dir string\n"
    "    \tOwned runtime directory (default "
    "\"/var/lib/velnor-connect-gateway\")\n";

struct Parsed {
  Outcome outcome;
  std::string config, state_dir;
};

Parsed ParseWith(const std::vector<std::string>& args) {
  OptionSet set("prog");
  // Declared out of order: the usage lists them by name.
  const std::string* state_dir =
      set.String("state-dir", "/var/lib/velnor-connect-gateway",
                 "Owned runtime directory");
  const std::string* config =
      set.String("config", "/etc/velnor-connect/gateway.json",
                 "Root-only gateway configuration");
  Outcome o = set.Parse(args);
  // The values are copied out as strings because both pointers refer into the set, which ends with
  // this function.
  return Parsed{std::move(o), *config, *state_dir};
}

TEST(OptionSet, ValuesAndLeftOverArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string config, state_dir;
    std::vector<std::string> rest;
  };
  const std::string dc = "/etc/velnor-connect/gateway.json";
  const std::string ds = "/var/lib/velnor-connect-gateway";
  // An option without an equals sign takes the next argument whatever it is: after "-config", both
  // "-state-dir" and "--" become the value. Where an option could start, "--" is dropped and ends
  // the options, so of two in a row the second is left over.
  for (const auto& c : std::vector<Case>{
           {{}, dc, ds, {}},
           {{"-config=/a"}, "/a", ds, {}},
           {{"--config=/a"}, "/a", ds, {}},
           {{"-config", "/a"}, "/a", ds, {}},
           {{"--config", "/a"}, "/a", ds, {}},
           {{"-config="}, "", ds, {}},
           {{"-config=a=b"}, "a=b", ds, {}},
           {{"-config", "-state-dir"}, "-state-dir", ds, {}},
           {{"-config", "--"}, "--", ds, {}},
           {{"-config", "/a", "-config", "/b"}, "/b", ds, {}},
           {{"-state-dir", "/s", "--config=/c"}, "/c", "/s", {}},
           {{"extra", "-h"}, dc, ds, {"extra", "-h"}},
           {{"-config", "/a", "x", "-state-dir", "/s"},
            "/a",
            ds,
            {"x", "-state-dir", "/s"}},
           {{"-", "-config", "/a"}, dc, ds, {"-", "-config", "/a"}},
           {{"", "-config", "/a"}, dc, ds, {"", "-config", "/a"}},
           {{"--", "-config", "/a"}, dc, ds, {"-config", "/a"}},
           {{"-config", "/a", "--"}, "/a", ds, {}},
           {{"--", "--"}, dc, ds, {"--"}},
       }) {
    Parsed p = ParseWith(c.args);
    // Names the failing case, since all cases share the same assertions.
    std::string where = testing::PrintToString(c.args);
    EXPECT_FALSE(p.outcome.exit_status) << where;
    EXPECT_EQ(p.outcome.text, "") << where;
    EXPECT_EQ(p.config, c.config) << where;
    EXPECT_EQ(p.state_dir, c.state_dir) << where;
    EXPECT_EQ(p.outcome.rest, c.rest) << where;
  }
}

TEST(OptionSet, HelpAndErrorsEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  // The first argument that ends the parse decides: "-h" before "-verbose" gives status 0,
  // "-verbose" before "-h" gives 2. "-help=x" still asks for help because the value is cut off
  // before the name is looked up. Unknown names are reported with one dash however many were
  // given, while a syntax error repeats the argument as it came.
  for (const auto& c : std::vector<Case>{
           {{"-h"}, 0, kUsage},
           {{"--h"}, 0, kUsage},
           {{"-help"}, 0, kUsage},
           {{"--help"}, 0, kUsage},
           {{"-help=x"}, 0, kUsage},
           {{"-h", "extra"}, 0, kUsage},
           {{"-config", "/a", "-h", "-verbose"}, 0, kUsage},
           {{"-verbose"},
            2,
            std::string("flag provided but not defined: -verbose\n") + kUsage},
           {{"--verbose=1"},
            2,
            std::string("flag provided but not defined: -verbose\n") + kUsage},
           {{"-Config=/a"},
            2,
            std::string("flag provided but not defined: -Config\n") + kUsage},
           {{"-config"},
            2,
            std::string("flag needs an argument: -config\n") + kUsage},
           {{"-state-dir", "/s", "--config"},
            2,
            std::string("flag needs an argument: -config\n") + kUsage},
           {{"---x"}, 2, std::string("bad flag syntax: ---x\n") + kUsage},
           {{"-=x"}, 2, std::string("bad flag syntax: -=x\n") + kUsage},
           {{"--=x"}, 2, std::string("bad flag syntax: --=x\n") + kUsage},
           {{"-verbose", "-h"},
            2,
            std::string("flag provided but not defined: -verbose\n") + kUsage},
       }) {
    Parsed p = ParseWith(c.args);
    std::string where = testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome.exit_status, c.status) << where;
    EXPECT_EQ(p.outcome.text, c.text) << where;
  }
}

TEST(OptionSet, UsageQuotesDefaultsAndOmitsEmptyOnes) {
  OptionSet set("/usr/sbin/x y");
  set.String("b", "", "No default");
  // Takes each path of the quoting: short escapes for the quotation mark, backslash and tab, the
  // hexadecimal form for 0x01, and the accented letter unchanged.
  set.String("a", "q\"\\\t\x01é", "Odd default");
  EXPECT_EQ(set.Usage(),
            "Usage of /usr/sbin/x y:\n"
            "  -a string\n"
            "    \tOdd default (default \"q\\\"\\\\\\t\\x01é\")\n"
            "  -b string\n"
            "    \tNo default\n");
}

}  // namespace
}  // namespace options
