// The io threads that serve connections and run the hub transport, together
// with the objects that work on them, torn down in the one order in which
// nothing outlives what it uses.
//
// Each thread runs an io_context of its own, as a worker process of an
// event-driven server would: a connection and the hub connections of its
// exchanges live on one thread, so an exchange's steps follow each other
// without waking another thread. (With one context run by all threads,
// every completion could hand the next step to the other thread: two to
// three wake-ups per exchange, which cost more than the exchange itself.)
#ifndef VELNOR_CMD_GATEWAY_IOTHREADS_H_
#define VELNOR_CMD_GATEWAY_IOTHREADS_H_

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace gatewaycmd {

// Created and destroyed on the main thread.
class IoThreads {
 public:
  // Starts max(2, cores) threads, each running one io_context of its own.
  IoThreads();
  // In this order: the threads are stopped and joined, so no handler runs
  // any more; the handlers still queued on every context (connections and
  // exchanges left mid-way, whose coroutines may point into kept objects)
  // are destroyed; the kept objects are destroyed, the last kept first,
  // while the io_contexts and their services still exist (they may hold
  // sockets and strands of them); the io_contexts last.
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The first context: the listener is opened there, and the hub client's
  // passes and the timers of the run live there.
  boost::asio::io_context& io() { return *contexts_.front(); }
  // Every context, the first one first: each accepts connections and
  // serves those it accepted.
  std::vector<boost::asio::io_context*> contexts() const;

  // Takes `object` over for the teardown above and returns it; it lives as
  // long as this IoThreads.
  template <class T>
  T* Keep(std::unique_ptr<T> object) {
    T* raw = object.get();
    kept_.emplace_back(std::move(object));
    return raw;
  }

 private:
  // The io_context with its service shutdown in reach: that destroys the
  // queued handlers but leaves the services in place.
  struct Context : boost::asio::io_context {
    explicit Context(int concurrency_hint)
        : boost::asio::io_context(concurrency_hint) {}
    using boost::asio::io_context::shutdown;
  };

  using Guard =
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<Guard> work_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace gatewaycmd

#endif  // VELNOR_CMD_GATEWAY_IOTHREADS_H_
