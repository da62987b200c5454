// The host guard's judgement and its restore limit on small fixtures; the
// guard and the watcher against the kernel of this binary's own network
// namespace, with the real ip and nft; the leftovers of a crash.
#include "cmd/velnor-connect-gateway/hostwatch.h"

#include <gtest/gtest.h>
// glibc's socket headers before the kernel's, which defer to them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/velnor-connect-gateway/configure.h"
#include "cmd/velnor-connect-gateway/leftovers.h"
#include "internal/testing/devices.h"
#include "internal/testing/netns.h"

namespace gatewaycmd {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Each case starts from a fresh copy of a host that passes, changes it, and compares one string:
// the list from DescribeUndone when Judge gives a value, the error text when it fails.
TEST(Judge, MissingPartsCountAndAnotherIndexIsAMissingInterface) {
  // The lists here are in ascending order because Judge compares them with std::includes, which
  // needs sorted ranges. The observed host also holds address 4 and route 9, which were not
  // expected and must not count.
  const ExpectedHost expected{7, {1, 2, 3}, {10, 11}, "table"};
  const ObservedHost fine{netlink::LinkState{7, 1280, true},
                          {1, 2, 3, 4}, {9, 10, 11}, "table"};
  struct Case {
    const char* what;
    std::function<void(ObservedHost&)> change;
    const char* undone;  // DescribeUndone, or the error
  };
  for (const auto& c : std::vector<Case>{
           {"all in place, extras are not ours", [](ObservedHost&) {}, ""},
           {"an address gone", [](ObservedHost& o) { o.addresses = {1, 3}; },
            "addresses"},
           {"MTU", [](ObservedHost& o) { o.link->mtu = 1500; }, "link"},
           {"down, routes gone",
            [](ObservedHost& o) {
              // Two parts undone in one case show that Judge goes on after the first difference,
              // and that the text follows the order of setup: link before device routes.
              o.link->up = false;
              o.routes = {};
            },
            "link, device routes"},
           {"table gone", [](ObservedHost& o) { o.table.reset(); },
            "firewall table"},
           {"table altered", [](ObservedHost& o) { o.table = "other"; },
            "firewall table"},
           {"interface gone", [](ObservedHost& o) { o.link.reset(); },
            "CONNECT_AWG_INTERFACE_MISSING"},
           {"interface made again",
            [](ObservedHost& o) { o.link->index = 8; },
            "CONNECT_AWG_INTERFACE_MISSING"},
       }) {
    ObservedHost seen = fine;
    c.change(seen);
    auto u = Judge(expected, seen);
    // An empty string means Judge succeeded and found nothing undone.
    EXPECT_EQ(u ? DescribeUndone(*u) : u.error().text(), c.undone) << c.what;
  }
  // No table is never in place, even when none was recorded.
  ExpectedHost none = expected;
  // Both tables are now nullopt and compare equal, so the inequality in Judge would let this pass.
  // Its separate test for a missing observed table is what reports the firewall.
  none.table.reset();
  ObservedHost gone = fine;
  gone.table.reset();
  auto u = Judge(none, gone);
  ASSERT_TRUE(u);
  EXPECT_EQ(DescribeUndone(*u), "firewall table");
}

// More than one flag is set in the first three checks, so they pin the order of the tests in
// ErrorOfUndone: addresses, link, firewall, then routes as what remains. Members not named in the
// braces keep their default of false.
TEST(Judge, TheErrorNamesTheFirstUndoneStep) {
  EXPECT_EQ(ErrorOfUndone({.addresses = true, .firewall = true}),
            "CONNECT_ADDRESS_SETUP_FAILED");
  EXPECT_EQ(ErrorOfUndone({.link = true, .routes = true}),
            "CONNECT_LINK_SETUP_FAILED");
  EXPECT_EQ(ErrorOfUndone({.firewall = true, .routes = true}),
            "CONNECT_FIREWALL_SETUP_FAILED");
  EXPECT_EQ(ErrorOfUndone({.routes = true}), "CONNECT_PEER_ROUTE_FAILED");
}

// The times are passed in, not waited for, so the test covers a minute without sleeping. The five
// allowed restores are recorded at 0, 10, 20, 30 and 40 seconds.
TEST(RestoreLimit, AllowsFiveInAMinuteThenRefusesUntilTheOldestAges) {
  RestoreLimit limit(kRestores, kRestoreWindow);
  const auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limit.Allow(t0 + seconds(i * 10)));
  // The oldest entry is 59 seconds old and still counts. A refused call is not recorded: if it
  // were, the call at 60 seconds would find 10, 20, 30, 40 and 59 and be refused too.
  EXPECT_FALSE(limit.Allow(t0 + seconds(59)));
  // The first restore is a minute old: one more fits.
  EXPECT_TRUE(limit.Allow(t0 + seconds(60)));
  // The entry at 0 has been dropped and the one at 60 added, which leaves 10, 20, 30, 40 and 60.
  // The oldest is 51 seconds old, so the five places are taken again.
  EXPECT_FALSE(limit.Allow(t0 + seconds(61)));
}

