// Start of the real gateway binary, from exec to its listener being open,
// with an empty state directory and the programs' own time taken out.
//
//   startup_bench GATEWAY STANDIN [rounds]   (as root; default 20 rounds)
//
// The process enters a network namespace and a mount namespace of its own,
// creates vn-center (a veth) and overlays /usr/sbin/ip, /usr/sbin/nft and
// /usr/lib/velnor-connect/awg with STANDIN, a static program that does no
// work (bench/startup_standin.cpp). The gateway reports READY=1 on
// NOTIFY_SOCKET right after its listener opened; that is the end mark.
//
// Each round starts the gateway once and then, through the same exec::Run
// the gateway uses, runs the stand-in with each command line of a start (so
// program starts are measured side by side with the gateway, under the same
// load). Figures, as medians over the rounds:
//   wall      exec to READY=1
//   programs  the programs one start ran (counted by the stand-in's log)
//             times the median wall time of running one through exec::Run
//   own wall  wall - programs
//   own CPU   CPU time of every thread of the gateway up to READY=1, from
//             /proc/PID/task/*/schedstat; children are separate processes
//             and not in it
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/exec/exec.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kPrivateKey =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "startup_bench: %s (%s)\n", what.c_str(),
               std::strerror(errno));
  std::exit(1);
}

void Must(bool ok, const std::string& what) {
  if (!ok) Die(what);
}

