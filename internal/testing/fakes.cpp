/*
 * Lets a handler's coroutines run to their end with no socket: the writer's calls put their
 * arguments in public fields and complete at once, the body counts down a byte total, and RunTask
 * drives the task on an io_context it owns.
 */
#include "internal/testing/fakes.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <exception>

namespace testing_support {

asio::awaitable<Result<void>> FakeWriter::WriteInterim(unsigned s) {
  interims.push_back(s);
  co_return Result<void>();
}

asio::awaitable<Result<void>> FakeWriter::WriteHeader(unsigned s) {
  status = s;
  co_return Result<void>();
}

asio::awaitable<Result<void>> FakeWriter::Write(asio::const_buffer data) {
  // A body written without WriteHeader counts as a 200, so HeaderWritten() turns true here too.
  if (status == 0) status = 200;
  body.append(static_cast<const char*>(data.data()), data.size());
  co_return Result<void>();
}

asio::awaitable<Result<void>> FakeWriter::Flush() { co_return Result<void>(); }

Result<httpserver::Hijacked> FakeWriter::Hijack() {
  return Fail("not supported");
}

asio::awaitable<Result<size_t>> FakeBody::ReadSome(asio::mutable_buffer buf) {
  // With 10 bytes left, a piece of 4 and a large buffer, reads give 4, 4, 2 and from then on 0.
  size_t n = std::min<uint64_t>({left_, piece_, buf.size()});
  std::memset(buf.data(), 'x', n);
  left_ -= n;
  co_return n;
}

void RunTask(asio::awaitable<void> task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    // Rethrown out of io.run(), so an exception in the task reaches RunTask's caller.
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

}  // namespace testing_support
