/*
 * Checks the reading of the command line and the configuration from outside and from inside. From
 * outside, the built program runs in a child process, and its exit status and output streams are
 * compared with the expected ones. From inside, parseCommandLine and loadStage are called directly
 * and the values they return are checked. The fixture gives each test a new temporary directory
 * holding one readable configuration, and the tests add files there with the content and mode a
 * case needs.
 */
#include "cmd/velnor-connect-gateway/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace gatewaycmd {
namespace {

namespace fs = std::filesystem;

// Repeats the option texts of parseCommandLine and the two default paths of run.h, so a change
// there must be made here too. The name in the first line is the default `argv0` of RunBinary.
constexpr char kUsage[] =
    "Usage of velnor-connect-gateway:\n"
    "  -config string\n"
    "    \tRoot-only gateway configuration (default "
    "\"/etc/velnor-connect/gateway.json\")\n"
    "  -state-dir string\n"
    "    \tOwned runtime directory (default "
    "\"/var/lib/velnor-connect-gateway\")\n";

// Has no line end: loadStage returns the bare text, while the program's standard error adds a
// newline.
constexpr char kUnavailable[] = "CONNECT_GATEWAY_CONFIG_UNAVAILABLE";

// A status of -1 stands for a child that did not exit by itself, for example one killed by a
// signal.
struct Exit {
  int status = -1;
  std::string out, err;
};

// Reads until end of file, which a pipe reports only when no write end is open. RunBinary
// therefore closes its own write ends first; otherwise this would wait forever after the child has
// gone.
std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
  return s;
}

