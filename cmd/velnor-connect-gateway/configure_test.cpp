#include "cmd/velnor-connect-gateway/configure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/standin.h"

namespace gatewaycmd {
namespace {

using testing_support::Exists;
using testing_support::Lines;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteStandIn;

const std::vector<std::string> kAddressCommands = {
    "ip address replace 10.240.0.1/32 dev vn-center",
    "ip address replace 172.30.0.1/32 dev vn-center",
    "ip address replace 192.168.240.1/32 dev vn-center",
};
const std::string kLinkCommand = "ip link set vn-center mtu 1280 up";
const std::string kProbeCommand = "nft list table inet velnor_connect_gateway";
const std::string kScriptCommand = "nft -f -";

// Spelled out here rather than built from the header's constants, so a changed byte there fails
// the comparison.
const std::string kDeleteLine = "delete table inet velnor_connect_gateway\n";
const std::string kDefinition = R"(table inet velnor_connect_gateway {
 comment "Velnor Connect dedicated gateway"
 chain input { type filter hook input priority -25; policy accept;
  iifname "vn-center" tcp dport 9081 accept
  iifname "vn-center" drop
 }
 chain forward { type filter hook forward priority -25; policy accept;
  iifname "vn-center" drop
  oifname "vn-center" drop
 }
}
)";

const std::string kOurListing = R"(table inet velnor_connect_gateway {
	comment "Velnor Connect dedicated gateway"
	chain input {
		type filter hook input priority -25; policy accept;
	}
}
)";
// Has our table's name but no comment: the name alone must not count as ownership.
const std::string kForeignListing = R"(table inet velnor_connect_gateway {
	chain input {
		type filter hook input priority 0; policy accept;
	}
}
)";

// Stand-ins for ip and nft in a temporary directory. Every run is logged;
// `nft -f -` keeps its input in `nft_input`.
class ConfigureTest : public ::testing::Test {
 protected:
  // `ip_body` and the two nft bodies are /bin/sh code run after logging.
  exec::Programs Install(const std::string& ip_body,
                         const std::string& probe_body,
                         const std::string& script_body) {
    exec::Programs p;
    p.ip = WriteStandIn(dir_.path(), "ip", log_, ip_body);
    // One script plays both nft roles, told apart by the first argument. The probe branch ends in
    // its own exit 0, so an empty probe body means a successful listing with no output. For the
    // script run, the input is saved before the body runs, so it is read to its end even when the
    // body then fails.
    p.nft = WriteStandIn(dir_.path(), "nft", log_,
                         "if [ \"$1\" = list ]; then\n" + probe_body +
                             "\nexit 0\nfi\ncat > " + nft_input_ + "\n" +
                             script_body);
    p.awg = dir_.Join("awg-unused");
    return p;
  }
  std::vector<std::string> Log() const { return Lines(ReadFile(log_)); }

  // Must stay ahead of the two paths below, whose initializers call it.
  TempDir dir_;
  std::string log_ = dir_.Join("log");
  std::string nft_input_ = dir_.Join("nft_input");
};

// The quoted EOF keeps the shell from expanding anything in the listing. The listing must end in a
// newline, or the closing EOF would not stand on a line of its own.
std::string PrintListing(const std::string& listing) {
  return "cat <<'EOF'\n" + listing + "EOF\nexit 0";
}

TEST(FirewallTexts, AreTheFixedBytes) {
  EXPECT_EQ(kFirewallDelete, kDeleteLine);
  EXPECT_EQ(kFirewallDelete.size(), 41u);
  EXPECT_EQ(kFirewallTable, kDefinition);
  EXPECT_EQ(kFirewallTable.size(), 351u);
  EXPECT_EQ(kFirewallMarker.size(), 42u);
  // Without the marker in the definition, a table loaded by one configure would be refused as
  // foreign by the next.
  EXPECT_NE(kDefinition.find(kFirewallMarker), std::string::npos);
}

TEST_F(ConfigureTest, FirewallScriptDependsOnTheOwnershipProbe) {
  struct Case {
    std::string name;
    std::string probe_body;
    std::string script;  // what nft -f - must read
  };
  // Carries the marker on a rule instead of on the table; the search covers the whole listing, so
  // this still counts as ours.
  const std::string marker_in_rule =
      "table inet velnor_connect_gateway {\n\tchain c {\n\t\tcounter " +
      std::string(kFirewallMarker) + "\n\t}\n}\n";
  for (const auto& c : std::vector<Case>{
           {"ours", PrintListing(kOurListing), kDeleteLine + kDefinition},
           {"marker anywhere", PrintListing(marker_in_rule),
            kDeleteLine + kDefinition},
           {"absent", "echo 'Error: No such file or directory' >&2; exit 1",
            kDefinition},
           {"probe fails after printing the marker",
            "cat <<'EOF'\n" + kOurListing + "EOF\nexit 1", kDefinition},
       }) {
    ::unlink(log_.c_str());
    ::unlink(nft_input_.c_str());
    auto programs = Install("", c.probe_body, "");
    auto r = configure({}, programs);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    std::vector<std::string> want = kAddressCommands;
    want.insert(want.end(), {kLinkCommand, kProbeCommand, kScriptCommand});
    EXPECT_EQ(Log(), want) << c.name;
    // In the last case the marker was printed but the probe exited 1: the exit status outweighs
    // the output, so no delete line is sent.
    EXPECT_EQ(ReadFile(nft_input_), c.script) << c.name;
  }
}

