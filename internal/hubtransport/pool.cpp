// Pool: the idle hub connections and the claims waiting for one.
#include "internal/hubtransport/pool.h"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>

#include "internal/hubtransport/hub_connection.h"

namespace hubtransport::detail {

using boost::system::error_code;

// A claim waiting for a returned connection. Whoever takes it out of the
// waiters' list (a Put handing a connection over, or the claim's own time
// limit) completes it; under the pool's mutex that happens once.
struct Pool::Waiter {
  explicit Waiter(const asio::any_io_executor& ex)
      : timer(ex), home(&asio::query(ex, asio::execution::context)) {}
  asio::steady_timer timer;  // the claim's side only
  const asio::execution_context* home;
  std::shared_ptr<HubConnection> conn;
  // Resumes the claim; run on wake_ex.
  std::move_only_function<void()> wake;
  asio::any_io_executor wake_ex;

  // Takes the claim's resumption out and posts it.
  void Wake() {
    asio::post(wake_ex, [f = std::move(wake)]() mutable { f(); });
  }
};

bool Pool::Put(std::shared_ptr<HubConnection> c) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    auto now = Clock::now();
    return_gap_ += (std::min<Clock::duration>(now - last_return_, reuse_wait_) -
                    return_gap_) /
                   8;
    last_return_ = now;
    if (waiters_.empty()) {
      if (idle_.size() >= max_) return false;
      // The watch starts before the lock is released, so no claim can pop
      // the connection while its watch is being set up.
      c->StartIdleWatch();
      idle_.push_back(std::move(c));
      return true;
    }
    // The longest-waiting claim of the connection's own context, else the
    // longest-waiting one.
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const auto& x) { return x->home == c->home(); });
    if (it == waiters_.end()) it = waiters_.begin();
    w = std::move(*it);
    waiters_.erase(it);
    w->conn = std::move(c);
  }
  // Resumes the claim on its own executor; from here on the connection is
  // the claim's.
  w->Wake();
  return true;
}

// Queues the claim as a waiter, unless a connection came back (or the pool
// closed) since it looked, and arms its time limit.
//
// This object lives in the claim's coroutine frame, and the claim may be
// resumed on another thread of its context as soon as its waiter is
// queued: everything the call needs afterwards is copied first, and the
// time limit is armed before, so the claim's cancel (after its resumption)
// always comes after it.
struct Pool::WaitForReturn {
  std::shared_ptr<Pool> pool;
  std::shared_ptr<Waiter> w;

  template <class Handler>
  void operator()(Handler handler) const {
    std::shared_ptr<Pool> p = pool;
    std::shared_ptr<Waiter> waiter = w;
    std::unique_lock lock(p->mu_);
    if (!p->idle_.empty() || p->closed_) {
      lock.unlock();
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler)]() mutable { h(); });
      return;
    }
    waiter->wake_ex =
        asio::get_associated_executor(handler, waiter->timer.get_executor());
    waiter->wake = [h = std::move(handler)]() mutable { h(); };
    // Armed under the lock, which its handler takes too: it finds the
    // waiter queued even when the limit has passed already.
    waiter->timer.async_wait([p, waiter](error_code) {
      std::lock_guard lock(p->mu_);
      auto& waiters = p->waiters_;
      auto it = std::find(waiters.begin(), waiters.end(), waiter);
      if (it == waiters.end()) return;  // handed a connection
      waiters.erase(it);
      waiter->Wake();
    });
    // Once queued (and the lock released) the waiter may be served, and
    // the claim resumed and finished, at any time: its frame, this object
    // included, may be gone. Only the copies are used from here on.
    p->waiters_.push_back(std::move(waiter));
    lock.unlock();
    if (p->on_queued_) p->on_queued_();
  }
};

asio::awaitable<std::shared_ptr<HubConnection>> Pool::AwaitReturn() {
  std::shared_ptr<Pool> self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(mu_);
    size_t live = live_.load(std::memory_order_relaxed);
    size_t in_use = live > idle_.size() ? live - idle_.size() : 0;
    if (closed_ || reuse_wait_ <= Clock::duration::zero() ||
        in_use <= waiters_.size() ||
        Clock::now() - last_return_ > reuse_wait_ ||
        return_gap_ * static_cast<int64_t>(waiters_.size() + 1) >
            reuse_wait_ / 2) {
      co_return nullptr;
    }
  }
  auto w = std::make_shared<Waiter>(ex);
  w->timer.expires_after(reuse_wait_);
  // A named object: g++ 12 destroys temporaries with non-trivial
  // destructors inside a co_await expression twice.
  WaitForReturn wait{self, w};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      wait, asio::use_awaitable);
  std::shared_ptr<HubConnection> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(w->conn);
  }
  w->timer.cancel();
  co_return c;
}

std::shared_ptr<HubConnection> Pool::Pop(const asio::execution_context* home) {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                         [&](const auto& x) { return x->home() == home; });
  auto pos = it == idle_.rend() ? idle_.end() - 1 : std::next(it).base();
  auto c = std::move(*pos);
  idle_.erase(pos);
  c->StopIdleWatch();
  return c;
}

void Pool::OnWatchEnded(const std::shared_ptr<HubConnection>& c,
                        uint64_t watch) {
  {
    std::lock_guard lock(mu_);
    if (c->watch_ != watch) return;  // popped or closed with the pool
    auto it = std::find(idle_.begin(), idle_.end(), c);
    if (it == idle_.end()) return;
    ++c->watch_;
    idle_.erase(it);
  }
  // Out of the list, the connection is this handler's alone.
  c->Break(Error::Code("connection closed by the hub while idle"));
}

size_t Pool::Idle() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void Pool::CloseAll() {
  std::vector<std::shared_ptr<HubConnection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    for (auto& c : idle) ++c->watch_;
  }
  for (auto& c : idle) c->Close();
}

}  // namespace hubtransport::detail
