#include "cmd/velnor-connect-gateway/iothreads.h"

#include <algorithm>

namespace gatewaycmd {

IoThreads::IoThreads() {
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    // One thread per context: the concurrency hint lets the scheduler keep
    // a thread's own follow-up work off the shared queue. Other threads
    // still post to it (a hub connection handed over, the shutdown), so it
    // keeps its locks.
    contexts_.push_back(std::make_unique<Context>(1));
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (auto& c : contexts_) {
    threads_.emplace_back([io = c.get()] { io->run(); });
  }
}

IoThreads::~IoThreads() {
  for (auto& w : work_) w.reset();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  for (auto& c : contexts_) c->shutdown();
  while (!kept_.empty()) kept_.pop_back();
}

std::vector<boost::asio::io_context*> IoThreads::contexts() const {
  std::vector<boost::asio::io_context*> all;
  for (const auto& c : contexts_) all.push_back(c.get());
  return all;
}

}  // namespace gatewaycmd
