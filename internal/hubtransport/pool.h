// The pool of idle connections to the hub, and the claims that wait for
// one a round trip gives back.
//
// Threads: the list of idle connections, the waiting claims and each
// connection's watch number are guarded by the Pool's mutex, held for a
// push, a pop or a removal only. A pop cancels the idle watch under that
// mutex, so the watch's handler, whenever it runs, sees that it has lost
// the connection and leaves it alone. An idle connection's owner is the
// Pool (see conn.h).
#ifndef VELNOR_INTERNAL_HUBTRANSPORT_POOL_H_
#define VELNOR_INTERNAL_HUBTRANSPORT_POOL_H_

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace hubtransport::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class HubConnection;

// Idle connections, most recently used last. At most `max` are kept.
//
// A claim that finds none may wait a little for a connection that another
// round trip gives back, instead of opening one: under load, round trips end
// every few dozen microseconds, and with only `max` idle places most of the
// connections they give back would otherwise be closed while other claims
// open new ones. A returned connection goes to the longest-waiting claim
// before it is kept as idle; the idle limit is never exceeded.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // `reuse_wait`: the longest a claim waits for a returned connection; 0
  // never waits. `on_queued`, for tests: runs on the claim's thread each
  // time a claim has been queued as a waiter, before the call that queued
  // it returns; others may serve the claim meanwhile.
  Pool(size_t max, Clock::duration reuse_wait,
       std::function<void()> on_queued = {})
      : max_(max), reuse_wait_(reuse_wait), on_queued_(std::move(on_queued)) {}

  // Gives `c` to a waiting claim, or keeps it as idle and starts its idle
  // watch; false when neither is possible (the pool is full or closed),
  // and the caller must close `c`. The caller gives up `c` with a true
  // return: from then on it belongs to the pool or to the claim.
  bool Put(std::shared_ptr<HubConnection> c);
  // The most recently kept idle connection, its idle watch cancelled, or
  // null; one living on `home` (the caller's execution context) when there
  // is one. The caller owns it from then on; it still has to check that the
  // hub has not closed it (HubConnection::Reclaim).
  std::shared_ptr<HubConnection> Pop(const asio::execution_context* home);
  // For a claim that found no idle connection: waits, on the caller's
  // executor, for one that a round trip gives back (one of the caller's
  // execution context first), while one is likely to come soon: more
  // connections are in use than claims wait, the last one came back less
  // than the reuse wait ago, and at the recent rate of returns this claim's
  // turn (after the claims already waiting) comes within half the reuse
  // wait. So a
  // light load, where connections come back seldom, never waits. At most
  // the reuse wait. Null when none came: the caller opens one. A
  // connection handed over this way was in use a moment ago and is not
  // checked again.
  asio::awaitable<std::shared_ptr<HubConnection>> AwaitReturn();
  // Refuses further Puts and closes every idle connection.
  void CloseAll();

  // Connections of this pool's transport that exist, idle or not.
  void Opened() { live_.fetch_add(1, std::memory_order_relaxed); }
  void Closed() { live_.fetch_sub(1, std::memory_order_relaxed); }
  // A new connection reached the hub.
  void Connected() { connected_.fetch_add(1, std::memory_order_relaxed); }

  // What Transport::Connections reports.
  size_t Live() const { return live_.load(std::memory_order_relaxed); }
  size_t Idle();
  uint64_t ConnectedTotal() const {
    return connected_.load(std::memory_order_relaxed);
  }

 private:
  friend class HubConnection;
  struct Waiter;
  struct WaitForReturn;
  // The idle watch of `c`, number `watch`, ended: unless the connection
  // was popped (or closed with the pool) since, it is forgotten and closed.
  void OnWatchEnded(const std::shared_ptr<HubConnection>& c, uint64_t watch);

  std::mutex mu_;
  std::vector<std::shared_ptr<HubConnection>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;  // oldest first
  Clock::time_point last_return_{};
  // Moving average (weight 1/8) of the time between two connections coming
  // back, each capped at the reuse wait: the wait a claim can expect.
  Clock::duration return_gap_{};
  size_t max_;
  Clock::duration reuse_wait_;
  bool closed_ = false;
  std::atomic<size_t> live_{0};
  std::atomic<uint64_t> connected_{0};
  const std::function<void()> on_queued_;
};

}  // namespace hubtransport::detail

#endif  // VELNOR_INTERNAL_HUBTRANSPORT_POOL_H_
