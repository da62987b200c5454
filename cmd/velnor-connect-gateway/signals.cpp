#include "cmd/velnor-connect-gateway/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace gatewaycmd {
namespace {

// The write end of the watcher's pipe, for the signal handler, and the
// number of handlers running, so the pipe is closed only once no handler
// can still be about to write to it.
std::atomic<int> g_signal_fd{-1};
std::atomic<int> g_handlers_running{0};

constexpr char kSignalled = 's';
constexpr char kQuit = 'q';

extern "C" void OnStopSignal(int) {
  int saved = errno;
  g_handlers_running.fetch_add(1);
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char c = kSignalled;
    (void)!::write(fd, &c, 1);
  }
  g_handlers_running.fetch_sub(1);
  errno = saved;
}

void SetAction(void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

StopContext::StopContext() {
  std::tie(ctx_, cancel_) = ctx::WithCancel(ctx::Context());
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  // The reading side blocks; only the handler's side must never block.
  fcntl(pipe_[0], F_SETFL, 0);
  g_signal_fd.store(pipe_[1]);
  SetAction(OnStopSignal);
  watcher_ = std::thread([this] { Watch(); });
}

StopContext::~StopContext() {
  {
    std::lock_guard lock(mu_);
    cancel_();
  }
  SetAction(SIG_DFL);
  g_signal_fd.store(-1);
  // A handler on another thread may have read the descriptor just before:
  // its number must not be reused (closed, then opened by an io thread for
  // a socket) while that handler can still write to it.
  while (g_handlers_running.load() != 0) std::this_thread::yield();
  char c = kQuit;
  (void)!::write(pipe_[1], &c, 1);
  watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void StopContext::Watch() {
  for (;;) {
    char c;
    ssize_t n = ::read(pipe_[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == kQuit) return;
    std::lock_guard lock(mu_);
    cancel_();
  }
}

}  // namespace gatewaycmd
