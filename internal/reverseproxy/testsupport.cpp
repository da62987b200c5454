#include "internal/reverseproxy/testsupport.h"

#include <sys/socket.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace proxytest {
namespace {

using boost::system::error_code;
constexpr auto kLimit = std::chrono::seconds(20);

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test support: %s\n", what);
  std::abort();
}

// Uses insert rather than set, so repeated fields such as two Set-Cookie lines stay separate and
// in order.
template <class Message>
void CopyFields(const Message& m, http::fields& out) {
  for (const auto& f : m) out.insert(f.name_string(), f.value());
}

}  // namespace

// The work guards must exist before the threads start, since run() returns at once on a context
// with nothing to do.
ServerHarness::ServerHarness() {
  for (int i = 0; i < 2; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& c : contexts_) {
    threads_.emplace_back([io = c.get()] { io->run(); });
  }
}

ServerHarness::~ServerHarness() { Stop(); }

uint16_t ServerHarness::Start(httpserver::Handler handler,
                              httpserver::Limits limits) {
  auto acceptor = httpserver::Listen(*contexts_[0], "", 0);
  if (!acceptor) Die("listen failed");
  // Read here because the acceptor is moved into Serve below.
  uint16_t port = acceptor->local_endpoint().port();
  std::vector<asio::io_context*> contexts;
  // The server gets plain pointers; contexts_ is declared before server_ and so is destroyed after
  // it.
  for (auto& c : contexts_) contexts.push_back(c.get());
  server_ = std::make_unique<httpserver::Server>(contexts, std::move(handler),
                                                 limits);
  server_->Serve(std::move(*acceptor), [](Error) {});
  return port;
}

// The shutdown comes first because the contexts' threads must still be running to carry it out.
// Clearing threads_ lets the destructor call this again without joining a thread twice.
void ServerHarness::Stop() {
  if (server_) {
    auto [ctx, cancel] = ctx::WithTimeout(ctx::Context(), kLimit);
    (void)server_->Shutdown(ctx);
  }
  work_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

Conn::Conn() : stream_(io_) {}

// Port 0 in the bind lets the system pick the source port. A failed connect gives null, while a
// bad address or a failed open or bind throws.
std::unique_ptr<Conn> Conn::Dial(const std::string& source, uint16_t port) {
  auto c = std::make_unique<Conn>();
  tcp::socket& s = c->socket();
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  error_code ec =
      c->Run([&](auto done) { c->stream_.async_connect(to, std::move(done)); });
  if (ec) return nullptr;
  return c;
}

tcp::socket& Conn::socket() { return stream_.socket(); }

template <class Start>
error_code Conn::Run(Start start) {
  if (closed_) return asio::error::eof;
  std::optional<error_code> result;
  stream_.expires_after(kLimit);
  start([&result](error_code ec, auto&&...) { result = ec; });
  // A context that ran out of work stays stopped, and run_one would return 0 at once without this.
  io_.restart();
  while (!result && io_.run_one()) {
  }
  stream_.expires_never();
  // Runs handlers that are already due, such as that of the cancelled timer, so they don't linger
  // into the next call.
  io_.poll();
  error_code ec = result.value_or(asio::error::timed_out);
  // A timeout is not in this list, so it leaves closed_ false and callers can tell a silent peer
  // from a closed one.
  closed_ = ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == http::error::end_of_stream ||
            ec == http::error::partial_message;
  return ec;
}

bool Conn::Write(std::string_view bytes) {
  return !Run([&](auto done) {
    asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                      std::move(done));
  });
}

HubRequest Conn::ReadRequest() {
  http::request_parser<http::string_body> p;
  // 64 << 20 is 67108864 bytes, well above the parser's default limit, so tests can send large
  // bodies.
  p.body_limit(64u << 20);
  error_code ec = Run(
      [&](auto done) { http::async_read(stream_, buf_, p, std::move(done)); });
  HubRequest out;
  // Copied even after an error, so a test can look at the part of a request that did arrive.
  const auto& m = p.get();
  out.method = std::string(m.method_string());
  out.target = std::string(m.target());
  CopyFields(m, out.headers);
  out.body = m.body();
  out.complete = !ec;
  out.closed = closed_;
  return out;
}

PeerReply Conn::ReadReply() {
  http::response_parser<http::string_body> p;
  p.body_limit(64u << 20);
  error_code ec = Run(
      [&](auto done) { http::async_read(stream_, buf_, p, std::move(done)); });
  PeerReply out;
  const auto& m = p.get();
  out.status = m.result_int();
  CopyFields(m, out.headers);
  out.body = m.body();
  out.ok = !ec;
  return out;
}