// kFirewallTable as the kernel lists it.
netlink::TableShape OurShape() {
  // Filled by position: family, name, flags, comment, then the chains, each with name, type, hook,
  // priority, policy and rule count. A change to the order of those members must be followed here.
  return {NFPROTO_INET,
          "velnor_connect_gateway",
          0,
          "Velnor Connect dedicated gateway",
          {{"input", "filter", NF_INET_LOCAL_IN, -25, NF_ACCEPT, 2},
           {"forward", "filter", NF_INET_FORWARD, -25, NF_ACCEPT, 2}}};
}

// Each case alters its own copy of the accepted shape. The swapped chains must still pass because
// IsOurTable looks chains up by name, not by position.
TEST(IsOurTable, OnlyTheTableWeInstallAsItWasInstalled) {
  struct Case {
    const char* what;
    std::function<void(netlink::TableShape&)> change;
    bool ours;
  };
  using S = netlink::TableShape;
  for (const auto& c : std::vector<Case>{
           {"as installed", [](S&) {}, true},
           {"the chains in the other order",
            [](S& s) { std::swap(s.chains[0], s.chains[1]); }, true},
           {"a rule missing", [](S& s) { s.chains[1].rules = 1; }, false},
           {"a chain emptied", [](S& s) { s.chains[0].rules = 0; }, false},
           {"a rule added", [](S& s) { s.chains[0].rules = 3; }, false},
           {"a chain missing", [](S& s) { s.chains.pop_back(); }, false},
           {"no chains", [](S& s) { s.chains.clear(); }, false},
           {"a chain added",
            [](S& s) {
              // The two chains we install stay intact, so it is the chain count, 3 instead of 2,
              // that makes the table foreign.
              s.chains.push_back({"output", "filter", 3, 0, 1, 0});
            },
            false},
           {"a chain renamed", [](S& s) { s.chains[1].name = "fwd"; }, false},
           {"not a base chain",
            [](S& s) {
              // A chain that is not attached to a hook has none of these three values. An empty
              // optional is unequal to any wanted value, so the comparison fails without a
              // separate test for presence.
              s.chains[0].hook.reset();
              s.chains[0].priority.reset();
              s.chains[0].policy.reset();
            },
            false},
           {"another hook",
            [](S& s) { s.chains[0].hook = NF_INET_PRE_ROUTING; }, false},
           {"another priority", [](S& s) { s.chains[1].priority = 0; }, false},
           {"policy drop", [](S& s) { s.chains[0].policy = NF_DROP; }, false},
           {"a nat chain", [](S& s) { s.chains[0].type = "nat"; }, false},
           {"no comment", [](S& s) { s.comment.clear(); }, false},
           {"dormant", [](S& s) { s.flags = NFT_TABLE_F_DORMANT; }, false},
           {"family ip", [](S& s) { s.family = NFPROTO_IPV4; }, false},
           {"another name", [](S& s) { s.name = "other"; }, false},
       }) {
    netlink::TableShape shape = OurShape();
    c.change(shape);
    EXPECT_EQ(IsOurTable(shape), c.ours) << c.what;
  }
}

