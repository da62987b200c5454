#include "cmd/velnor-connect-gateway/iothreads.h"

#include <algorithm>

namespace gatewaycmd {

IoThreads::IoThreads() : work_(boost::asio::make_work_guard(io_)) {
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  io_.shutdown();
  while (!kept_.empty()) kept_.pop_back();
}

}  // namespace gatewaycmd
