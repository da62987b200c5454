// Test support: a scripted hub on the hub address of the test's network
// namespace. It accepts connections on a port of its own and runs a script
// for each on a thread of its own; the script reads what arrived and writes
// exact answer bytes through a HubConn, and may close or cut the
// connection wherever the test wants.
//
// For test binaries that run in their own network namespace only (see
// netns.h).
#ifndef VELNOR_INTERNAL_TESTING_HUB_H_
#define VELNOR_INTERNAL_TESTING_HUB_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/testing/rawconn.h"

namespace testing_support {

// The hub's side of one accepted connection, used by its script's thread.
class HubConn : public RawConn {
 public:
  HubConn(int fd, int index) : RawConn(Adopted{fd}), index_(index) {}

  int index() const { return index_; }  // 0 for the first accepted

 private:
  int index_;
};

class ScriptedHub {
 public:
  using Script = std::function<void(HubConn&)>;

  // Listens on the hub address, on a port of its own. Each accepted
  // connection runs the oldest script queued with Expect; when none is
  // queued, `each`; with neither, it is closed at once. A connection ends
  // when its script returns.
  explicit ScriptedHub(Script each = nullptr);
  // Stops listening, ends every connection still open (so no script waits
  // for a client that is gone) and waits for every script to return.
  ~ScriptedHub();
  ScriptedHub(const ScriptedHub&) = delete;
  ScriptedHub& operator=(const ScriptedHub&) = delete;

  uint16_t port() const { return port_; }
  std::string authority() const;  // "10.20.0.5:port"
  // Queues `once` for the next connection without a script.
  void Expect(Script once);
  int accepted() const { return accepted_.load(); }
  // Waits for the scripts of all connections accepted so far.
  void Join();

 private:
  void AcceptLoop();

  Script each_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::deque<Script> queued_;
  std::vector<std::thread> scripts_;
  std::set<HubConn*> live_;  // connections whose script is running
  std::thread acceptor_;
};

// A port on the hub address that is bound but never listens: connecting to
// it is refused, and no other socket can be given it while this lives.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// `data` compressed in the gzip format, as a hub may send an answer.
std::string Gzip(std::string_view data);

// The value of `f`, which a script sets; a test failure and a default value
// when it is not ready within 30 seconds.
template <class T>
T Await(std::future<T> f) {
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "gave up waiting";
    if constexpr (!std::is_void_v<T>) {
      return T{};
    } else {
      return;
    }
  }
  return f.get();
}

}  // namespace testing_support

#endif  // VELNOR_INTERNAL_TESTING_HUB_H_
