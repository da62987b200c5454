#include "internal/exec/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/standin.h"

namespace exec {
namespace {

using testing_support::Exists;
using testing_support::Lines;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteStandIn;

class ExecTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, std::string_view body) {
    return WriteStandIn(dir_.path(), name, "", body);
  }
  TempDir dir_;
};

TEST_F(ExecTest, PassesArgumentsAsSeparateWordsAndCapturesOutput) {
  std::string prog =
      Script("args", R"(for a in "$0" "$@"; do printf '[%s]\n' "$a"; done)");
  auto out = exec::Run({}, {prog, {"a b", "", "$HOME", "*", "x"}, {}, true});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, "[" + prog + "]\n[a b]\n[]\n[$HOME]\n[*]\n[x]\n");
}

TEST_F(ExecTest, FeedsInputWholeAndClosesIt) {
  // Larger than a pipe buffer, so feeding and collecting interleave.
  std::string input;
  for (int i = 0; input.size() < (3 << 20); ++i) {
    input += std::to_string(i) + "\n";
  }
  std::string prog = Script("cat", "exec /bin/cat");
  auto out = exec::Run({}, {prog, {}, input, true});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, input);

  auto empty = exec::Run({}, {prog, {}, std::string(), true});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST_F(ExecTest, StandardStreamsEnvironmentAndDirectory) {
  ASSERT_EQ(::setenv("VN_EXEC_TEST_VALUE", "inherited", 1), 0);
  std::string prog = Script("streams", R"(
readlink /proc/self/fd/0
readlink /proc/self/fd/2
printf '%s\n' "$VN_EXEC_TEST_VALUE"
pwd)");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto out = exec::Run({}, {prog, {}, {}, true});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(Lines(*out), (std::vector<std::string>{"/dev/null", "/dev/null",
                                                   "inherited", cwd}));

  // Output not captured goes to the null device too.
  std::string where = dir_.Join("stdout");
  std::string to_file =
      Script("stdout", "x=$(readlink /proc/$$/fd/1); echo \"$x\" > " + where);
  ASSERT_TRUE(exec::Run({}, {to_file, {}, {}, false}).has_value());
  EXPECT_EQ(ReadFile(where), "/dev/null\n");
}

TEST_F(ExecTest, ChildGetsNoDescriptorOfOurs) {
  // A descriptor without close-on-exec, as another thread might open one.
  int leaky = ::dup2(STDERR_FILENO, 57);
  ASSERT_EQ(leaky, 57);
  std::string prog = Script("fds", "exec /bin/ls /proc/self/fd");
  // With input and captured output, our pipe ends exist too.
  auto out = exec::Run({}, {prog, {}, std::string("x"), true});
  ::close(leaky);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // 3 is the directory ls itself opens to list.
  EXPECT_EQ(Lines(*out), (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST_F(ExecTest, ChildStartsWithEmptyMaskAndDefaultActions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign = {}, old_pipe = {}, old_usr1 = {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  ::sigaction(SIGUSR1, &ign, &old_usr1);

  std::string prog = Script(
      "sig",
      R"(exec /bin/sed -n 's/^Sig\(Blk\|Ign\):\t//p' /proc/self/status)");
  auto out = exec::Run({}, {prog, {}, {}, true});

  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  auto masks = Lines(*out);
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(std::stoull(masks[0], nullptr, 16), 0u) << "blocked";
  // Only the classic signals 1..31 are ours to judge: the C library keeps
  // its own internal real-time signals ignored across posix_spawn.
  EXPECT_EQ(std::stoull(masks[1], nullptr, 16) & 0x7fffffffu, 0u) << "ignored";
}

TEST_F(ExecTest, SucceedsOnlyOnExitStatusZero) {
  struct Case {
    std::string body;
    std::string error;  // empty: success
  };
  for (const auto& c : std::vector<Case>{
           {"exit 0", ""},
           {"exit 1", "exit status 1"},
           {"exit 7", "exit status 7"},
           {"kill -TERM $$", "killed by signal 15"},
           {"kill -KILL $$", "killed by signal 9"},
       }) {
    std::string prog = Script("status", c.body);
    auto r = exec::Run({}, {prog, {}, {}, false});
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.body << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().text(), c.error) << c.body;
    }
  }
}

TEST_F(ExecTest, LostExitStatusIsAFailure) {
  // With SIGCHLD ignored the kernel reaps children itself and their status
  // is gone; that must never read as success.
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ign, &old);
  // The pause lets the runner reach its wait first, which is the usual
  // case; a child already gone when the runner looks for it (ESRCH) is the
  // same loss seen earlier, and must fail as well.
  auto r = exec::Run({}, {Script("fails", "sleep 0.2; exit 1"), {}, {}, false});
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text() == "exit status lost" || r.error().Is(ESRCH))
      << r.error().text();
}

