// Wall time of Apply for 1,000 devices with the real /usr/sbin/ip, in a
// network namespace of this process's own with a veth named vn-center, and a
// stand-in AmneziaWG tool that accepts any configuration. Run as root.
//
//   apply_bench [devices]   (default 1000)
//
// Four applies in a row: the list onto a tunnel without routes, the same
// list again, a list of as many other devices (every old route stale), and
// the empty list (every route stale).
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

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

// `n` devices with addresses from 10.240.<first>.0 upwards, sorted by id.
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
  size_t lines = 0;
  for (char c : *out) lines += c == '\n';
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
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

  struct Step {
    const char* what;
    PeerList list;
  };
  const Step steps[] = {
      {"new list onto an empty tunnel", Devices(n, 1)},
      {"the same list again", Devices(n, 1)},
      {"as many other devices", Devices(n, 64)},
      {"the empty list", PeerList{}},
  };
  std::printf("devices per list: %d\n", n);
  for (const auto& s : steps) {
    size_t before = RouteCount();
    auto t0 = Clock::now();
    auto r = connectgateway::Apply({}, state, testing_support::kKeys[0], s.list,
                                   programs);
    double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r) Die(std::string(s.what) + ": " + r.error().text());
    size_t after = RouteCount();
    std::printf("%-32s %8.0f ms  (routes %zu -> %zu)\n", s.what, ms, before,
                after);
  }
  unlink((state + "/peers.json").c_str());
  rmdir(state.c_str());
  unlink(awg.c_str());
  rmdir(dir.c_str());
  return 0;
}
