/*
 * Runs a small TCP server for tests. One thread accepts connections, picks a script for each and
 * starts it on a further thread; `mu_` guards the queue of scripts, the thread list and the set of
 * live connections that these threads share with the test. Shutdown goes in order: stop accepting,
 * cut the live connections, then join the scripts. Socket setup that fails aborts the process,
 * since no test could go on without it.
 */
#include "internal/testing/hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal/testing/netns.h"

namespace testing_support {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "scripted hub: %s\n", what);
  std::abort();
}

// A socket bound to a port of its own on the hub address.
int BindHub() {
  // The port stays 0, so the kernel picks a free one; BoundPort reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, kHubAddress, &a.sin_addr) != 1) {
    Die("bad hub address");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Die("bind on the hub address (is the test in its own namespace?)");
  }
  return fd;
}

uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Die("getsockname");
  }
  return ntohs(a.sin_port);
}

}  // namespace

ScriptedHub::ScriptedHub(Script each) : each_(std::move(each)) {
  listen_fd_ = BindHub();
  if (::listen(listen_fd_, 64) != 0) Die("listen");
  port_ = BoundPort(listen_fd_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedHub::~ScriptedHub() {
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  // Once the acceptor has ended, nothing adds to `live_` or `scripts_`, so the loop and the Join
  // below miss no connection.
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    // Close only shuts the socket down, which wakes a script blocked on it; the descriptor stays
    // with the HubConn. The pointers are valid under the lock because a script takes its own out
    // before letting go of the connection.
    for (HubConn* c : live_) c->Close();
  }
  Join();
}

std::string ScriptedHub::authority() const {
  return std::string(kHubAddress) + ":" + std::to_string(port_);
}

void ScriptedHub::Expect(Script once) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(once));
}

void ScriptedHub::Join() {
  std::vector<std::thread> running;
  {
    std::lock_guard lock(mu_);
    // Taken out first and joined without the lock: a script's thread needs `mu_` to finish, so
    // joining while holding it would deadlock.
    running.swap(scripts_);
  }
  for (auto& t : running) t.join();
}

void ScriptedHub::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    auto conn = std::make_shared<HubConn>(fd, accepted_.fetch_add(1));
    std::lock_guard lock(mu_);
    Script script = each_;
    if (!queued_.empty()) {
      script = std::move(queued_.front());
      queued_.pop_front();
    }
    if (!script) continue;     // `conn` closes the connection
    live_.insert(conn.get());  // before the script runs: see ~ScriptedHub
    // The thread shares ownership of `conn`, so the connection outlives this loop pass and closes
    // after its script.
    scripts_.emplace_back([this, conn, script = std::move(script)] {
      script(*conn);
      std::lock_guard lock(mu_);
      live_.erase(conn.get());
    });
  }
}

ReservedPort::ReservedPort() : fd_(BindHub()), port_(BoundPort(fd_)) {}

ReservedPort::~ReservedPort() { ::close(fd_); }

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    Die("deflateInit2");
  }
  // Room for the whole stream, so that a single Z_FINISH call reaches Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Die("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace testing_support