// A guard over stand-in reads whose first `failures` reads of each kind
// fail with EAGAIN (a dump the kernel kept interrupting), then show `seen`
// and the table "ours".
struct FlakyHost {
  int observe_failures = 0;
  // Compared with the running total in tables, so it is the number of the last read that fails,
  // counted from the first one this host ever served. A test that wants later reads to fail must
  // add the reads already made.
  int table_failures = 0;
  ObservedHost seen;
  int observes = 0;
  int tables = 0;
  int configures = 0;

  // The returned functions hold a pointer to this object, so it must stay where it is for as long
  // as a guard uses them.
  HostGuard::Steps Steps() {
    // The first three members by position: configure, last_peers and apply. They succeed without
    // touching the host, and the peer list handed back is empty, so no device routes are expected
    // after a restore.
    HostGuard::Steps steps{
        [this](const ctx::Context&) -> Result<void> {
          ++configures;
          return {};
        },
        [] { return Result<connectprotocol::PeerList>(); },
        [](const ctx::Context&, const connectprotocol::PeerList&) {
          return Result<void>();
        }};
    steps.reads.observe = [this]() -> Result<ObservedHost> {
      // The count goes up before the comparison: with observe_failures at 1, read 1 fails and read
      // 2 shows the host.
      if (++observes <= observe_failures) return FailErrno(EAGAIN);
      return seen;
    };
    steps.reads.table = [this]() -> Result<std::optional<netlink::TableState>> {
      if (++tables <= table_failures) return FailErrno(EAGAIN);
      return netlink::TableState{"ours", OurShape()};
    };
    // Shorter than the default to keep the test quick. The timing check in the test below relies
    // on this same 50 ms.
    steps.reread_pause = std::chrono::milliseconds(50);
    return steps;
  }
};

// The two reads that can fail sit at different points of Check: the observation before anything is
// judged, and the table reading in Restore after configure has run. The configure count tells
// which point a failed run reached.
TEST(HostGuard, AFailedReadIsMadeOnceMoreAndASecondFailureEndsTheRun) {
  // New takes the addresses it expects from the same pools, so with these observed, the addresses
  // are in place and the MTU is the part left undone.
  std::vector<uint32_t> gateways;
  for (const auto& pool : connectprotocol::ParsedPools()) {
    gateways.push_back(pool.gateway.V4());
  }
  // Judge needs the observed addresses in ascending order, as a netlink reading would give them.
  std::sort(gateways.begin(), gateways.end());
  // The MTU undone, so a check that gets to judge restores.
  const ObservedHost undone{netlink::LinkState{7, 1400, true}, gateways, {},
                            "ours"};
  struct Case {
    const char* what;
    int observe_failures;
    int table_failures;  // the restore's reading of our table
    bool ok;
    int configures;
  };
  for (const auto& c : std::vector<Case>{
           {"no failure", 0, 0, true, 1},
           {"the check's read fails once", 1, 0, true, 1},
           {"the check's read fails twice", 2, 0, false, 0},
           {"the restore's table read fails once", 0, 1, true, 1},
           {"the restore's table read fails twice", 0, 2, false, 1},
       }) {
    FlakyHost host{.observe_failures = c.observe_failures, .seen = undone};
    // Index 7 matches the observed link; another one would end the check as a missing interface.
    // Since both reads are given, New opens no netlink socket.
    auto guard = HostGuard::New(7, host.Steps());
    ASSERT_TRUE(guard) << c.what;
    // This makes the first table read, with table_failures still 0, and records "ours" as the
    // expected table.
    ASSERT_TRUE(guard->Installed()) << c.what;
    // One table read has been made by now. For one failure the limit becomes 2, so read 2 fails
    // and read 3 succeeds; for two it becomes 3, and both reads of the restore fail.
    host.table_failures = host.tables + c.table_failures;
    const auto start = Clock::now();
    auto r = guard->Check({});
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_TRUE(r.error().Is(EAGAIN)) << c.what << ": " << r.error().text();
    }
    // The last case expects 1 although the check fails: Restore runs configure before it reads the
    // table back.
    EXPECT_EQ(host.configures, c.configures) << c.what;
    // ReadTwice stops at two reads: 0, 1 and 2 failures give 1, 2 and 2 observations.
    EXPECT_EQ(host.observes, std::min(c.observe_failures + 1, 2)) << c.what;
    const bool paused = c.observe_failures + c.table_failures > 0;
    // Holds in both directions: a failed read must cost at least the pause, and a check without
    // failures must finish in less than it.
    EXPECT_EQ(Clock::now() - start >= std::chrono::milliseconds(50), paused)
        << c.what;
  }

  // A stop cuts the pause short: the check ends quietly, without a second
  // read or a restore, as the loop shuts down next.
  FlakyHost host{.observe_failures = 1, .seen = undone};
  auto guard = HostGuard::New(7, host.Steps());
  ASSERT_TRUE(guard && guard->Installed());
  auto [stop, cancel] = ctx::WithCancel(ctx::Context());
  // Cancelled before the check starts, so the wait inside ReadTwice ends at once and hands back
  // the first failure. Check then sees the stop and returns success in place of that error.
  cancel();
  EXPECT_TRUE(guard->Check(stop));
  EXPECT_EQ(host.observes, 1);
  EXPECT_EQ(host.configures, 0);
}

