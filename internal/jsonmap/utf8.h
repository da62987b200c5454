// UTF-8 helpers shared by the JSON reader and writer. Internal to jsonmap.
#ifndef VELNOR_INTERNAL_JSONMAP_UTF8_H_
#define VELNOR_INTERNAL_JSONMAP_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace jsonmap::utf8 {

// The length (2 to 4) of the valid multi-byte sequence that starts at `p`,
// or 0 when the byte at `p` does not begin one: a continuation byte, an
// overlong form, a surrogate, a value above U+10FFFF, or a sequence cut
// short. `p` < `end` and *p >= 0x80.
inline size_t MultiByteLength(const unsigned char* p,
                              const unsigned char* end) {
  const unsigned char c = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// Decodes one rune at `p` (< `end`) into `rune` and returns its length; an
// invalid byte gives U+FFFD and length 1.
inline size_t DecodeRune(const unsigned char* p, const unsigned char* end,
                         uint32_t& rune) {
  if (p[0] < 0x80) {
    rune = p[0];
    return 1;
  }
  const size_t n = MultiByteLength(p, end);
  switch (n) {
    case 2:
      rune = (uint32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F);
      return 2;
    case 3:
      rune = (uint32_t{p[0]} & 0x0F) << 12 | (uint32_t{p[1]} & 0x3F) << 6 |
             (p[2] & 0x3F);
      return 3;
    case 4:
      rune = (uint32_t{p[0]} & 0x07) << 18 | (uint32_t{p[1]} & 0x3F) << 12 |
             (uint32_t{p[2]} & 0x3F) << 6 | (p[3] & 0x3F);
      return 4;
    default:
      rune = 0xFFFD;
      return 1;
  }
}

// Replaces, in `s` from offset `from` on, each byte that does not begin a
// valid UTF-8 sequence by U+FFFD. Texts that are already valid are left
// alone after one pass.
void Repair(std::string& s, size_t from = 0);

}  // namespace jsonmap::utf8

#endif  // VELNOR_INTERNAL_JSONMAP_UTF8_H_
