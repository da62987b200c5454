// Apply with the real /usr/sbin/ip, in a network namespace of this process's
// own with a veth named vn-center, and a stand-in AmneziaWG tool that reads
// the configuration and accepts it. Run as root.
//
//   apply_bench [rounds [devices...]]   (default: 2 rounds of 100 1000 3000)
//
// For each list size, four applies in a row: the list onto a tunnel without
// routes, the same list again, a list of as many other devices (every old
// route stale), and the empty list (every route stale). The sizes take
// turns within a round, in reverse order every other round, so a change in
// the machine's load reaches every size alike.
//
// Each apply starts 2 + n + s programs (n devices, s stale routes), which
// dominate its wall time. The figure that matters is the gateway's own
// share of that wall time: this process's CPU time (getrusage RUSAGE_SELF:
// every thread, user and system, the spawning of each program included)
// over the wall time. The programs' CPU time (RUSAGE_CHILDREN, counted as
// they are reaped) is shown beside it.
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cmd/velnor-connect-gateway/configure.h"
#include "internal/connectgateway/runtime.h"
#include "internal/exec/exec.h"
#include "internal/testing/devices.h"

namespace {

using Clock = std::chrono::steady_clock;
using connectprotocol::PeerList;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "apply_bench: %s\n", what.c_str());
  std::exit(1);
}

void Ip(std::vector<std::string> args) {
  if (!exec::Run({}, {"/usr/sbin/ip", std::move(args), std::nullopt, false})) {
    Die("ip command failed");
  }
}

// `n` devices with addresses from 10.240.<first>.2 upwards, sorted by id.
PeerList Devices(int n, int first) {
  PeerList list;
  for (int i = 0; i < n; ++i) {
    int v = first * 256 + i + 2;
    std::string addr =
        "10.240." + std::to_string(v / 256) + "." + std::to_string(v % 256);
    char id[16];
    std::snprintf(id, sizeof id, "dev-%06d", i);
    list.devices.push_back(testing_support::MakeDevice(
        id, testing_support::kKeys[1 + i % 3], addr));
  }
  return list;
}

size_t RouteCount() {
  auto out = exec::Run({}, {"/usr/sbin/ip",
                            {"-4", "route", "show", "dev", "vn-center"},
                            std::nullopt,
                            true});
  if (!out) Die("route listing failed");
  return size_t(std::count(out->begin(), out->end(), '\n'));
}

double Ms(const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; }

// CPU milliseconds, user and system, of `who` so far.
double CpuMs(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return Ms(ru.ru_utime) + Ms(ru.ru_stime);
}

struct Figures {
  double wall = 0;      // ms
  double own = 0;       // ms of this process's CPU
  double children = 0;  // ms of the programs' CPU
  long programs = 0;
  void Add(const Figures& o) {
    wall += o.wall;
    own += o.own;
    children += o.children;
    programs += o.programs;
  }
};

struct Step {
  const char* what;
  PeerList list;
  int stale;  // routes the step removes
};

// The four applies for `n` devices; the tunnel has no routes before and
// after. Adds each step's figures to `sums` (one entry per step).
void RunSize(int n, const std::string& state, const exec::Programs& programs,
             std::vector<Figures>& sums) {
  const Step steps[] = {
      {"new list onto an empty tunnel", Devices(n, 1), 0},
      {"the same list again", Devices(n, 1), 0},
      {"as many other devices", Devices(n, 64), n},
      {"the empty list", PeerList{}, n},
  };
  sums.resize(std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    const size_t before = RouteCount();
    const double own0 = CpuMs(RUSAGE_SELF);
    const double children0 = CpuMs(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    auto r = connectgateway::Apply({}, state, testing_support::kKeys[0], s.list,
                                   programs);
    Figures f;
    f.wall =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    f.own = CpuMs(RUSAGE_SELF) - own0;
    f.children = CpuMs(RUSAGE_CHILDREN) - children0;
    f.programs = 2 + long(s.list.devices.size()) + s.stale;
    if (!r) Die(std::string(s.what) + ": " + r.error().text());
    const size_t after = RouteCount();
    if (after != s.list.devices.size()) {
      Die(std::string(s.what) + ": " + std::to_string(before) + " -> " +
          std::to_string(after) + " routes");
    }
    sums[i].Add(f);
  }
}

void PrintRow(const char* what, const Figures& f, int rounds) {
  std::printf("  %-30s %6ld %10.1f %10.1f %7.2f%% %10.1f %8.3f\n", what,
              f.programs / rounds, f.wall / rounds, f.own / rounds,
              100 * f.own / f.wall, f.children / rounds,
              f.own / double(f.programs));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 3000};
  if (rounds < 1) Die("rounds must be at least 1");

  if (unshare(CLONE_NEWNET) != 0) Die("unshare(CLONE_NEWNET) (run as root)");
  Ip({"link", "add", "vn-center", "type", "veth", "peer", "name", "vn-peer"});
  if (auto r = gatewaycmd::configure({}); !r) Die(r.error().text());

  char tmpl[] = "/tmp/vn-apply-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const std::string dir = tmpl;
  const std::string state = dir + "/state";
  const std::string awg = dir + "/awg";
  if (mkdir(state.c_str(), 0700) != 0) Die("mkdir");
  FILE* f = std::fopen(awg.c_str(), "w");
  if (f == nullptr) Die("stand-in awg");
  std::fputs("#!/bin/sh\nexec cat \"$3\" >/dev/null\n", f);
  std::fclose(f);
  chmod(awg.c_str(), 0700);
  exec::Programs programs;
  programs.awg = awg;

  std::map<int, std::vector<Figures>> sums;
  for (int round = 0; round < rounds; ++round) {
    std::vector<int> order = sizes;
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (int n : order) RunSize(n, state, programs, sums[n]);
  }

  static const char* const kSteps[] = {
      "new list onto an empty tunnel", "the same list again",
      "as many other devices", "the empty list"};
  std::printf("Apply, mean of %d rounds; own = this process's CPU time\n\n",
              rounds);
  std::printf("  %-30s %6s %10s %10s %8s %10s %8s\n", "step", "progs",
              "wall ms", "own ms", "own %", "child ms", "own/prog");
  for (int n : sizes) {
    std::printf("devices: %d\n", n);
    Figures total;
    for (size_t i = 0; i < sums[n].size(); ++i) {
      PrintRow(kSteps[i], sums[n][i], rounds);
      total.Add(sums[n][i]);
    }
    PrintRow("all four", total, rounds);
  }

  unlink((state + "/peers.json").c_str());
  rmdir(state.c_str());
  unlink(awg.c_str());
  rmdir(dir.c_str());
  return 0;
}
