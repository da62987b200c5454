#include "internal/exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

extern char** environ;

namespace exec {
namespace {

// An owned descriptor; closed when destroyed or reset.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves `fd` above the standard streams. A descriptor of ours that happens to
// be 0, 1 or 2 (when our own standard streams are closed) would be clobbered
// by the child's redirections before it is duplicated into place.
Result<Fd> AboveStdio(Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return FailLastErrno();
  return Fd(moved);
}

// A pipe whose both ends are close-on-exec; the end we keep (`ours`) is
// non-blocking, the child's end stays blocking.
struct Pipe {
  Fd ours;
  Fd theirs;
};

Result<void> MakePipe(bool we_read, Pipe& out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return FailLastErrno();
  Fd r(p[0]), w(p[1]);
  auto rr = AboveStdio(std::move(r));
  if (!rr) return Fail(rr.error());
  auto ww = AboveStdio(std::move(w));
  if (!ww) return Fail(ww.error());
  out.ours = std::move(we_read ? *rr : *ww);
  out.theirs = std::move(we_read ? *ww : *rr);
  int flags = ::fcntl(out.ours.get(), F_GETFL);
  if (flags < 0 || ::fcntl(out.ours.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return FailLastErrno();
  }
  return {};
}

// Blocks SIGPIPE in the calling thread while input is fed, so a write to a
// pipe the child has closed returns EPIPE instead of killing the process. On
// the way out, a SIGPIPE that our writes left pending is consumed and the
// thread's mask restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      ::sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        timespec zero{};
        while (::sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// posix_spawn attributes and file actions, destroyed on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&fa);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Fills `s` so the child gets `in`/`out` (or the null device) as standard
// input/output, the null device as standard error, nothing else of ours, an
// empty signal mask and default signal actions.
int PrepareSpawn(SpawnSetup& s, const Fd& in, const Fd& out) {
  int err = 0;
  auto step = [&err](int e) {
    if (err == 0) err = e;
  };
  if (in) {
    step(posix_spawn_file_actions_adddup2(&s.fa, in.get(), 0));
  } else {
    step(posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0));
  }
  if (out) {
    step(posix_spawn_file_actions_adddup2(&s.fa, out.get(), 1));
  } else {
    step(posix_spawn_file_actions_addopen(&s.fa, 1, "/dev/null", O_WRONLY, 0));
  }
  step(posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0));
  step(posix_spawn_file_actions_addclosefrom_np(&s.fa, 3));

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  step(posix_spawnattr_setsigmask(&s.attr, &none));
  step(posix_spawnattr_setsigdefault(&s.attr, &all));
  step(posix_spawnattr_setflags(
      &s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  return err;
}

int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Waits for `pid` to end and returns its wait status. Only our own,
// unreaped child is passed, so the pid cannot have been reused. Nothing when
// the status is lost (someone else reaped it: ECHILD), which never counts as
// success.
std::optional<int> Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

void Kill(pid_t pid, const Fd& pidfd) {
  if (pidfd) {
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  } else {
    ::kill(pid, SIGKILL);
  }
}

Error StatusError(int status) {
  if (WIFSIGNALED(status)) {
    return Error::Code("killed by signal " + std::to_string(WTERMSIG(status)));
  }
  return Error::Code("exit status " + std::to_string(WEXITSTATUS(status)));
}

// The running child and the descriptors we watch it through.
struct Child {
  pid_t pid = -1;
  Fd pidfd;
  Fd in;    // write end of its standard input; empty once fed or refused
  Fd out;   // read end of its standard output; empty at end of file
  Fd done;  // eventfd, readable once the context has ended
  bool exited = false;
};

// Feeds what the child's standard input accepts now. Returns an error only
// for a failure other than EPIPE (the child closed its input: the exit status
// decides) and EAGAIN (try again when writable).
Result<void> Feed(Child& c, const std::string& input, size_t& off) {
  while (off < input.size()) {
    ssize_t n = ::write(c.in.get(), input.data() + off, input.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return {};
      if (errno == EPIPE) break;
      return FailLastErrno();
    }
    off += static_cast<size_t>(n);
  }
  c.in.Reset();
  return {};
}

// Drains what the child's standard output holds now.
Result<void> Drain(Child& c, std::string& output) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(c.out.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return {};
      return FailLastErrno();
    }
    if (n == 0) {
      c.out.Reset();
      return {};
    }
    output.append(buf, static_cast<size_t>(n));
  }
}

// Runs the child to its end: feeds input, collects output, reaps it, and
// kills it the moment `ctx` ends. Returns the output on exit status 0.
Result<std::string> Supervise(const ctx::Context& ctx, Child& c,
                              const std::optional<std::string>& input) {
  std::string output;
  size_t off = 0;
  auto abandon = [&c](Error e) -> Result<std::string> {
    if (!c.exited) {
      Kill(c.pid, c.pidfd);
      Reap(c.pid);
      c.exited = true;
    }
    return Fail(std::move(e));
  };
  for (;;) {
    if (c.exited && !c.in && !c.out) break;
    pollfd fds[4];
    nfds_t n = 0;
    auto watch = [&fds, &n](int fd, short events) {
      fds[n] = {fd, events, 0};
      return static_cast<int>(n++);
    };
    watch(c.done.get(), POLLIN);
    int i_in = c.in ? watch(c.in.get(), POLLOUT) : -1;
    int i_out = c.out ? watch(c.out.get(), POLLIN) : -1;
    int i_pid = !c.exited ? watch(c.pidfd.get(), POLLIN) : -1;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return abandon(Error::LastSystem());
    }
    if (fds[0].revents != 0) {
      return abandon(ctx.Err().value_or(Error::Code(ctx::kCanceled)));
    }
    if (i_in >= 0 && fds[i_in].revents != 0) {
      auto fed = Feed(c, *input, off);
      if (!fed) return abandon(fed.error());
    }
    if (i_out >= 0 && fds[i_out].revents != 0) {
      auto drained = Drain(c, output);
      if (!drained) return abandon(drained.error());
    }
    if (i_pid >= 0 && fds[i_pid].revents != 0) {
      auto status = Reap(c.pid);
      c.exited = true;
      c.in.Reset();  // nobody reads it any more
      if (!status) return Fail("exit status lost");
      if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return Fail(StatusError(*status));
      }
    }
  }
  return output;
}

}  // namespace