std::string Conn::ReadSome(size_t n) {
  std::string out;
  // A message read may have pulled in bytes beyond its message; they are handed out before the
  // socket is touched. With 10 buffered and n = 4, this returns 4 and keeps 6.
  if (buf_.size() > 0) {
    size_t k = std::min(n, buf_.size());
    out.assign(static_cast<const char*>(buf_.data().data()), k);
    buf_.consume(k);
    return out;
  }
  out.resize(n);
  size_t got = 0;
  error_code ec = Run([&](auto done) {
    stream_.async_read_some(
        asio::buffer(out),
        [&got, done = std::move(done)](error_code e, size_t k) mutable {
          got = k;
          done(e);
        });
  });
  out.resize(ec ? 0 : got);
  return out;
}

bool Conn::WaitClosed() {
  buf_.consume(buf_.size());
  if (closed_) return true;
  char scratch[65536];
  for (;;) {
    error_code ec = Run([&](auto done) {
      stream_.async_read_some(asio::buffer(scratch), std::move(done));
    });
    if (ec) return closed_;
  }
}

ScriptedHub::ScriptedHub(const std::string& address)
    : acceptor_(io_), address_(address) {
  tcp::endpoint ep(asio::ip::make_address(address), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Started last, when the acceptor is listening and port_ is set.
  loop_ = std::thread([this] { Loop(); });
}

ScriptedHub::~ScriptedHub() {
  // Wakes the blocking accept; closing alone would not.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // Only Loop adds to running_, so after this join the vector can be walked without the lock.
  loop_.join();
  acceptor_.close();
  for (auto& t : running_) t.join();
}

std::string ScriptedHub::authority() const {
  return address_ + ":" + std::to_string(port_);
}

void ScriptedHub::Expect(Script script) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(script));
}

int ScriptedHub::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void ScriptedHub::Loop() {
  for (;;) {
    // Shared with the script's thread, which keeps the connection open until the script returns.
    auto conn = std::make_shared<Conn>();
    error_code ec;
    acceptor_.accept(conn->socket(), ec);
    if (ec) return;
    std::lock_guard lock(mu_);
    // Counted before the queue is checked, so connections without a script count too.
    ++accepted_;
    if (scripts_.empty()) continue;  // `conn` closes the connection
    Script script = std::move(scripts_.front());
    scripts_.pop_front();
    running_.emplace_back(
        [conn, script = std::move(script)] { script(*conn); });
  }
}

asio::awaitable<Result<void>> FakeWriter::WriteInterim(unsigned s) {
  interims.push_back(s);
  co_return Result<void>();
}

asio::awaitable<Result<void>> FakeWriter::WriteHeader(unsigned s) {
  status = s;
  co_return Result<void>();
}

asio::awaitable<Result<void>> FakeWriter::Write(asio::const_buffer data) {
  // As in a real reply, a body written without a header implies status 200.
  if (status == 0) status = 200;
  body.append(static_cast<const char*>(data.data()), data.size());
  co_return Result<void>();
}

asio::awaitable<Result<void>> FakeWriter::Flush() { co_return Result<void>(); }

Result<httpserver::Hijacked> FakeWriter::Hijack() {
  return Fail("not supported");
}

asio::awaitable<Result<size_t>> FakeBody::ReadSome(asio::mutable_buffer buf) {
  // With 10 bytes left, a piece of 4 and a buffer of 8, successive calls give 4, 4, 2 and then 0,
  // which marks the end.
  size_t n = std::min<uint64_t>({left_, piece_, buf.size()});
  std::memset(buf.data(), 'x', n);
  left_ -= n;
  co_return n;
}

void RunTask(asio::awaitable<void> task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    // Rethrown out of io.run(), so an exception in the task reaches the caller of RunTask.
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

std::vector<std::string> Values(const http::fields& h, std::string_view name) {
  std::vector<std::string> out;
  // Field names match without regard to case; an absent name gives an empty vector.
  auto [first, last] = h.equal_range(name);
  for (auto it = first; it != last; ++it) out.emplace_back(it->value());
  return out;
}

std::vector<std::string> Names(const http::fields& h) {
  std::vector<std::string> out;
  for (const auto& f : h) out.emplace_back(f.name_string());
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16, which asks zlib for a gzip wrapper
  // instead of its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    Die("deflateInit2");
  }
  // Sized for the worst case up front, so a single Z_FINISH call can complete the stream; the
  // unused tail is cut off afterwards.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Die("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace proxytest
