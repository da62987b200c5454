/*
 * Runs an HTTP server on two io contexts, one thread each, and takes it down in a fixed order. The
 * threads start with the TestServer, before there is anything to serve; Start then hands the
 * contexts to the server, and the accept loop's end reaches WaitEnd through a promise. Stop shuts
 * the server down before it stops the contexts and joins the threads. ServerFixture wraps this and
 * checks the shutdown's result.
 */
#include "internal/testing/server.h"

#include <boost/asio/buffer.hpp>

#include "internal/context/context.h"

namespace testing_support {

TestServer::TestServer() {
  for (int i = 0; i < 2; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Without a work guard run() would return at once, as nothing is queued on the contexts yet.
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& c : contexts_) {
    threads_.emplace_back([io = c.get()] { io->run(); });
  }
}

TestServer::~TestServer() { Stop(); }

uint16_t TestServer::Start(httpserver::Handler handler,
                           httpserver::Limits limits,
                           std::shared_ptr<fairshare::Ledger> ledger) {
  auto acceptor = httpserver::Listen(*contexts_[0], "", 0);
  if (!acceptor) {
    ADD_FAILURE() << "listen: " << acceptor.error().text();
    return 0;
  }
  return Start(std::move(handler), std::move(*acceptor), limits,
               std::move(ledger));
}

uint16_t TestServer::Start(httpserver::Handler handler,
                           asio::ip::tcp::acceptor acceptor,
                           httpserver::Limits limits,
                           std::shared_ptr<fairshare::Ledger> ledger) {
  // The port is read before the acceptor is moved away; for a listener opened on port 0 it is the
  // one the system chose.
  uint16_t port = acceptor.local_endpoint().port();
  std::vector<asio::io_context*> contexts;
  for (auto& c : contexts_) contexts.push_back(c.get());
  server_ = std::make_unique<httpserver::Server>(contexts, std::move(handler),
                                                 limits, std::move(ledger));
  server_->Serve(std::move(acceptor),
                 [this](Error e) { end_.set_value(std::move(e)); });
  return port;
}

Result<void> TestServer::Shutdown(std::chrono::milliseconds timeout) {
  // Set even when no server was started or the shutdown fails, so Stop does not try again.
  shut_ = true;
  if (!server_) return {};
  auto [c, cancel] = ctx::WithTimeout(ctx::Context(), timeout);
  return server_->Shutdown(c);
}

// Blocks without a limit until the accept loop ends. The future is shared, so a repeated call gets
// the same error.
Error TestServer::WaitEnd() { return end_future_.get(); }

void TestServer::Stop() {
  // Must come first, while the io threads still run the server's work. The result is dropped here.
  if (!shut_) (void)Shutdown(std::chrono::seconds(20));
  work_.clear();
  // Makes run() return even with handlers pending; otherwise join could wait forever.
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  // Lets the destructor call Stop again after a test did: no thread is left to join twice.
  threads_.clear();
}

httpserver::Limits ServerFixture::TestLimits() {
  httpserver::Limits l;
  l.read_header = std::chrono::milliseconds(1000);
  l.read = std::chrono::milliseconds(5000);
  l.write = std::chrono::milliseconds(5000);
  l.idle = std::chrono::milliseconds(2000);
  return l;
}

void ServerFixture::Start(httpserver::Handler handler,
                          httpserver::Limits limits) {
  port_ = server_.Start(std::move(handler), limits);
}

void ServerFixture::Start(httpserver::Handler handler,
                          asio::ip::tcp::acceptor acceptor,
                          httpserver::Limits limits) {
  port_ = server_.Start(std::move(handler), std::move(acceptor), limits);
}

Result<void> ServerFixture::Shutdown(std::chrono::milliseconds timeout) {
  shut_ = true;
  return server_.Shutdown(timeout);
}

// Runs before `server_` is destroyed, so TestServer's own Stop finds the shutdown already done.
ServerFixture::~ServerFixture() {
  if (!shut_) {
    auto r = Shutdown(std::chrono::milliseconds(5000));
    EXPECT_TRUE(r.has_value()) << r.error().text();
  }
}

// `body` is taken by value so that it lives in the coroutine while the write is suspended;
// asio::buffer only points at it.
asio::awaitable<void> Answer(httpserver::ResponseWriter& w, unsigned status,
                             std::string body) {
  w.Header().set(boost::beast::http::field::content_type, "text/plain");
  (void)co_await w.WriteHeader(status);
  (void)co_await w.Write(asio::buffer(body));
}

asio::awaitable<Result<std::string>> ReadBody(httpserver::Request& r) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = co_await r.body->ReadSome(asio::buffer(buf));
    if (!n) co_return std::unexpected(n.error());
    // Zero bytes mark the end of the body, not an error.
    if (*n == 0) co_return out;
    out.append(buf, *n);
  }
}

}  // namespace testing_support
