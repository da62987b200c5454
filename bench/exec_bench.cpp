// Cost of starting a program through exec::Run compared with a bare
// posix_spawn + waitpid of the same program, in the same run: /bin/true is
// started 1,000 times each way, in interleaved rounds so that drift of the
// machine affects both alike. Prints the time per start and the ratio
// Run / bare.
//
//   exec_bench [starts]   (default 1000)
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/exec/exec.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTrue = "/bin/true";
constexpr int kRounds = 10;

bool Bare() {
  char* argv[] = {const_cast<char*>(kTrue), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, kTrue, nullptr, nullptr, argv, environ) != 0) {
    return false;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool ThroughRun() {
  return exec::Run({}, {kTrue, {}, std::nullopt, false}).has_value();
}

// Runs `start` n times; returns the elapsed time, or a negative duration on
// the first failure.
template <class F>
Clock::duration Time(F start, int n) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!start()) return Clock::duration(-1);
  }
  return Clock::now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (starts < kRounds) starts = kRounds;
  const int per_round = starts / kRounds;
  // Warm the page cache and the dynamic loader's files.
  Time(Bare, 20);
  Time(ThroughRun, 20);

  Clock::duration bare{}, run{};
  for (int round = 0; round < kRounds; ++round) {
    auto b = Time(Bare, per_round);
    auto r = Time(ThroughRun, per_round);
    if (b.count() < 0 || r.count() < 0) {
      std::fprintf(stderr, "a start of %s failed\n", kTrue);
      return 1;
    }
    bare += b;
    run += r;
  }
  const int n = per_round * kRounds;
  auto us = [n](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / n;
  };
  std::printf("starts each way:      %d\n", n);
  std::printf("bare posix_spawn:     %.1f us per start\n", us(bare));
  std::printf("exec::Run:            %.1f us per start\n", us(run));
  std::printf("ratio Run / bare:     %.3f (target <= 1.10)\n",
              us(run) / us(bare));
  return 0;
}
