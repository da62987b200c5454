// Peak memory of the gateway while it relays a 32 MiB request body to the
// hub and a 32 MiB answer body back.
//
// Runs in a network namespace of its own with the hub address on loopback.
// A child process plays the peer and the hub with plain blocking sockets
// (the hub reads the whole request, then answers with as many bytes); the
// parent runs only the gateway: New, the real HTTP server and transport.
// After a few small warm-up exchanges the parent notes its peak resident
// set size (VmHWM), then lets the big exchange run and reports how much the
// peak grew, with the time the exchange took.
//
// The CPU time the gateway spent on the exchange is reported too.
//
//   proxy_mem_bench [mebibytes]   (default and most: 32, the body limit)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "internal/connectgateway/gateway.h"

namespace {

constexpr const char* kHub = "10.20.0.5";
constexpr size_t kPiece = 65536;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "proxy_mem_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void RunIp(std::vector<const char*> args) {
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    args.insert(args.begin(), "/usr/sbin/ip");
    args.push_back(nullptr);
    execv(args[0], const_cast<char**>(args.data()));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    Die("ip");
  }
}

void EnterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) Die("unshare(CLONE_NEWNET) (run as root)");
  RunIp({"link", "set", "lo", "up"});
  RunIp({"address", "add", "10.20.0.5/32", "dev", "lo"});
}

long CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + strlen(key));
  }
  return -1;
}

void Send(int fd, const void* p, size_t n) {
  if (write(fd, p, n) != ssize_t(n)) Die("pipe write");
}
void Receive(int fd, void* p, size_t n) {
  if (read(fd, p, n) != ssize_t(n)) Die("pipe read");
}

// --- The child: peer and hub over plain sockets. ---

void WriteAll(int s, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(s, p, n, MSG_NOSIGNAL);
    if (k <= 0) Die("send");
    p += k;
    n -= size_t(k);
  }
}

void WriteFill(int s, uint64_t n, char c) {
  std::vector<char> buf(kPiece, c);
  while (n > 0) {
    size_t k = size_t(std::min<uint64_t>(n, kPiece));
    WriteAll(s, buf.data(), k);
    n -= k;
  }
}

// Reads a message header; returns its Content-Length and leaves the body
// bytes read with it in `extra`.
uint64_t ReadHead(int s, std::string& extra) {
  std::string head;
  char buf[4096];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t k = recv(s, buf, sizeof buf, 0);
    if (k <= 0) Die("recv header");
    head.append(buf, size_t(k));
  }
  extra = head.substr(end + 4);
  head.resize(end);
  for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
  size_t at = head.find("content-length:");
  if (at == std::string::npos) Die("no content-length");
  return std::strtoull(head.c_str() + at + 15, nullptr, 10);
}

void Drain(int s, uint64_t n) {
  std::vector<char> buf(kPiece);
  while (n > 0) {
    ssize_t k = recv(s, buf.data(), size_t(std::min<uint64_t>(n, kPiece)), 0);
    if (k <= 0) Die("recv body");
    n -= uint64_t(k);
  }
}

void ServeHub(int listener) {
  for (;;) {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::thread([c] {
      for (;;) {
        std::string extra;
        uint64_t n = ReadHead(c, extra);
        Drain(c, n - extra.size());
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) +
            "\r\n\r\n";
        WriteAll(c, head.data(), head.size());
        WriteFill(c, n, 'h');
      }
    }).detach();
  }
}

void Exchange(uint16_t port, uint64_t n) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    Die("connect");
  }
  std::string head =
      "POST /exchange/session HTTP/1.1\r\nHost: g\r\nContent-Length: " +
      std::to_string(n) + "\r\n\r\n";
  WriteAll(s, head.data(), head.size());
  WriteFill(s, n, 'p');
  std::string extra;
  uint64_t m = ReadHead(s, extra);
  if (m != n) Die("answer length");
  Drain(s, m - extra.size());
  close(s);
}

[[noreturn]] void Driver(int in, int out, uint64_t size) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, kHub, &at.sin_addr);
  socklen_t len = sizeof at;
  if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    Die("hub listen");
  }
  uint16_t hub_port = ntohs(at.sin_port);
  Send(out, &hub_port, sizeof hub_port);
  std::thread(ServeHub, listener).detach();

  uint16_t port = 0;
  Receive(in, &port, sizeof port);
  for (int i = 0; i < 4; ++i) Exchange(port, 65536);
  char go = 'w';
  Send(out, &go, 1);
  Receive(in, &go, 1);
  auto start = std::chrono::steady_clock::now();
  Exchange(port, size);
  long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count());
  Send(out, &ms, sizeof ms);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32;
  if (mib == 0 || mib > 32) {
    std::fprintf(stderr, "usage: proxy_mem_bench [1-32]\n");
    return 2;
  }
  uint64_t size = mib << 20;
  EnterOwnNetwork();
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) Die("pipe");
  pid_t child = fork();
  if (child < 0) Die("fork");
  if (child == 0) Driver(down[0], up[1], size);

  uint16_t hub_port = 0;
  Receive(up[0], &hub_port, sizeof hub_port);
  boost::asio::io_context io;
  auto g = connectgateway::New(
      "http://" + std::string(kHub) + ":" + std::to_string(hub_port),
      "bench-key", nullptr, io.get_executor());
  if (!g) Die("New");
  // The allowed-peer set is normally filled by a synchronisation pass; the
  // bench puts the peer in directly.
  (*g)->Peers().Publish(std::make_shared<const connectgateway::PeerMap>(
      connectgateway::PeerMap{{"127.0.0.1", "peer"}}));
  auto acceptor = httpserver::Listen(io, "", 0);
  if (!acceptor) Die("listen");
  uint16_t port = acceptor->local_endpoint().port();
  connectgateway::Gateway* gw = g->get();
  // Two contexts, each run by one thread, as the service runs them.
  boost::asio::io_context second(1);
  auto guard = boost::asio::make_work_guard(second);
  httpserver::Server server(
      {&io, &second},
      [gw](httpserver::ResponseWriter& w, httpserver::Request& r) {
        return gw->ServeHTTP(w, r);
      });
  server.Serve(std::move(*acceptor), [](Error) {});
  std::thread worker([&] { io.run(); });
  std::thread worker2([&] { second.run(); });
  Send(down[1], &port, sizeof port);

  char go = 0;
  Receive(up[0], &go, 1);
  long before = StatusKiB("VmHWM:");
  long rss = StatusKiB("VmRSS:");
  long cpu = CpuMs();
  Send(down[1], &go, 1);
  long ms = 0;
  Receive(up[0], &ms, sizeof ms);
  long after = StatusKiB("VmHWM:");
  cpu = CpuMs() - cpu;
  std::printf(
      "proxy_mem_bench: %llu MiB each way in %ld ms (gateway CPU %ld ms); "
      "peak RSS %ld KiB -> %ld KiB (+%ld KiB; RSS before %ld KiB)\n",
      static_cast<unsigned long long>(mib), ms, cpu, before, after,
      after - before, rss);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::fflush(stdout);
  _exit(0);
}