// The cases fix the form: one of two prefixes, then at least one digit, then the end of the name.
// A letter, a sign, a suffix or a missing leading dot each rule a name out.
TEST(Leftovers, OnlyOurTemporaryNameFormsWithDigits) {
  struct Case {
    const char* name;
    bool leftover;
  };
  for (const auto& c : std::vector<Case>{{".peers-123", true},
                                         {".velnor-write-4294967295", true},
                                         {".peers-", false},
                                         {".velnor-write-", false},
                                         {".peers-12a", false},
                                         {".peers--1", false},
                                         {"peers-123", false},
                                         {".peers-123.bak", false},
                                         {"peers.json", false}}) {
    EXPECT_EQ(IsLeftoverName(c.name), c.leftover) << c.name;
  }
}

// The same directory is cleaned twice, first while its group may write to it and then with that
// permission removed, so the permission alone explains the different outcome.
TEST(Leftovers, RemovesOnlyRegularFilesOfOursInATrustedDirectory) {
  namespace fs = std::filesystem;
  // The process id keeps runs at the same time apart; the removal below clears a directory left by
  // an earlier process with the same id.
  const fs::path dir = fs::temp_directory_path() /
                       ("vn-leftovers-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directory(dir);
  // Set outright, as the mode from create_directory depends on the umask, and a group write bit
  // left here would spoil the second half.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  for (const char* f : {".peers-123", ".velnor-write-9", ".peers-12a",
                        "peers.json", "elsewhere"}) {
    std::ofstream(dir / f) << "x";
  }
  // The link and the directory below have names of the right form, so their survival shows that
  // the kind of entry is checked as well as the name.
  fs::create_symlink(dir / "elsewhere", dir / ".peers-7");
  fs::create_directory(dir / ".peers-8");
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      out.push_back(e.path().filename());
    }
    // A directory iterator gives entries in no fixed order, so they are sorted before being
    // compared with a list.
    std::sort(out.begin(), out.end());
    return out;
  };

  // A directory others may write to is not trusted: nothing goes.
  fs::permissions(dir, fs::perms::group_write, fs::perm_options::add);
  removeLeftovers(dir);
  // Five files, one symbolic link and one directory.
  EXPECT_EQ(names().size(), 7u);
  fs::permissions(dir, fs::perms::group_write, fs::perm_options::remove);
  // The trailing slash checks that a path written this way works too. Of the seven entries,
  // .peers-123 and .velnor-write-9 go and five stay.
  removeLeftovers(dir.string() + "/");
  EXPECT_EQ(names(), (std::vector<std::string>{".peers-12a", ".peers-7",
                                               ".peers-8", "elsewhere",
                                               "peers.json"}));
  fs::remove_all(dir);
}

