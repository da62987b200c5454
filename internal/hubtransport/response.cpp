/*
 * Hands out the body of an answer piece by piece and gives up the leased connection as soon as the
 * body no longer needs it. ReadSome goes to ReadRaw, which serves a prefetched body or reads from
 * the connection, or to ReadGzip, which decodes what ReadRaw brings when the transport itself
 * offered gzip. A read of zero bytes into a non-empty buffer means the end of the body. A failure
 * goes through Broken, which drops the lease and keeps the error for later reads to repeat.
 */
#include "internal/hubtransport/response.h"

#include <boost/beast/core/string.hpp>
#include <cstring>

namespace hubtransport::detail {
namespace {

// Compressed input is taken from the connection in pieces of this size.
constexpr size_t kGzipInput = 16384;

}  // namespace

ResponseImpl::ResponseImpl(Lease lease, Head head, const RequestHead& req)
    : lease_(std::move(lease)),
      reusable_(!req.wants_close),
      raw_done_(head.done) {
  status = head.status;
  headers = std::move(head.fields);
  content_length = head.content_length;
  // A final answer without body has already ended the round trip; a 101
  // keeps its connection for TakeOver.
  if (head.done && status >= 200) lease_.Done();
  if (head.body) prefetched_ = std::move(head.body);
  // Decodes only what the transport asked for: a caller that set its own Accept-Encoding gets the
  // bytes as sent. The erased encoding and length described the compressed form.
  if (req.requested_gzip && !head.done &&
      boost::beast::iequals(headers[http::field::content_encoding], "gzip")) {
    gzip_ = std::make_unique<GzipDecoder>();
    in_ = std::make_unique<char[]>(kGzipInput);
    headers.erase(http::field::content_encoding);
    headers.erase(http::field::content_length);
    content_length.reset();
    uncompressed = true;
  }
}

asio::awaitable<Result<size_t>> ResponseImpl::ReadSome(
    asio::mutable_buffer buf) {
  if (failed_) co_return Fail(*failed_);
  if (buf.size() == 0) co_return 0;
  if (gzip_) co_return co_await ReadGzip(buf);
  co_return co_await ReadRaw(buf);
}

asio::awaitable<Result<size_t>> ResponseImpl::ReadRaw(
    asio::mutable_buffer buf) {
  if (raw_done_) co_return 0;
  if (auto e = lease_.context().Err()) co_return Broken(*e);
  if (prefetched_) {
    size_t n = std::min(buf.size(), prefetched_->size() - prefetched_pos_);
    std::memcpy(buf.data(), prefetched_->data() + prefetched_pos_, n);
    prefetched_pos_ += n;
    // With a 10-byte body and a 4-byte buffer, reads give 4, 4 and 2; the third already completes
    // the lease, without waiting for a read that returns 0.
    if (prefetched_pos_ == prefetched_->size()) {
      raw_done_ = true;
      lease_.Complete(reusable_);
    }
    co_return n;
  }
  std::shared_ptr<HubConnection> c = lease_.conn();
  auto piece = co_await c->ReadBody(buf, reusable_, &trailers_);
  if (!piece) co_return Broken(piece.error());
  if (piece->done) {
    raw_done_ = true;
    lease_.Done();
  }
  co_return piece->n;
}

asio::awaitable<Result<size_t>> ResponseImpl::ReadGzip(
    asio::mutable_buffer buf) {
  for (;;) {
    if (in_pos_ == in_len_ && !raw_done_) {
      auto n = co_await ReadRaw(asio::buffer(in_.get(), kGzipInput));
      if (!n) co_return Fail(n.error());
      in_pos_ = 0;
      in_len_ = *n;
      continue;
    }
    if (in_pos_ == in_len_) {  // the body has ended
      if (gzip_->InMember()) co_return Broken(Error::Code("unexpected EOF"));
      co_return 0;
    }
    auto step = gzip_->Decode(in_.get() + in_pos_, in_len_ - in_pos_,
                              buf.data(), buf.size());
    if (!step) co_return Broken(step.error());
    in_pos_ += step->consumed;
    // A step that yields nothing, such as one that took only header bytes, must loop: returning 0
    // would look like the end of the body.
    if (step->produced > 0) co_return step->produced;
  }
}

Result<size_t> ResponseImpl::Broken(Error e) {
  failed_ = e;
  lease_.Drop();
  return Fail(std::move(e));
}

Result<std::pair<asio::ip::tcp::socket, std::string>> ResponseImpl::TakeOver() {
  if (status != 101) return Fail("not a protocol switch");
  std::shared_ptr<HubConnection> c = lease_.Detach();
  if (!c) return Fail("connection already taken over");
  return c->TakeOver();
}

}  // namespace hubtransport::detail
