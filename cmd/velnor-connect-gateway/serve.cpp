#include "cmd/velnor-connect-gateway/serve.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/logline/logline.h"

namespace gatewaycmd {
namespace {

using Clock = std::chrono::steady_clock;

// The things the supervision loop waits for. `done` is the one-slot queue
// of the serving task; the stop context, the ticker and the host watcher
// wake the same condition variable. A host change is taken `mend_delay`
// after the first wake-up, so a burst of changes costs one check.
struct LoopState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> done;
  bool stopped = false;
  std::optional<Clock::time_point> mend_due;
};

// A fixed-rate ticker whose channel holds one tick: a tick that falls due
// while the previous one is still pending is dropped, and ticks keep to the
// grid of `start` + k * period.
class Ticker {
 public:
  Ticker(Clock::time_point start, Clock::duration period)
      : start_(start), period_(period), next_(start + period) {}
  Clock::time_point next() const { return next_; }
  // Takes the pending tick at `now` (now >= next()).
  void Take(Clock::time_point now) {
    auto periods = (now - start_) / period_;
    next_ = start_ + (periods + 1) * period_;
  }

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace

Result<void> serve(const ctx::Context& stop, boost::asio::io_context& io,
                   httpserver::Handler handler,
                   const std::function<Result<void>(const ctx::Context&)>& pass,
                   const ServeSettings& settings) {
  auto acceptor = httpserver::Listen(io, settings.device, settings.port);
  if (!acceptor) return Fail(acceptor.error());

  std::optional<boost::asio::ip::tcp::acceptor> side_acceptor;
  if (settings.side) {
    auto a = httpserver::ListenAt(io, settings.side->address,
                                  settings.side->port);
    if (!a) return Fail(a.error());
    side_acceptor.emplace(std::move(*a));
  }

  auto state = std::make_shared<LoopState>();
  auto ended = [state](Error e) {
    std::lock_guard lock(state->mu);
    // The first server to end tells why.
    if (!state->done) state->done = std::move(e);
    state->cv.notify_all();
  };
  std::vector<boost::asio::io_context*> contexts = settings.contexts;
  if (contexts.empty()) contexts.push_back(&io);
  httpserver::Server server(std::move(contexts), std::move(handler), {},
                            settings.ledger);
  server.Serve(std::move(*acceptor), ended);
  std::optional<httpserver::Server> side;
  if (side_acceptor) {
    side.emplace(std::vector<boost::asio::io_context*>{&io},
                 settings.side->handler, settings.side->limits,
                 settings.side->ledger);
    side->Serve(std::move(*side_acceptor), ended);
  }
  if (settings.on_listening) settings.on_listening();

  auto stop_sub = stop.OnDone([state] {
    std::lock_guard lock(state->mu);
    state->stopped = true;
    state->cv.notify_all();
  });

  if (settings.watch) {
    settings.watch([state, delay = settings.mend_delay] {
      std::lock_guard lock(state->mu);
      if (!state->mend_due) state->mend_due = Clock::now() + delay;
      state->cv.notify_all();
    });
  }

  Ticker ticker(Clock::now(), settings.tick);
  for (;;) {
    std::unique_lock lock(state->mu);
    auto until = ticker.next();
    if (state->mend_due) until = std::min(until, *state->mend_due);
    // A host change taken while waiting may be due before `until`: the wait
    // then ends early and is made again with the nearer time.
    state->cv.wait_until(lock, until, [&] {
      return state->done.has_value() || state->stopped ||
             Clock::now() >= until ||
             (state->mend_due && *state->mend_due < until);
    });
    if (state->done) {
      // The server's error ends the run; the listener is already gone.
      return Fail(*state->done);
    }
    if (state->stopped) {
      lock.unlock();
      if (settings.on_stopping) settings.on_stopping();
      auto [shutdown, release] =
          ctx::WithTimeout(ctx::Context(), settings.shutdown_timeout);
      auto r = server.Shutdown(shutdown);
      if (side) {
        auto s = side->Shutdown(shutdown);
        if (r && !s) r = s;
      }
      return r;
    }
    auto now = Clock::now();
    if (state->mend_due && now >= *state->mend_due) {
      state->mend_due.reset();
      lock.unlock();
      if (settings.mend) {
        if (auto r = settings.mend(stop); !r) return r;
      }
      continue;
    }
    if (now < ticker.next()) continue;
    ticker.Take(now);
    lock.unlock();

    auto [iteration, release] = ctx::WithTimeout(stop, settings.pass_timeout);
    const bool passed = pass(iteration).has_value();
    if (!passed) logline::Write(logline::Priority::kWarning, kPassWarning);
    if (settings.on_pass) settings.on_pass(passed);
    // What a burst of peers left freed in the allocator's arenas goes back
    // to the system, so that the service returns to its idle size once a
    // crowd or a stalling device has gone.
    ::malloc_trim(0);
  }
}

}  // namespace gatewaycmd
