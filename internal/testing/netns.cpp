/*
 * Isolates a test process by unsharing its network namespace and then setting up links and
 * addresses through the ip program, run as a child process. Steps that isolation depends on go
 * through Must, which aborts; deleting a link goes through TryIp alone and may fail.
 */
#include "internal/testing/netns.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace testing_support {
namespace {

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test isolation failed: %s\n", what);
    std::abort();
  }
}

// Runs /usr/sbin/ip with `args` and returns whether it exited with 0.
bool TryIp(std::initializer_list<const char*> args) {
  pid_t pid = fork();
  Must(pid >= 0, "fork");
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>("/usr/sbin/ip")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit keeps the child from running the parent's exit handlers
    // or flushing its copied stdio buffers.
    _exit(127);
  }
  int status = 0;
  Must(waitpid(pid, &status, 0) == pid, "waitpid");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void RunIp(std::initializer_list<const char*> args) {
  Must(TryIp(args), "ip command");
}

}  // namespace

void EnterPrivateNetwork() {
  // unshare moves only the calling thread, and threads started later inherit its namespace, so
  // this has to run before any other thread exists.
  Must(unshare(CLONE_NEWNET) == 0, "unshare(CLONE_NEWNET) (run as root)");
  RunIp({"link", "set", "lo", "up"});
  std::string addr = std::string(kHubAddress) + "/32";
  RunIp({"address", "add", addr.c_str(), "dev", "lo"});
}

void AddVethPair(const char* name, const char* peer) {
  RunIp({"link", "add", name, "type", "veth", "peer", "name", peer});
}

void DeleteLink(const char* name) { TryIp({"link", "delete", name}); }

}  // namespace testing_support
