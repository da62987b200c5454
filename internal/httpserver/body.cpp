// Body: the request body, decoded by Beast's parser as the handler reads it.
#include "internal/httpserver/body.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/error.hpp>

#include "internal/httpserver/reply.h"

namespace httpserver::detail {
namespace {

// Body bytes are read from the socket in pieces of at least this size, and
// of the caller's buffer size when that is larger (up to kMaxReadSize), so
// that one read can fill one piece of a streamed body.
constexpr size_t kReadSize = 16384;
constexpr size_t kMaxReadSize = 32768;
// Longest chunk extension accepted; extensions are dropped anyway.
constexpr size_t kMaxChunkExtension = 4096;

// Beast's parser throws where its containers give out (a field of 64 KiB or
// more); nothing of that may leave the session.
size_t Put(Parser& parser, asio::const_buffer in, error_code& ec) {
  try {
    return parser.put(in, ec);
  } catch (const std::exception&) {
    ec = http::error::bad_value;
    return 0;
  }
}

}  // namespace

Error IoError(error_code ec) {
  if (ec == asio::error::timed_out) return Error::Code("i/o timeout");
  if (ec == asio::error::eof) return Error::Code("unexpected EOF");
  return Error::Code(ec.message());
}

Body::Body(PeerConnection& conn, Parser& parser, size_t framing_budget)
    : conn_(conn), parser_(parser), budget_(framing_budget) {
  on_chunk_ = [this](uint64_t size, std::string_view ext, error_code& ec) {
    OnChunkHeader(size, ext, ec);
  };
  parser_.on_chunk_header(on_chunk_);
  if (parser_.is_done()) {
    done_ = true;
    conn_.StartBackgroundRead();
  }
}

void Body::OnChunkHeader(uint64_t size, std::string_view ext, error_code& ec) {
  if (ext.size() > kMaxChunkExtension) {
    ec = http::error::bad_chunk_extension;
    return;
  }
  // The last chunk is reported once its trailers are all in the buffer;
  // `ext` points into that buffer, just past the chunk size.
  if (size == 0) last_chunk_ = ext.data();
}

const http::fields& Body::Trailers() const {
  // The header fields were moved out of the parser's message when the
  // header was read; what the parser adds afterwards are the trailers.
  return parser_.get().base();
}

std::optional<uint64_t> Body::Remaining() const {
  if (parser_.chunked()) return std::nullopt;
  auto n = parser_.content_length_remaining();
  if (!n) return std::nullopt;
  return *n;
}

Result<size_t> Body::Broken(Error e) {
  err_ = e;
  return std::unexpected(std::move(e));
}

asio::awaitable<Result<size_t>> Body::ReadSome(asio::mutable_buffer buf) {
  if (err_) co_return std::unexpected(*err_);
  if (done_ || buf.size() == 0) co_return 0;
  if (!continue_checked_) {
    continue_checked_ = true;
    if (reply_ != nullptr) co_await reply_->SendContinue();
  }
  busy_ = true;
  auto r = co_await Read(buf);
  busy_ = false;
  co_return r;
}

asio::awaitable<Result<size_t>> Body::Read(asio::mutable_buffer buf) {
  auto& in = conn_.In();
  const size_t max_pending = conn_.limits().max_header_bytes;
  for (;;) {
    if (in.size() > 0) {
      auto& target = parser_.get().body();
      target.data = buf.data();
      target.size = buf.size();
      const char* base = static_cast<const char*>(in.data().data());
      last_chunk_ = nullptr;
      error_code ec;
      size_t used = Put(parser_, in.data(), ec);
      size_t got = buf.size() - target.size;
      target.data = nullptr;
      target.size = 0;
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        co_return Broken(
            Error::Code("http: malformed request body: " + ec.message()));
      }
      if (parser_.is_done()) {
        // Trailers count toward the header cap.
        if (last_chunk_ != nullptr &&
            static_cast<size_t>(base + used - last_chunk_) > budget_) {
          co_return Broken(Error::Code("http: request trailers too large"));
        }
        in.consume(used);
        done_ = true;
        conn_.StartBackgroundRead();
        co_return got;
      }
      in.consume(used);
      if (got > 0) co_return got;
    }
    // Whatever is left unparsed is an incomplete chunk line or trailer
    // section (payload bytes go straight to the caller): bound it.
    if (in.size() >= max_pending) {
      co_return Broken(Error::Code("http: chunk framing too large"));
    }
    error_code ec =
        co_await conn_.Fill(std::clamp(buf.size(), kReadSize, kMaxReadSize));
    if (ec) co_return Broken(IoError(ec));
  }
}

asio::awaitable<bool> Body::Discard(size_t limit) {
  continue_checked_ = true;
  std::array<char, 4096> scratch;
  size_t total = 0;
  while (total <= limit) {
    auto n = co_await ReadSome(asio::buffer(scratch));
    if (!n) co_return false;
    if (*n == 0) co_return true;
    total += *n;
  }
  co_return false;
}

}  // namespace httpserver::detail
