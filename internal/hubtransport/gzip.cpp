#include "internal/hubtransport/gzip.h"

#include <new>

namespace hubtransport::detail {

GzipDecoder::GzipDecoder() {
  // 16 + MAX_WBITS: a gzip wrapper, not zlib's own.
  if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
}

GzipDecoder::~GzipDecoder() { inflateEnd(&zs_); }

Result<GzipDecoder::Step> GzipDecoder::Decode(const void* in, size_t in_size,
                                              void* out, size_t out_size) {
  Step step;
  zs_.next_in = static_cast<Bytef*>(const_cast<void*>(in));
  zs_.next_out = static_cast<Bytef*>(out);
  while (step.consumed < in_size && step.produced < out_size) {
    // zlib counts in uInt; pieces here are far below its range.
    zs_.avail_in = static_cast<uInt>(in_size - step.consumed);
    zs_.avail_out = static_cast<uInt>(out_size - step.produced);
    uInt in_before = zs_.avail_in;
    uInt out_before = zs_.avail_out;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    step.consumed += in_before - zs_.avail_in;
    step.produced += out_before - zs_.avail_out;
    if (in_before != zs_.avail_in) in_member_ = true;
    if (rc == Z_STREAM_END) {
      // A member ended; whatever follows must be the next one.
      in_member_ = false;
      if (inflateReset(&zs_) != Z_OK) return Fail("gzip: reset failed");
      continue;
    }
    if (rc == Z_BUF_ERROR) break;  // no progress possible with this input
    if (rc != Z_OK) return Fail("gzip: invalid compressed data");
  }
  return step;
}

}  // namespace hubtransport::detail
