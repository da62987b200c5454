// The stop context: ended by the first SIGINT or SIGTERM that arrives after
// it was made. Before it exists both signals keep their default action.
#ifndef VELNOR_CMD_GATEWAY_SIGNALS_H_
#define VELNOR_CMD_GATEWAY_SIGNALS_H_

#include <memory>
#include <mutex>
#include <thread>

#include "internal/context/context.h"

namespace gatewaycmd {

// Owns the signal watching. Destroying it is `stop`: the context ends and
// SIGINT and SIGTERM get their default action back. One at a time per
// process.
class StopContext {
 public:
  StopContext();
  ~StopContext();
  StopContext(const StopContext&) = delete;
  StopContext& operator=(const StopContext&) = delete;

  const ctx::Context& context() const { return ctx_; }

 private:
  void Watch();

  ctx::Context ctx_;
  std::mutex mu_;  // guards cancel_, used by the watcher and the destructor
  ctx::Cancel cancel_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace gatewaycmd

#endif  // VELNOR_CMD_GATEWAY_SIGNALS_H_
