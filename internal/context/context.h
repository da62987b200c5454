// Contexts: a cancellation signal with an optional deadline, derived from a
// parent. Every operation that waits on the network or on a program takes one,
// and its end reaches that wait at once through OnDone.
//
// A Context is a cheap, copyable handle; all copies see the same state. It is
// safe to use from any thread. A derived context ends when its parent ends,
// when its deadline passes, or when its Cancel is called, whichever is first;
// its error is then "context canceled" or "context deadline exceeded" (a
// child that ends because its parent ended reports the parent's error).
#ifndef VELNOR_INTERNAL_CONTEXT_CONTEXT_H_
#define VELNOR_INTERNAL_CONTEXT_CONTEXT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/errors/error.h"

namespace ctx {

using Clock = std::chrono::steady_clock;

namespace detail {
struct State;
// How many contexts the deadline thread is holding; for tests.
size_t PendingDeadlines();
}  // namespace detail

inline constexpr const char* kCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// A registration made by Context::OnDone. Destroying it (or calling Reset)
// unregisters the callback; once that returns, the callback is neither
// running on another thread nor going to run. Movable, not copyable.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<detail::State> s, uint64_t id)
      : state_(std::move(s)), id_(id) {}
  Subscription(Subscription&& o) noexcept
      : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }

  void Reset();

 private:
  std::weak_ptr<detail::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, has no deadline.
  Context();

  bool Done() const;
  // The reason the context ended; nullopt while it has not.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Calls `fn` once when the context ends; at once, on the calling thread,
  // when it has already ended. Otherwise `fn` runs on the thread that ends
  // the context (a Cancel caller or the deadline thread), so it must be short
  // and must not block; typically it kills a child or posts to an executor.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

  // Blocks the calling thread until the context ends or `until` passes.
  // Returns true when the context has ended.
  bool WaitUntil(Clock::time_point until) const;
  void Wait() const;

 private:
  friend class Cancel;
  friend std::pair<Context, class Cancel> WithCancel(const Context&);
  friend std::pair<Context, class Cancel> WithDeadline(const Context&,
                                                       Clock::time_point);
  explicit Context(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}

  std::shared_ptr<detail::State> s_;  // null for the background context
};

// Ends its context with "context canceled" (if it has not ended yet) and
// detaches it from its parent. Calling it again is harmless. Destroying a
// Cancel without calling it also releases the context: a derived context
// never outlives the scope that made it by accident.
class Cancel {
 public:
  Cancel() = default;
  explicit Cancel(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}
  Cancel(Cancel&&) noexcept = default;
  Cancel& operator=(Cancel&& o) noexcept {
    if (this != &o) {
      (*this)();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  ~Cancel() { (*this)(); }

  void operator()();

 private:
  std::shared_ptr<detail::State> s_;
};

std::pair<Context, Cancel> WithCancel(const Context& parent);
std::pair<Context, Cancel> WithDeadline(const Context& parent,
                                        Clock::time_point deadline);
inline std::pair<Context, Cancel> WithTimeout(const Context& parent,
                                              Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace ctx

#endif  // VELNOR_INTERNAL_CONTEXT_CONTEXT_H_
