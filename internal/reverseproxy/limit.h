// A request body with a size limit.
#ifndef VELNOR_INTERNAL_REVERSEPROXY_LIMIT_H_
#define VELNOR_INTERNAL_REVERSEPROXY_LIMIT_H_

#include <cstdint>

#include "internal/httpserver/server.h"

namespace reverseproxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;

inline constexpr const char* kBodyTooLarge = "http: request body too large";

// Yields at most `limit` bytes of `inner`. A body that goes past the limit
// yields exactly its first `limit` bytes and then fails with kBodyTooLarge;
// at that moment the reply is marked to close the connection after it
// ("Connection: close" in the header when it was not written yet), since
// the rest of the body is left unread on the connection.
//
// `inner` and `w` must outlive this object. ReadSome must be called on the
// request's own coroutine (the writer is not thread-safe).
class LimitedBody final : public httpserver::RequestBody {
 public:
  LimitedBody(httpserver::RequestBody* inner, uint64_t limit,
              httpserver::ResponseWriter& w)
      : inner_(inner), remaining_(limit), w_(w) {}

  asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override;
  const http::fields& Trailers() const override { return inner_->Trailers(); }

  bool Exceeded() const { return exceeded_; }

 private:
  httpserver::RequestBody* inner_;
  uint64_t remaining_;
  httpserver::ResponseWriter& w_;
  bool exceeded_ = false;
};

}  // namespace reverseproxy

#endif  // VELNOR_INTERNAL_REVERSEPROXY_LIMIT_H_