TEST_F(ExecTest, ProgramThatCannotStartFails) {
  std::string not_exec = dir_.Join("plain");
  testing_support::WriteFile(not_exec, "#!/bin/sh\nexit 0\n", 0600);
  struct Case {
    std::string path;
    int err;
  };
  for (const auto& c : std::vector<Case>{
           {dir_.Join("missing"), ENOENT},
           {not_exec, EACCES},
           {dir_.path(), EACCES},
       }) {
    auto r = exec::Run({}, {c.path, {}, std::string("input"), true});
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_TRUE(r.error().Is(c.err)) << c.path << ": " << r.error().text();
  }
}

TEST_F(ExecTest, EndedContextStartsNothing) {
  auto [c, cancel] = ctx::WithCancel({});
  cancel();
  std::string marker = dir_.Join("ran");
  std::string prog = Script("mark", "touch " + marker);
  auto r = exec::Run(c, {prog, {}, std::string("x"), true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), ctx::kCanceled);
  EXPECT_FALSE(Exists(marker));
}

// The stand-in writes its pid, then hangs; returns that pid once written.
pid_t WaitForPid(const std::string& pidfile) {
  for (int i = 0; i < 1000; ++i) {
    std::string s = ReadFile(pidfile);
    if (!s.empty() && s.back() == '\n') return std::atoi(s.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST_F(ExecTest, HangingProgramKilledAndReapedWhenContextEnds) {
  std::string pidfile = dir_.Join("pid");
  std::string prog =
      Script("hang", "echo $$ > " + pidfile + ".tmp; mv " + pidfile + ".tmp " +
                         pidfile + "; exec /bin/sleep 600");
  struct Case {
    bool capture;
    bool feed;
    bool by_deadline;
  };
  for (const auto& k : std::vector<Case>{
           {false, false, true}, {true, true, true}, {true, false, false}}) {
    ::unlink(pidfile.c_str());
    std::optional<std::string> input;
    if (k.feed) input = std::string(1 << 20, 'x');  // never read: blocks
    Result<std::string> r;
    if (k.by_deadline) {
      // Long enough for the start on a loaded machine; the program hangs.
      auto [c, cancel] = ctx::WithTimeout({}, std::chrono::seconds(2));
      r = exec::Run(c, {prog, {}, input, k.capture});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), ctx::kDeadlineExceeded);
    } else {
      auto [c, cancel] = ctx::WithCancel({});
      std::thread stopper([&, cancel = std::move(cancel)]() mutable {
        WaitForPid(pidfile);
        cancel();
      });
      r = exec::Run(c, {prog, {}, input, k.capture});
      stopper.join();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), ctx::kCanceled);
    }
    pid_t pid = WaitForPid(pidfile);
    ASSERT_GT(pid, 0);
    // Reaped: no zombie is left under that pid.
    EXPECT_FALSE(Exists("/proc/" + std::to_string(pid)));
  }
}

TEST_F(ExecTest, UnreadInputIsNoErrorAndRaisesNoSigpipe) {
  // SIGPIPE keeps its default action here: a write that raised it would end
  // the test binary.
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  std::string quits = Script("quits", "exec 0<&-; exit 0");
  std::string fails = Script("fails", "exec 0<&-; exit 3");
  std::string big(4 << 20, 'y');
  auto ok = exec::Run({}, {quits, {}, big, false});
  auto bad = exec::Run({}, {fails, {}, big, false});
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(ok.has_value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "exit status 3");
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(ExecTest, ConcurrentRunsKeepTheirOwnStreams) {
  std::string prog = Script("echo", R"(printf '%s' "$1"; exec /bin/cat)");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i) + ":";
        auto out = exec::Run({}, {prog, {tag}, tag, true});
        if (!out || *out != tag + tag) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace exec
