// A small deterministic generator for the benchmarks' device lists, so that
// every run measures the same data. Not for anything but benchmarks.
#ifndef VELNOR_BENCH_GEN_H_
#define VELNOR_BENCH_GEN_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

class Gen {
 public:
  // xorshift64.
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::string Hex(size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += kDigits[Next() % 16];
    return s;
  }
  std::string Uuid() {
    return Hex(8) + "-" + Hex(4) + "-" + Hex(4) + "-" + Hex(4) + "-" + Hex(12);
  }
  std::string Key() {  // base64 of 32 bytes
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (int i = 0; i < 43; ++i) s += kAlphabet[Next() % 64];
    return s + "=";
  }
  // "<kind> NNNNNN north".
  std::string Name(const char* kind) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %06u north", kind,
                  static_cast<unsigned>(Next() % 1000000));
    return buf;
  }
  // `prefix` followed by a number below `mod`.
  std::string Numbered(const char* prefix, unsigned mod) {
    return prefix + std::to_string(Next() % mod);
  }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace bench

#endif  // VELNOR_BENCH_GEN_H_
