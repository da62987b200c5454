// Hexadecimal digits: the one decoder of them, for percent escapes in
// targets and URLs and \u escapes in JSON text. Pure; safe from any thread.
#ifndef VELNOR_INTERNAL_HEX_HEX_H_
#define VELNOR_INTERNAL_HEX_HEX_H_

namespace hex {

// The letters a digit may be written with. Every caller names one: a
// reader of what others wrote takes either case, a check of the canonical
// form of a percent escape only upper case (so "%2f" is not canonical).
enum class Letters {
  kAnyCase,    // "a"-"f" and "A"-"F"
  kUpperOnly,  // "A"-"F"
};

// The value (0-15) of the digit `c`, or -1 when `c` is no digit in
// `letters`.
constexpr int DigitValue(char c, Letters letters) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (letters == Letters::kAnyCase && c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

}  // namespace hex

#endif  // VELNOR_INTERNAL_HEX_HEX_H_