void Ip(std::vector<std::string> args) {
  Must(exec::Run({}, {"/usr/sbin/ip", std::move(args), std::nullopt, false})
           .has_value(),
       "ip command");
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  Must(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// CPU milliseconds of every thread of `pid` so far.
double ThreadsCpuMs(pid_t pid) {
  double ns = 0;
  for (const auto& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "schedstat");
    double on_cpu = 0;
    in >> on_cpu;
    ns += on_cpu;
  }
  return ns / 1e6;
}

size_t Lines(const std::string& path) {
  std::ifstream in(path);
  return size_t(std::count(std::istreambuf_iterator<char>(in),
                           std::istreambuf_iterator<char>(), '\n'));
}

// The command lines a start with an empty state runs, as the gateway runs
// them (the nft script's text does not matter to the stand-in).
std::vector<exec::Command> StartCommands(const std::string& state) {
  std::vector<exec::Command> c;
  for (const char* a : {"10.240.0.1/32", "172.30.0.1/32", "192.168.240.1/32"}) {
    c.push_back({"/usr/sbin/ip",
                 {"address", "replace", a, "dev", "vn-center"},
                 std::nullopt,
                 false});
  }
  c.push_back({"/usr/sbin/ip",
               {"link", "set", "vn-center", "mtu", "1280", "up"},
               std::nullopt,
               false});
  c.push_back({"/usr/sbin/nft",
               {"list", "table", "inet", "velnor_connect_gateway"},
               std::nullopt,
               true});
  c.push_back({"/usr/sbin/nft", {"-f", "-"}, std::string(2048, '#'), false});
  c.push_back({"/usr/lib/velnor-connect/awg",
               {"syncconf", "vn-center", state + "/.peers-1"},
               std::nullopt,
               false});
  c.push_back({"/usr/sbin/ip",
               {"-j", "-4", "route", "show", "dev", "vn-center"},
               std::nullopt,
               true});
  return c;
}

struct World {
  std::string dir, config, state, log, notify_path;
  int notify = -1;
};

// Namespaces, vn-center, the stand-ins, the configuration and the socket.
World Build(const std::string& standin) {
  Must(unshare(CLONE_NEWNET | CLONE_NEWNS) == 0, "unshare (run as root)");
  Must(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
       "private mounts");
  Ip({"link", "set", "lo", "up"});
  Ip({"link", "add", "vn-center", "type", "veth", "peer", "name", "vn-peer"});

  World w;
  char tmpl[] = "/tmp/vn-startup-bench-XXXXXX";
  Must(mkdtemp(tmpl) != nullptr, "mkdtemp");
  w.dir = tmpl;
  w.config = w.dir + "/gateway.json";
  w.state = w.dir + "/state";
  w.log = w.dir + "/programs.log";
  w.notify_path = w.dir + "/notify";
  Must(mkdir(w.state.c_str(), 0700) == 0, "mkdir state");
  WriteFile(w.config,
            std::string("{\"hub\":\"http://10.20.0.5:8080\",\"gateway_key\":"
                        "\"bench-key\",\"private_key\":\"") +
                kPrivateKey + "\"}",
            0600);

  const std::string lower = w.dir + "/usr-lib";
  fs::create_directories(lower + "/velnor-connect");
  fs::copy_file(standin, lower + "/velnor-connect/awg");
  Must(chmod((lower + "/velnor-connect/awg").c_str(), 0755) == 0, "chmod awg");
  const std::string opts = "lowerdir=" + lower + ":/usr/lib";
  Must(mount("vn-startup-bench", "/usr/lib", "overlay", MS_RDONLY,
             opts.c_str()) == 0,
       "overlay /usr/lib");
  for (const char* p : {"/usr/sbin/ip", "/usr/sbin/nft"}) {
    Must(mount(standin.c_str(), p, nullptr, MS_BIND, nullptr) == 0,
         std::string("bind over ") + p);
  }
  auto listing =
      exec::Run({}, {"/usr/sbin/ip", {"-j", "route"}, std::nullopt, true});
  Must(listing && *listing == "[]", "the stand-in is not in place");

  w.notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, w.notify_path.c_str(), sizeof addr.sun_path - 1);
  Must(bind(w.notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
       "bind notify socket");
  return w;
}

struct Start {
  double wall_ms = 0;
  double cpu_ms = 0;
  size_t programs = 0;
};

// One start from an empty state directory, ended by SIGTERM once ready.
Start StartOnce(const World& w, const std::string& gateway) {
  fs::remove(w.state + "/peers.json");
  fs::remove(w.log);
  std::vector<std::string> env_text = {"NOTIFY_SOCKET=" + w.notify_path,
                                       "VN_STANDIN_LOG=" + w.log};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {gateway, "-config", w.config, "-state-dir",
                                   w.state};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const auto t0 = Clock::now();
  Must(posix_spawn(&pid, gateway.c_str(), nullptr, nullptr, argv.data(),
                   envp.data()) == 0,
       "spawn " + gateway);
  char buf[64] = {};
  pollfd p{w.notify, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) {
    kill(pid, SIGKILL);
    Die("the gateway did not report READY=1 within 10 s");
  }
  ssize_t n = recv(w.notify, buf, sizeof buf - 1, 0);
  const auto t1 = Clock::now();
  Start s;
  s.cpu_ms = ThreadsCpuMs(pid);
  s.wall_ms = Ms(t1 - t0);
  if (n <= 0 || std::string_view(buf, size_t(n)) != "READY=1") {
    Die("unexpected notification");
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // STOPPING=1 comes on the way out; drop it.
  while (recv(w.notify, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("the gateway did not stop cleanly");
  }
  s.programs = Lines(w.log);
  return s;
}

// Median wall time of running one stand-in through exec::Run, over the
// command lines of a start.
double ProgramMs(const World& w) {
  std::vector<double> each;
  for (const auto& cmd : StartCommands(w.state)) {
    const auto t0 = Clock::now();
    (void)exec::Run({}, cmd);  // "nft list" fails by design
    each.push_back(Ms(Clock::now() - t0));
  }
  return Median(each);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: startup_bench GATEWAY STANDIN [rounds]\n");
    return 2;
  }
  const std::string gateway = fs::absolute(argv[1]);
  const std::string standin = fs::absolute(argv[2]);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 20;
  World w = Build(standin);

  std::vector<double> wall, cpu, program, own;
  size_t programs = 0;
  for (int r = 0; r < rounds; ++r) {
    Start s = StartOnce(w, gateway);
    double one = ProgramMs(w);
    programs = s.programs;
    wall.push_back(s.wall_ms);
    cpu.push_back(s.cpu_ms);
    program.push_back(one * double(s.programs));
    own.push_back(s.wall_ms - one * double(s.programs));
  }
  std::printf("startup, empty state, median of %d rounds\n", rounds);
  std::printf("  %-34s %8.2f ms\n", "wall, exec to listener open",
              Median(wall));
  std::printf("  %-34s %8.2f ms  (%zu programs)\n", "programs (stand-ins)",
              Median(program), programs);
  std::printf("  %-34s %8.2f ms\n", "own wall (wall - programs)", Median(own));
  std::printf("  %-34s %8.2f ms\n", "own CPU, all gateway threads",
              Median(cpu));

  fs::remove_all(w.dir);
  return 0;
}