Result<std::string> Run(const ctx::Context& ctx, const Command& cmd) {
  Child c;
  c.done = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!c.done) return FailLastErrno();
  auto done_ok = AboveStdio(std::move(c.done));
  if (!done_ok) return Fail(done_ok.error());
  c.done = std::move(*done_ok);
  // Registered before the start, so an end that races with the start still
  // reaches the loop. The subscription is released (and a running callback
  // finished) before `c.done` is closed: it is declared after `c`.
  int done_fd = c.done.get();
  ctx::Subscription sub = ctx.OnDone([done_fd] {
    uint64_t one = 1;
    while (::write(done_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  if (ctx.Done()) return Fail(ctx.Err().value_or(Error::Code(ctx::kCanceled)));

  Pipe in_pipe, out_pipe;
  if (cmd.input) {
    auto made = MakePipe(/*we_read=*/false, in_pipe);
    if (!made) return Fail(made.error());
    c.in = std::move(in_pipe.ours);
  }
  if (cmd.capture_output) {
    auto made = MakePipe(/*we_read=*/true, out_pipe);
    if (!made) return Fail(made.error());
    c.out = std::move(out_pipe.ours);
  }
  Fd& child_in = in_pipe.theirs;
  Fd& child_out = out_pipe.theirs;

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::optional<SigpipeBlock> sigpipe;
  if (cmd.input) sigpipe.emplace();
  {
    SpawnSetup setup;
    int err = PrepareSpawn(setup, child_in, child_out);
    if (err == 0) {
      err = ::posix_spawn(&c.pid, cmd.path.c_str(), &setup.fa, &setup.attr,
                          argv.data(), environ);
    }
    if (err != 0) return FailErrno(err);
  }
  child_in.Reset();
  child_out.Reset();

  c.pidfd = Fd(PidfdOpen(c.pid));
  if (!c.pidfd) {
    Error e = Error::LastSystem();
    Kill(c.pid, c.pidfd);
    Reap(c.pid);
    return Fail(std::move(e));
  }
  auto result = Supervise(ctx, c, cmd.input);
  sub.Reset();
  return result;
}

bool RunQuiet(const ctx::Context& ctx, const std::string& path,
              std::vector<std::string> args) {
  return Run(ctx, {path, std::move(args), std::nullopt, false}).has_value();
}

}  // namespace exec