// --- against the kernel ---

void Sh(const std::string& command) {
  // A fatal assertion returns from this helper alone: the test that called it is marked failed but
  // carries on with its next line.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

connectprotocol::PeerList ListOf(std::vector<std::string> addresses) {
  connectprotocol::PeerList list;
  for (size_t i = 0; i < addresses.size(); ++i) {
    // The key index wraps after four, so a fifth device would get the first one's key again; the
    // ids stay distinct.
    list.devices.push_back(testing_support::MakeDevice(
        "dev-" + std::to_string(i), testing_support::kKeys[i % 4],
        addresses[i]));
  }
  return list;
}

// Each test starts with the setup applied for real and recorded in the guard, as after startup. It
// then disturbs the host with ip or nft and calls Check, and the counters tell whether a restore
// ran and how far it got.
class Guarded : public ::testing::Test {
 protected:
  void SetUp() override {
    // There is no teardown, so the link and table of an earlier test are cleared here first.
    testing_support::DeleteLink("vn-center");
    (void)std::system("nft delete table inet velnor_connect_gateway 2>/dev/null");
    testing_support::AddVethPair("vn-center", "vn-peer");
    index_ = if_nametoindex("vn-center");
    // Called directly and not through the steps, so configures_ counts restores alone and starts
    // each test at 0.
    ASSERT_TRUE(configure({}));
    peers_ = ListOf({"10.240.0.5"});
    HostGuard::Steps steps{
        [this](const ctx::Context& c) {
          // Counted before the call, so an attempt that configure refuses is counted too.
          ++configures_;
          return configure(c);
        },
        [this] { return Result<connectprotocol::PeerList>(peers_); },
        [this](const ctx::Context&, const connectprotocol::PeerList& l) {
          ++applies_;
          return Routes(l);
        }};
    steps.restored = [this](const Undone& u) {
      restored_.push_back(DescribeUndone(u));
    };
    // The reads are left empty, so New opens a netlink reader and the guard looks at the real
    // kernel state.
    auto guard = HostGuard::New(index_, std::move(steps));
    ASSERT_TRUE(guard) << guard.error().text();
    guard_.emplace(std::move(*guard));
    // Must follow configure with no change to the table in between, or the table would be recorded
    // as none and the first check would restore it.
    ASSERT_TRUE(guard_->Installed());
    // The routes have to exist before Applied makes them expected, or the next check would find
    // them undone.
    ASSERT_TRUE(Routes(peers_));
    guard_->Applied(peers_, true);
  }

  // What Apply does to routes: the list's, and no other /32 of ours.
  static Result<void> Routes(const connectprotocol::PeerList& l) {
    (void)std::system("ip route flush dev vn-center scope link 2>/dev/null");
    for (const auto& d : l.devices) {
      // Stops at the first address that fails, with the routes of the earlier ones left in place.
      if (std::system(("ip route replace " + d.Address +
                       "/32 dev vn-center").c_str()) != 0) {
        return Fail("CONNECT_PEER_ROUTE_FAILED");
      }
    }
    return {};
  }

  unsigned index_ = 0;
  connectprotocol::PeerList peers_;
  std::optional<HostGuard> guard_;
  int configures_ = 0;
  int applies_ = 0;
  std::vector<std::string> restored_;  // what each restore was told
};

TEST_F(Guarded, NothingUndoneRunsNothingAndOwnPassesDoNotCount) {
  EXPECT_TRUE(guard_->Check({}));
  // A pass applies another list: its routes replace the old ones.
  peers_ = ListOf({"10.240.0.6", "172.30.0.9"});
  ASSERT_TRUE(Routes(peers_));
  guard_->Applied(peers_, true);
  EXPECT_TRUE(guard_->Check({}));
  // A failed pass may leave only the routes both lists share.
  guard_->Applied(ListOf({"172.30.0.9", "10.240.0.7"}), false);
  Sh("ip route delete 10.240.0.6/32 dev vn-center");
  EXPECT_TRUE(guard_->Check({}));
  EXPECT_EQ(configures_ + applies_, 0);
}

// The five disturbances use up kRestores, so they and the sixth have to run within kRestoreWindow
// for the refusal at the end to happen.
TEST_F(Guarded, UndoneSetupIsPutBackAndTheSixthRestoreInAMinuteEndsTheRun) {
  const std::vector<std::string> undo{
      "nft flush ruleset",
      "nft flush chain inet velnor_connect_gateway input",
      "ip address delete 172.30.0.1/32 dev vn-center",
      "ip link set vn-center mtu 1400",
      "ip link set vn-center down && ip link set vn-center up",
  };
  for (const auto& command : undo) {
    Sh(command);
    EXPECT_TRUE(guard_->Check({})) << command;
    // Finds nothing because Restore records the table again after configure; compared with the old
    // fingerprint, the new table could look altered and use up another restore.
    EXPECT_TRUE(guard_->Check({})) << command << ": restored once only";
  }
  EXPECT_EQ(configures_, 5);
  EXPECT_EQ(applies_, 5);
  // Each restore tells what it put back (for the metrics), as its line
  // says.
  // (The link taken down and up again loses its device routes.)
  EXPECT_EQ(restored_,
            (std::vector<std::string>{"firewall table", "firewall table",
                                      "addresses", "link", "device routes"}));
  Sh("nft delete table inet velnor_connect_gateway");
  // RestoreLimit refuses before configure runs, so the error names the undone part and not a step
  // that failed.
  auto r = guard_->Check({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CONNECT_FIREWALL_SETUP_FAILED");
  EXPECT_EQ(restored_.size(), 5u) << "a refused restore is not counted";
}

// A host firewall's reload that lands between our nft run and the reading
// of its result: what we record then is "no table", and a table still gone
// at the next check must count as undone, not as what we set up.
TEST_F(Guarded, ATableGoneBeforeItWasRecordedIsStillPutBack) {
  Sh("nft flush ruleset");
  // Finding no table is not a failed read: the call succeeds and clears the fingerprint that SetUp
  // recorded.
  ASSERT_TRUE(guard_->Installed());
  EXPECT_TRUE(guard_->Check({}));
  EXPECT_EQ(configures_, 1);
  // nft exits with an error when the table does not exist, so this line checks that the restore
  // really brought it back.
  Sh("nft list table inet velnor_connect_gateway >/dev/null");
  EXPECT_TRUE(guard_->Check({}));
  EXPECT_EQ(configures_, 1) << "restored once only";
}

// Another tool changing our table between our nft run and its reading:
// what it left is not recorded as what we set up, and is put back.
TEST_F(Guarded, ATableChangedBeforeItWasRecordedIsPutBack) {
  // A reader of the test's own, so the result is checked apart from what the guard has recorded.
  auto reader = netlink::HostReader::Open();
  ASSERT_TRUE(reader);
  // The table configure installs has the shape we take as ours.
  auto installed = reader->Table(NFPROTO_INET, "velnor_connect_gateway");
  ASSERT_TRUE(installed && *installed);
  EXPECT_TRUE(IsOurTable((*installed)->shape));
  int restores = 0;
  // Each change breaks the shape in its own way: input with 0 rules, the forward chain missing,
  // forward with 1 rule. The last looks up the rule's handle first, since nft deletes a rule by
  // handle. Three restores stay below the limit of five.
  for (const char* change : {
           "nft flush chain inet velnor_connect_gateway input",
           "nft delete chain inet velnor_connect_gateway forward",
           "nft delete rule inet velnor_connect_gateway forward handle "
           "$(nft -a list chain inet velnor_connect_gateway forward "
           "| sed -n 's/.*oifname.*# handle //p')",
       }) {
    Sh(change);
    ASSERT_TRUE(guard_->Installed()) << change;
    EXPECT_TRUE(guard_->Check({})) << change;
    // The increment makes this restore expected; the check further down uses the same number to
    // show that no second one followed.
    EXPECT_EQ(configures_, ++restores) << change;
    auto back = reader->Table(NFPROTO_INET, "velnor_connect_gateway");
    ASSERT_TRUE(back && *back) << change;
    EXPECT_TRUE(IsOurTable((*back)->shape)) << change;
    EXPECT_TRUE(guard_->Check({})) << change;
    EXPECT_EQ(configures_, restores) << change << ": restored once only";
  }
}

TEST_F(Guarded, AForeignTableInOurPlaceEndsTheRunUntouched) {
  // Both commands go to nft as one transaction, so the table is replaced without a moment of
  // absence. The new one has our name but neither our comment nor our chains.
  Sh("nft 'delete table inet velnor_connect_gateway; "
     "add table inet velnor_connect_gateway'");
  auto r = guard_->Check({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CONNECT_FIREWALL_NOT_OWNED");
  // Restore returns with the error from configure, before it reaches the peer list or apply.
  EXPECT_EQ(applies_, 0);
}

TEST_F(Guarded, TheInterfaceGoneOrMadeAgainEndsTheRun) {
  testing_support::DeleteLink("vn-center");
  auto gone = guard_->Check({});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "CONNECT_AWG_INTERFACE_MISSING");
  // The name is the same but the kernel gives the new link another index, and Judge compares the
  // index.
  testing_support::AddVethPair("vn-center", "vn-peer");
  auto again = guard_->Check({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "CONNECT_AWG_INTERFACE_MISSING");
  EXPECT_EQ(configures_, 0);
}

// Notifications are read on a second thread while this one changes the host and counts the
// wake-ups. Steps that concern others expect exactly 0; later steps that concern us expect at
// least 1, as a single command may bring several notifications.
TEST(HostWatch, WakesForOurLinkAndTableOnly) {
  (void)std::system("nft flush ruleset");
  testing_support::DeleteLink("vn-center");
  testing_support::AddVethPair("vn-center", "vn-peer");
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto watch = HostWatch::Start(io, {if_nametoindex("vn-center"), "vn-center",
                                     NFPROTO_INET, "velnor_connect_gateway"});
  ASSERT_TRUE(watch) << watch.error().text();
  std::thread runner([&io] { io.run(); });
  // Raised on the io thread and read on this one, hence atomic.
  std::atomic<int> wakes{0};
  // Allows 300 ms for notifications to arrive and be handled, then takes the count and resets it,
  // so each step sees its own wake-ups.
  auto settle = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return wakes.exchange(0);
  };

  // A change before the wake function exists is not lost.
  Sh("ip link set vn-center mtu 1400");
  // Gives the watcher time to see the change while no wake function is set, so that it is
  // remembered as pending.
  settle();
  (*watch)->SetWake([&wakes] { ++wakes; });
  // Exactly one, however many notifications came before: pending is a flag, and SetWake clears it
  // and calls the function once.
  EXPECT_EQ(settle(), 1);
  Sh("ip link set vn-peer mtu 1400 && nft add table inet other");
  EXPECT_EQ(settle(), 0);
  Sh("ip link set vn-center mtu 1280");
  EXPECT_GE(settle(), 1);
  Sh("nft add table inet velnor_connect_gateway");
  EXPECT_GE(settle(), 1);
  Sh("nft flush ruleset");
  EXPECT_GE(settle(), 1);
  // A change behind a flood of others' notifications, which the watcher
  // reads a part at a time, still wakes it; the flood alone does not.
  Sh("ip link set vn-peer up && for i in $(seq 0 999); do "
     "echo route add 100.64.$((i / 256)).$((i % 256))/32 dev vn-peer; "
     "done | ip -batch - && ip link set vn-center mtu 1400");
  EXPECT_GE(settle(), 1);
  Sh("for i in $(seq 0 999); do "
     "echo route delete 100.64.$((i / 256)).$((i % 256))/32 dev vn-peer; "
     "done | ip -batch -");
  EXPECT_EQ(settle(), 0);

  // Stopping makes run return although the work guard and the waits are still outstanding. The
  // join must come before the locals go: the thread uses the watcher and the counter, and
  // destroying a thread that is still joinable ends the program.
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace gatewaycmd
