#include "cmd/velnor-connect-gateway/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace gatewaycmd {
namespace {

// A service manager's socket that nobody reads: its queue fills after a few
// datagrams. Every notice after that must be dropped at once, never wait,
// since the main task sends one after each pass.
TEST(Notify, AServiceManagerThatReadsNothingNeverStopsTheSender) {
  int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  std::string name = "@vn-notify-test-" + std::to_string(::getpid());
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1);
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", name.c_str(), 1), 0);

  std::atomic<bool> finished = false;
  std::thread sender([&] {
    for (int i = 0; i < 200; ++i) notifyServiceManager("STATUS=serving");
    finished = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(finished) << "a notice waited for the full queue";
  // The notices that fitted were delivered whole.
  char got[64] = {};
  EXPECT_EQ(::recv(receiver, got, sizeof got, MSG_DONTWAIT), 14);
  EXPECT_STREQ(got, "STATUS=serving");
  // Closing the receiver ends a send that waits, so the thread can be joined
  // whatever the outcome.
  ::close(receiver);
  sender.join();
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace gatewaycmd
