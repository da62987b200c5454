// The JSON writer's strings; AppendRecord (jsonmap.h) writes the records
// around them. Our one text form is fixed, so it is written directly: runs
// of bytes that need no escape are copied whole.
#include <array>

#include "internal/jsonmap/jsonmap.h"
#include "internal/jsonmap/utf8.h"

namespace jsonmap {
namespace {

// Bytes copied as they are: printable ASCII other than the quotation mark,
// the backslash and the three HTML characters, plus DEL.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'})
    t[static_cast<unsigned char>(c)] = false;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    default: {
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  out.push_back('"');
  while (p < end) {
    // The longest run that is copied unchanged: plain bytes and valid
    // multi-byte sequences other than U+2028 and U+2029.
    const unsigned char* run = p;
    size_t n = 0;
    while (p < end) {
      if (kPlain[*p]) {
        ++p;
        continue;
      }
      if (*p < 0x80) break;
      n = utf8::MultiByteLength(p, end);
      if (n == 0 || (n == 3 && p[0] == 0xE2 && p[1] == 0x80 &&
                     (p[2] == 0xA8 || p[2] == 0xA9))) {
        break;
      }
      p += n;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    if (*p < 0x80) {
      AppendEscape(out, *p);
      ++p;
    } else if (n == 0) {
      out.append("\\ufffd");
      ++p;
    } else {
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
    }
  }
  out.push_back('"');
}

}  // namespace jsonmap
