/*
 * Ends contexts and tells whoever waits on them. A shared State keeps the error, the deadline and
 * the callbacks under one mutex; the first End stores the error, wakes blocked waiters and then
 * runs the callbacks one by one with the mutex released. Derive links a child to its parent
 * through such a callback, so an end travels down the tree, while one background thread ends
 * contexts at their own deadline. That link and the deadline queue hold weak pointers, so neither
 * keeps a context alive.
 */
#include "internal/context/context.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ctx {
namespace detail {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  // In registration order, so by id. Few per context: the exchange's own
  // and a child's; kept inline.
  boost::container::small_vector<std::pair<uint64_t, std::function<void()>>, 2>
      callbacks;
  // The callback being run by End, so Unsubscribe can wait for it.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  // Our registration on the parent; released by Cancel.
  Subscription parent_sub;
  // Set when the deadline thread holds an entry for us (our own deadline).
  bool queued = false;

  // Only the first call has an effect: the error is never replaced, and so a single thread ever
  // runs the callbacks of a State.
  void End(const Error& e) {
    std::unique_lock lock(mu);
    if (err) return;
    err = e;
    cv.notify_all();
    // Each callback leaves the list before it runs, and the list is read afresh after it, because
    // an Unsubscribe may remove a later entry while the mutex is free.
    while (!callbacks.empty()) {
      uint64_t id = callbacks.front().first;
      std::function<void()> fn = std::move(callbacks.front().second);
      callbacks.erase(callbacks.begin());
      running_id = id;
      running_thread = std::this_thread::get_id();
      // A callback may lock this same mutex, as the one made in Derive does to read the parent's
      // error.
      lock.unlock();
      fn();
      lock.lock();
      // The mutex stays held until fn is destroyed at the end of this pass, so a waiter in
      // Unsubscribe resumes after the captures are gone too.
      running_id = 0;
      cv.notify_all();
    }
  }

  void Unsubscribe(uint64_t id) {
    std::unique_lock lock(mu);
    auto it = std::find_if(callbacks.begin(), callbacks.end(),
                           [id](const auto& c) { return c.first == id; });
    if (it != callbacks.end()) {
      callbacks.erase(it);
      return;
    }
    // A callback that drops its own subscription would otherwise wait for itself forever.
    if (running_thread == std::this_thread::get_id()) return;
    cv.wait(lock, [&] { return running_id != id; });
  }
};

namespace {

// One thread ends contexts whose deadline has passed. Started on first use,
// it lives as long as the process.
class DeadlineThread {
 public:
  static DeadlineThread& Get() {
    static DeadlineThread* t = new DeadlineThread();
    return *t;
  }

  // Drops the entry of a context released before its deadline, so
  // short-lived contexts with long deadlines don't pile up here.
  void Remove(Clock::time_point when, const State* s) {
    std::lock_guard lock(mu_);
    auto [first, last] = queue_.equal_range(when);
    for (auto it = first; it != last;) {
      auto held = it->second.lock();
      // Several contexts can share one time point, so the pointer decides which entry goes;
      // expired entries met on the way are swept out as well.
      if (!held || held.get() == s) {
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  void Add(Clock::time_point when, std::weak_ptr<State> s) {
    std::lock_guard lock(mu_);
    // Only a new front entry shortens the thread's sleep. If it sleeps towards 30 ms, an entry for
    // 10 s needs no wake-up.
    bool earliest = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, std::move(s));
    if (earliest) cv_.notify_one();
  }

 private:
  DeadlineThread() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto s = queue_.begin()->second.lock();
      queue_.erase(queue_.begin());
      if (!s) continue;
      // End runs callbacks, and one that calls a Cancel can come back to Remove, which takes this
      // mutex.
      lock.unlock();
      s->End(Error::Code(kDeadlineExceeded));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<State>> queue_;
};

}  // namespace

size_t PendingDeadlines() { return DeadlineThread::Get().Pending(); }

}  // namespace detail

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Subscription::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->Unsubscribe(id_);
  id_ = 0;
  state_.reset();
}

Context::Context() = default;

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->err.has_value();
}

std::optional<Error> Context::Err() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

Subscription Context::OnDone(std::function<void()> fn) const {
  if (!s_) return {};
  std::unique_lock lock(s_->mu);
  if (s_->err) {
    lock.unlock();
    fn();
    return {};
  }
  // Ids start at 1, which leaves 0 to mark a Subscription that holds nothing.
  uint64_t id = s_->next_id++;
  s_->callbacks.emplace_back(id, std::move(fn));
  return Subscription(s_, id);
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (!s_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_until(lock, until, [&] { return s_->err.has_value(); });
}

void Context::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->err.has_value(); });
}

void Cancel::operator()() {
  if (!s_) return;
  // Emptying the handle first turns a repeated call into a no-op, while the local pointer keeps
  // the State alive through the steps below.
  auto s = std::move(s_);
  s->End(Error::Code(kCanceled));
  // No lock may be held here: Reset can wait for the parent's callback, which may itself be
  // waiting for this State's mutex inside End.
  s->parent_sub.Reset();
  if (s->queued) detail::DeadlineThread::Get().Remove(*s->deadline, s.get());
}

namespace {

std::shared_ptr<detail::State> Derive(
    const Context& parent_ctx, const std::shared_ptr<detail::State>& parent,
    std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<detail::State>();
  s->deadline = deadline;
  if (parent) {
    std::weak_ptr<detail::State> weak = s;
    std::weak_ptr<detail::State> weak_parent = parent;
    // If the parent has already ended, the callback runs inside this call and the child is born
    // ended. It locks the child's mutex, so that is taken only afterwards.
    auto sub = parent_ctx.OnDone([weak, weak_parent] {
      if (auto child = weak.lock()) {
        std::optional<Error> e;
        if (auto p = weak_parent.lock()) {
          std::lock_guard lock(p->mu);
          e = p->err;
        }
        child->End(e ? *e : Error::Code(kCanceled));
      }
    });
    std::lock_guard lock(s->mu);
    s->parent_sub = std::move(sub);
  }
  return s;
}

}  // namespace

std::pair<Context, Cancel> WithCancel(const Context& parent) {
  auto s = Derive(parent, parent.s_, parent.Deadline());
  return {Context(s), Cancel(s)};
}

std::pair<Context, Cancel> WithDeadline(const Context& parent,
                                        Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) {
    // The parent ends first anyway; its end and error are ours.
    return WithCancel(parent);
  }
  auto s = Derive(parent, parent.s_, deadline);
  // A deadline already reached never enters the queue. If the parent had ended too, Derive has
  // stored its error and this End changes nothing.
  if (Clock::now() >= deadline) {
    s->End(Error::Code(kDeadlineExceeded));
  } else {
    s->queued = true;
    detail::DeadlineThread::Get().Add(deadline, s);
  }
  return {Context(s), Cancel(s)};
}

}  // namespace ctx
