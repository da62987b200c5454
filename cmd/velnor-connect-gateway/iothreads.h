// The io threads that serve connections and run the hub transport, together
// with the objects that work on them, torn down in the one order in which
// nothing outlives what it uses.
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
  // Starts max(2, cores) threads running io().
  IoThreads();
  // In this order: the threads are stopped and joined, so no handler runs
  // any more; the handlers still queued (connections and exchanges left
  // mid-way, whose coroutines may point into kept objects) are destroyed;
  // the kept objects are destroyed, the last kept first, while the
  // io_context and its services still exist (they may hold sockets and
  // strands of it); the io_context last.
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context& io() { return io_; }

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
    using boost::asio::io_context::shutdown;
  };

  Context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      work_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace gatewaycmd

#endif  // VELNOR_CMD_GATEWAY_IOTHREADS_H_
