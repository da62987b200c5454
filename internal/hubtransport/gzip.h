// Streaming gzip decoding for answer bodies the transport decompresses.
// Input and output go in bounded pieces; the body is never held whole.
// Not thread-safe: one body, one reader.
#ifndef VELNOR_INTERNAL_HUBTRANSPORT_GZIP_H_
#define VELNOR_INTERNAL_HUBTRANSPORT_GZIP_H_

#include <zlib.h>

#include <cstddef>

#include "internal/errors/error.h"

namespace hubtransport::detail {

// Decodes one gzip stream, which may consist of several members one after
// another (as gzip itself writes them when files are concatenated).
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  struct Step {
    size_t consumed = 0;  // input bytes used
    size_t produced = 0;  // output bytes written
  };

  // Decodes from `in` into `out` as far as both allow. Fails when the input
  // is not gzip or is corrupt.
  Result<Step> Decode(const void* in, size_t in_size, void* out,
                      size_t out_size);

  // Whether the input given so far ends inside a member: at the end of the
  // body this means the stream was cut short. An empty input is a complete
  // (empty) stream.
  bool InMember() const { return in_member_; }

 private:
  z_stream zs_{};
  bool in_member_ = false;
};

}  // namespace hubtransport::detail

#endif  // VELNOR_INTERNAL_HUBTRANSPORT_GZIP_H_