TEST_F(ConfigureTest, StopsAtTheFirstFailureWithItsCode) {
  struct Case {
    std::string name;
    std::string ip_body;
    std::string probe_body;
    std::string script_body;
    std::string code;
    size_t commands_run;  // prefix of the full command sequence
  };
  const std::string fail_second_pool =
      "case \"$*\" in *172.30.0.1/32*) exit 1;; esac";
  const std::string fail_first_pool =
      "case \"$*\" in *10.240.0.1/32*) exit 2;; esac";
  const std::string fail_link = "[ \"$1\" = link ] && exit 1";
  const std::string absent = "exit 1";
  for (const auto& c : std::vector<Case>{
           {"first address", fail_first_pool, absent, "",
            "CONNECT_ADDRESS_SETUP_FAILED", 1},
           {"second address", fail_second_pool, absent, "",
            "CONNECT_ADDRESS_SETUP_FAILED", 2},
           {"link", fail_link, absent, "", "CONNECT_LINK_SETUP_FAILED", 4},
           {"foreign table", "", PrintListing(kForeignListing), "",
            "CONNECT_FIREWALL_NOT_OWNED", 5},
           {"empty listing", "", "exit 0", "", "CONNECT_FIREWALL_NOT_OWNED", 5},
           {"script", "", absent, "exit 1", "CONNECT_FIREWALL_SETUP_FAILED", 6},
           {"script killed by a signal", "", absent, "kill -KILL $$",
            "CONNECT_FIREWALL_SETUP_FAILED", 6},
       }) {
    ::unlink(log_.c_str());
    auto programs = Install(c.ip_body, c.probe_body, c.script_body);
    auto r = configure({}, programs);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), Error::Code(c.code)) << c.name;
    std::vector<std::string> all = kAddressCommands;
    all.insert(all.end(), {kLinkCommand, kProbeCommand, kScriptCommand});
    all.resize(c.commands_run);
    EXPECT_EQ(Log(), all) << c.name;
  }
}

// The probe cannot start either, but that reads as an absent table, so the error comes from the
// script step and the log ends with the link command.
TEST_F(ConfigureTest, MissingNftFailsTheScriptStep) {
  auto programs = Install("", "", "");
  programs.nft = dir_.Join("no-such-nft");
  auto r = configure({}, programs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "CONNECT_FIREWALL_SETUP_FAILED");
  std::vector<std::string> want = kAddressCommands;
  want.push_back(kLinkCommand);
  EXPECT_EQ(Log(), want);
}

TEST_F(ConfigureTest, ContextEndStopsEverything) {
  {
    auto [c, cancel] = ctx::WithCancel({});
    cancel();
    auto r = configure(c, Install("", "", ""));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "CONNECT_ADDRESS_SETUP_FAILED");
    EXPECT_FALSE(Exists(log_)) << "a program was started";
  }
  {
    // A stop while nft applies the script kills it.
    std::string pidfile = dir_.Join("nft.pid");
    // With exec, sleep takes over the shell's pid, so the pid on file is that of the process to be
    // killed and no child is left behind by the shell.
    auto programs =
        Install("", "exit 1", "echo $$ > " + pidfile + "; exec /bin/sleep 600");
    // The stop comes once nft runs, however long the steps before took (a
    // minute at most, should it never start).
    auto stop = ctx::WithCancel({});
    std::thread stopper([&] {
      const auto give_up =
          std::chrono::steady_clock::now() + std::chrono::minutes(1);
      // echo writes the newline last, so it shows that the whole pid is there and not just the
      // empty file made by the redirection.
      while (!ReadFile(pidfile).ends_with('\n') &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Also reached after giving up, so configure is not left waiting for a stop that never
      // comes.
      stop.second();
    });
    auto r = configure(stop.first, programs);
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    stopper.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "CONNECT_FIREWALL_SETUP_FAILED");
    std::string pid = ReadFile(pidfile);
    // pop_back on an empty string is undefined, so this has to stop the test first.
    ASSERT_FALSE(pid.empty());
    pid.pop_back();
    // A killed process keeps its /proc entry until it is waited for, so a missing entry proves
    // both the kill and the reaping.
    EXPECT_FALSE(Exists("/proc/" + pid)) << "nft left running or unreaped";
  }
}

}  // namespace
}  // namespace gatewaycmd
