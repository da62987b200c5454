// Member-name matching and UTF-8 repair.
#include "internal/jsonmap/jsonmap.h"

#include <cstring>

#include "internal/jsonmap/utf8.h"

namespace jsonmap {
namespace {

// The ASCII letter that `rune` folds onto under simple case folding (lower
// case), or `rune` itself. Besides the ASCII letters only the Kelvin sign
// and the long s fold onto ASCII letters.
uint32_t FoldToAscii(uint32_t rune) {
  if (rune >= 'A' && rune <= 'Z') return rune + ('a' - 'A');
  if (rune == 0x212A) return 'k';
  if (rune == 0x017F) return 's';
  return rune;
}

}  // namespace

bool NameMatches(std::string_view member, std::string_view field) {
  if (member == field) return true;
  auto* m = reinterpret_cast<const unsigned char*>(member.data());
  auto* m_end = m + member.size();
  auto* f = reinterpret_cast<const unsigned char*>(field.data());
  auto* f_end = f + field.size();
  while (m < m_end && f < f_end) {
    uint32_t a = 0;
    uint32_t b = 0;
    m += utf8::DecodeRune(m, m_end, a);
    f += utf8::DecodeRune(f, f_end, b);
    // An invalid byte decodes as U+FFFD and matches nothing.
    if (a == 0xFFFD || b == 0xFFFD) return false;
    if (a != b && FoldToAscii(a) != FoldToAscii(b)) return false;
  }
  return m == m_end && f == f_end;
}

namespace utf8 {

void Repair(std::string& s, size_t from) {
  auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = begin + s.size();
  auto* p = begin + from;
  // Fast path: find the first byte that is not part of a valid sequence,
  // passing over ASCII eight bytes at a time.
  while (p < end) {
    uint64_t word;
    while (end - p >= 8 &&
           (std::memcpy(&word, p, 8), (word & 0x8080808080808080ull) == 0)) {
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t n = MultiByteLength(p, end);
    if (n == 0) break;
    p += n;
  }
  if (p == end) return;

  std::string out(s.data(), static_cast<size_t>(p - begin));
  out.reserve(s.size() + 16);
  while (p < end) {
    size_t n = *p < 0x80 ? 1 : MultiByteLength(p, end);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  s = std::move(out);
}

}  // namespace utf8
}  // namespace jsonmap
