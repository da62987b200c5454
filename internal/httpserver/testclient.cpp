/*
 * Drives a server over real loopback sockets from blocking test code. The client sends raw bytes
 * and collects input in one buffer that outlives each reply, so bytes received past one reply feed
 * the next read. The fixture starts serving first, then runs both io contexts on their own
 * threads, and its teardown undoes this in reverse. The coroutine helpers at the end run inside
 * handlers, on the server's side.
 */
#include "internal/httpserver/testclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>

namespace httpserver::testing {

RawClient::RawClient(uint16_t port, const char* host,
                     std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. A timeout of 0 would make the socket calls wait without
  // limit.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, host, &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, or the destructor after Close, do nothing; otherwise it could close a
  // descriptor number reused elsewhere.
  fd_ = -1;
}

void RawClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool RawClient::Fill() {
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

Response RawClient::Read(bool head) {
  http::response_parser<http::string_body> p;
  p.body_limit(boost::none);
  p.skip(head);
  Response r;
  size_t header_fields = 0;
  for (;;) {
    if (!buf_.empty()) {
      boost::system::error_code ec;
      size_t n = p.put(asio::buffer(buf_), ec);
      buf_.erase(0, n);
      // need_more means the buffered bytes hold no complete element yet; they stay in buf_ until
      // Fill adds to them.
      if (ec && ec != http::error::need_more) break;
      // A non-eager parser stops after the header, so the fields can be counted before trailers
      // join the same container.
      if (p.is_header_done() && !p.eager()) {
        for (auto it = p.get().begin(); it != p.get().end(); ++it) {
          ++header_fields;
        }
        p.eager(true);
        // Body bytes may already be buffered; parse them before blocking in Fill.
        if (n > 0 && !p.is_done()) continue;
      }
      if (p.is_done()) break;
      if (n > 0 && !ec) continue;
    }
    if (!Fill()) {
      boost::system::error_code ec;
      // The end of input completes a body that has neither a length nor chunking; a reply cut
      // short stays incomplete.
      p.put_eof(ec);
      break;
    }
  }
  r.complete = p.is_done();
  auto& m = p.get();
  r.status = m.result_int();
  r.body = m.body();
  size_t i = 0;
  for (const auto& f : m) {
    (i++ < header_fields ? r.headers : r.trailers)
        .insert(f.name_string(), f.value());
  }
  return r;
}

bool RawClient::WaitClosed() {
  char tmp[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) return true;
    // A reset counts as closed; a receive timeout gives another errno and so false.
    if (n < 0) return errno == ECONNRESET;
  }
}

std::optional<std::string> RawClient::ReadUntilClosed() {
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      continue;
    }
    // The result includes bytes left over from an earlier Read. On a timeout they stay in buf_.
    if (n == 0 || errno == ECONNRESET) return std::exchange(buf_, "");
    return std::nullopt;
  }
}

std::string Get(std::string_view target, std::string_view extra) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" +
         std::string(extra) + "\r\n";
}

Limits ServerFixture::TestLimits() {
  Limits l;
  l.read_header = std::chrono::milliseconds(1000);
  l.read = std::chrono::milliseconds(5000);
  l.write = std::chrono::milliseconds(5000);
  l.idle = std::chrono::milliseconds(2000);
  return l;
}

void ServerFixture::Start(Handler handler, Limits limits) {
  auto acceptor = Listen(first_, "", 0);
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error().text();
  Start(std::move(handler), std::move(*acceptor), limits);
}

void ServerFixture::Start(Handler handler, asio::ip::tcp::acceptor acceptor,
                          Limits limits) {
  // Read before the acceptor is moved away; with port 0 the kernel chose the number.
  port_ = acceptor.local_endpoint().port();
  server_ = std::make_unique<Server>(
      std::vector<asio::io_context*>{&first_, &second_}, std::move(handler),
      limits);
  server_->Serve(std::move(acceptor),
                 [this](Error e) { end_.set_value(std::move(e)); });
  for (asio::io_context* io : {&first_, &second_}) {
    // Without the guard, run() would return as soon as its context had no work left.
    work_.push_back(asio::make_work_guard(*io));
    threads_.emplace_back([io] { io->run(); });
  }
}

Result<void> ServerFixture::Shutdown(std::chrono::milliseconds timeout) {
  // Set even if the shutdown then fails, so the destructor does not try again.
  shut_ = true;
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), timeout);
  return server_->Shutdown(c);
}

Error ServerFixture::WaitEnd() { return end_future_.get(); }

ServerFixture::~ServerFixture() {
  if (server_ && !shut_) {
    auto r = Shutdown(std::chrono::milliseconds(5000));
    EXPECT_TRUE(r.has_value()) << r.error().text();
  }
  // The contexts must still run during Shutdown. Afterwards stop() ends run() even with work
  // pending, and the joins must finish before the members are destroyed.
  work_.clear();
  first_.stop();
  second_.stop();
  for (auto& t : threads_) t.join();
}

asio::awaitable<void> Answer(ResponseWriter& w, unsigned status,
                             std::string body) {
  w.Header().set(http::field::content_type, "text/plain");
  (void)co_await w.WriteHeader(status);
  (void)co_await w.Write(asio::buffer(body));
}

asio::awaitable<Result<std::string>> ReadBody(Request& r) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = co_await r.body->ReadSome(asio::buffer(buf));
    if (!n) co_return std::unexpected(n.error());
    // Zero bytes mark the end: a 2500-byte body takes at least three reads before it.
    if (*n == 0) co_return out;
    out.append(buf, *n);
  }
}

}  // namespace httpserver::testing
