// Memory held by the HTTP server for idle kept-alive connections.
//
// Runs in a network namespace of its own. A child process serves on
// loopback with the production limits on a thread per core; the parent
// opens connections, sends one request on each, reads the reply and leaves
// the connection idle, then reads the child's resident set size. The figure
// is the growth from a warmed-up server with a few connections to one with
// `count` more idle ones (default 1,000).
//
//   server_mem_bench [count]
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "internal/httpserver/server.h"

namespace {

void Die(const char* what) {
  std::fprintf(stderr, "server_mem_bench: %s: %s\n", what,
               std::strerror(errno));
  std::exit(1);
}

void EnterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) Die("unshare(CLONE_NEWNET) (run as root)");
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) Die("SIOCGIFFLAGS");
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) Die("SIOCSIFFLAGS");
  close(s);
}

// Serves "ok" on a free loopback port until killed; writes the port to `out`.
[[noreturn]] void Serve(int out) {
  namespace http = boost::beast::http;
  // One context per core, each run by one thread, as the service runs them.
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::io_context*> raw;
  for (unsigned i = 0; i < n; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    raw.push_back(contexts.back().get());
  }
  boost::asio::io_context& io = *contexts.front();
  auto acceptor = httpserver::Listen(io, "", 0);
  if (!acceptor) {
    std::fprintf(stderr, "%s\n", acceptor.error().text().c_str());
    std::exit(1);
  }
  uint16_t port = acceptor->local_endpoint().port();
  httpserver::Server server(
      raw,
      [](httpserver::ResponseWriter& w,
         httpserver::Request&) -> boost::asio::awaitable<void> {
        w.Header().set(http::field::content_type, "text/plain");
        (void)co_await w.Write(boost::asio::buffer("ok", 2));
      });
  server.Serve(std::move(*acceptor), [](Error) {});
  if (write(out, &port, sizeof port) != sizeof port) Die("write");
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) {
    threads.emplace_back([c = raw[i]] {
      auto guard = boost::asio::make_work_guard(*c);
      c->run();
    });
  }
  io.run();
  std::exit(0);
}

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Opens a connection, sends one request and reads its reply, leaving the
// connection open.
int IdleConnection(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Die("connect");
  }
  static const char kRequest[] = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (send(fd, kRequest, sizeof kRequest - 1, 0) < 0) Die("send");
  std::string reply;
  char buf[512];
  while (reply.find("\r\n\r\nok") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) Die("recv");
    reply.append(buf, static_cast<size_t>(n));
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  EnterOwnNetwork();
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) Die("pipe");
  pid_t child = fork();
  if (child < 0) Die("fork");
  if (child == 0) Serve(pipe_fds[1]);
  uint16_t port = 0;
  if (read(pipe_fds[0], &port, sizeof port) != sizeof port) Die("read port");

  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) fds.push_back(IdleConnection(port));
  usleep(200 * 1000);
  long before = RssKiB(child);
  for (int i = 0; i < count; ++i) fds.push_back(IdleConnection(port));
  usleep(500 * 1000);
  long after = RssKiB(child);

  std::printf("server RSS with 20 idle connections:   %8ld KiB\n", before);
  std::printf("server RSS with %d more idle ones:  %8ld KiB\n", count, after);
  std::printf("growth: %ld KiB in all, %.2f KiB per connection\n",
              after - before, double(after - before) / count);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  for (int fd : fds) close(fd);
  return 0;
}
