#include "internal/reverseproxy/limit.h"

#include <algorithm>

namespace reverseproxy {

asio::awaitable<Result<size_t>> LimitedBody::ReadSome(
    asio::mutable_buffer buf) {
  if (exceeded_) co_return Fail(kBodyTooLarge);
  // One byte more than allowed tells a body that ends at the limit from one
  // that goes past it.
  size_t want = buf.size();
  if (remaining_ < want) want = size_t(remaining_) + 1;
  auto n = co_await inner_->ReadSome(asio::buffer(buf.data(), want));
  if (!n) co_return n;
  if (*n <= remaining_) {
    remaining_ -= *n;
    co_return *n;
  }
  exceeded_ = true;
  if (!w_.HeaderWritten()) w_.Header().set(http::field::connection, "close");
  w_.CloseAfterReply();
  size_t last = size_t(remaining_);
  remaining_ = 0;
  if (last > 0) co_return last;
  co_return Fail(kBodyTooLarge);
}

}  // namespace reverseproxy