// Runs the built program with `argv0` as its invocation name.
Exit RunBinary(const std::vector<std::string>& args,
               const std::string& argv0 = "velnor-connect-gateway") {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer. If it fails, the child leaves
    // with 127, a status that no case expects, and without running the test process's exit
    // handlers.
    argv.push_back(nullptr);
    ::execv(GATEWAY_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Exit e;
  // The outputs are small: the pipes never fill while the other is read.
  e.err = Drain(err[0]);
  e.out = Drain(out[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return e;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/run-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Needs `dir_` set already, since Put builds its path from it.
    good_ =
        Put("good.json", R"({"hub":"http://10.20.0.5:8080","gateway_key":"k",)"
                         R"("private_key":"p"})");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Put(const std::string& name, std::string_view content,
                  mode_t mode = 0600) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    // The mode given to open is cut by the umask and ignored for a file that exists. With a umask
    // of 022, 0620 would become 0600 and the case would test nothing; "c.json" is also reused from
    // case to case.
    EXPECT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
    return path;
  }

  std::string dir_;
  std::string good_;
};

TEST_F(RunTest, ProgramExitsAndStandardError) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string unavailable = std::string(kUnavailable) + "\n";
  // The content is acceptable, so only the mode 0644 can make the read fail.
  const std::string bad_mode = Put("mode.json", "{}", 0644);
  // A readable configuration whose hub the next stage refuses, so the
  // program ends right after reading it without touching the host.
  const std::string loopback_hub = Put(
      "loopback.json", R"({"hub":"http://127.0.0.1:8080","gateway_key":"k"})");
  const std::string invalid = "CONNECT_GATEWAY_CONFIG_INVALID\n";
  // A repeated option takes its last value, so swapping the two files swaps the outcome. Options
  // end at the first plain word or at "--": in "extra -h" the help request is itself a leftover
  // argument and the status is 1, whereas "-h extra" has already ended with 0.
  for (const auto& c : std::vector<Case>{
           {{"-config", loopback_hub}, 1, invalid},
           {{"--config=" + loopback_hub, "-state-dir", "/nowhere"}, 1, invalid},
           {{"-config", loopback_hub, "-config", bad_mode}, 1, unavailable},
           {{"-config", bad_mode, "-config", loopback_hub}, 1, invalid},
           {{"-h"}, 0, kUsage},
           {{"--help"}, 0, kUsage},
           {{"-h", "extra"}, 0, kUsage},
           {{"-verbose"},
            2,
            std::string("flag provided but not defined: -verbose\n") + kUsage},
           {{"-config"},
            2,
            std::string("flag needs an argument: -config\n") + kUsage},
           {{"---x"}, 2, std::string("bad flag syntax: ---x\n") + kUsage},
           {{"extra", "-h"}, 1, "unexpected arguments\n"},
           {{"-config", good_, "extra"}, 1, "unexpected arguments\n"},
           {{"--", "-config", good_}, 1, "unexpected arguments\n"},
           {{"-config="}, 1, unavailable},
           {{"-config", dir_ + "/missing.json"}, 1, unavailable},
           {{"-config", bad_mode}, 1, unavailable},
           {{"-config", good_, "-config", bad_mode}, 1, unavailable},
       }) {
    Exit e = RunBinary(c.args);
    std::string where = testing::PrintToString(c.args);
    EXPECT_EQ(e.status, c.status) << where;
    EXPECT_EQ(e.err, c.err) << where;
    // Even the help text goes to standard error.
    EXPECT_EQ(e.out, "") << where;
  }

  // The usage names the program as it was invoked.
  Exit e = RunBinary({"-help"}, "./bin/gw");
  EXPECT_EQ(e.status, 0);
  EXPECT_TRUE(e.err.starts_with("Usage of ./bin/gw:\n  -config string\n"))
      << e.err;
}

// An option that needs a value takes the next word even if it starts with a dash. Here
// "-state-dir" becomes the configuration path, and the state directory keeps its default.
TEST_F(RunTest, CommandLineValues) {
  std::vector<std::string> words{"gw", "-config", "-state-dir"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  CommandLine cl = parseCommandLine(static_cast<int>(argv.size()), argv.data());
  EXPECT_FALSE(cl.exit_status);
  EXPECT_EQ(cl.config_path, "-state-dir");
  EXPECT_EQ(cl.state_dir, kDefaultStateDir);

  // With a count of 1 only the program name is read, so both options are absent.
  cl = parseCommandLine(1, argv.data());
  EXPECT_EQ(cl.config_path, kDefaultConfigPath);
  EXPECT_TRUE(cl.rest.empty());
}

TEST_F(RunTest, LoadStageReadsTheConfiguration) {
  struct Case {
    std::string content;
    mode_t mode;
    std::string want;  // "hub|gateway_key|private_key|metrics" or the error
  };
  // Keys match in any letter case and a later duplicate wins, so "HUB" then "hub" gives "h2";
  // unknown keys are skipped and null leaves a field empty. The last two cases mark the size
  // limit: 2 + 1048574 bytes is exactly 1 MiB and is read, one byte more is refused.
  for (const auto& c : std::vector<Case>{
           {R"({"hub":"h","gateway_key":"g","private_key":"p"})", 0600,
            "h|g|p|"},
           {R"({"HUB":"h","Gateway_Key":"g","comment":"x","hub":"h2"})", 0600,
            "h2|g||"},
           {R"({"hub":null,"private_key":"p"})"
            "\n",
            0600, "||p|"},
           {"null", 0600, "|||"},
           {"{}", 0600, "|||"},
           // The metrics address is read as text; judged at start.
           {R"({"hub":"h","Metrics":"127.0.0.1:9181"})", 0600,
            "h|||127.0.0.1:9181"},
           {R"({"metrics":"not an address"})", 0600, "|||not an address"},
           {R"({"metrics":""})", 0600, "|||"},
           {R"({"metrics":9181})", 0600, kUnavailable},
           {R"({"hub":1})", 0600, kUnavailable},
           {R"({"hub":"h"} x)", 0600, kUnavailable},
           {"[]", 0600, kUnavailable},
           {"", 0600, kUnavailable},
           {R"({"hub":"h"})", 0644, kUnavailable},
           // Writable by others without being readable by them.
           {R"({"hub":"h"})", 0620, kUnavailable},
           {R"({"hub":"h"})", 0602, kUnavailable},
           {"{}" + std::string(1048575, ' '), 0600, kUnavailable},
           {"{}" + std::string(1048574, ' '), 0600, "|||"},
       }) {
    CommandLine cl;
    cl.config_path = Put("c.json", c.content, c.mode);
    cl.state_dir = "/state";
    auto got = loadStage(cl);
    std::string text = got ? got->config.Hub + "|" + got->config.GatewayKey +
                                 "|" + got->config.PrivateKey + "|" +
                                 got->config.Metrics
                           : got.error().text();
    // The cut to 60 characters keeps the megabyte cases out of the failure message.
    EXPECT_EQ(text, c.want) << c.content.substr(0, 60);
    if (got) {
      EXPECT_EQ(got->state_dir, "/state");
    }
  }

  CommandLine cl;
  // This file can be read, so the error can come only from the leftover argument.
  cl.config_path = good_;
  cl.rest = {"extra"};
  auto got = loadStage(cl);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "unexpected arguments");
}

}  // namespace
}  // namespace gatewaycmd
