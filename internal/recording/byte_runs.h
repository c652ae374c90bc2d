// Byte work of the search done eight bytes at a time: it reads every byte of
// a cast twice (its JSON, then the screen) and lower-cases every line, so
// the common bytes are skipped in bulk and only the others are looked at one
// by one.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kiv::recording {
namespace byte_runs {

static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");

inline constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;

// The high bit of each byte of x below n (n ≤ 128). A borrow only leaves a
// byte that is below n and only reaches later bytes, so the lowest byte
// marked is right (later ones may not be).
constexpr uint64_t Below(uint64_t x, uint8_t n) { return (x - kOnes * n) & ~x & kHighs; }
// The high bit of each byte of x above n (n < 128), with the same guarantee.
constexpr uint64_t Above(uint64_t x, uint8_t n) { return ((x + kOnes * (127 - n)) | x) & kHighs; }
constexpr uint64_t Equal(uint64_t x, uint8_t c) { return Below(x ^ (kOnes * c), 1); }

// The length of the run at the start of s of bytes for which stop, applied to
// eight bytes at a time, marks nothing. The last bytes are read into a word
// whose other bytes count as marked.
template <class Stop>
size_t Run(std::string_view s, Stop stop) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (uint64_t marked = stop(x)) return i + std::countr_zero(marked) / 8;
  }
  size_t left = s.size() - i;
  if (left == 0) return i;
  uint64_t x = 0;
  std::memcpy(&x, s.data() + i, left);
  uint64_t marked = stop(x) | (kHighs << (8 * left));
  return i + std::countr_zero(marked) / 8;
}

}  // namespace byte_runs

// Writes s to out with the ASCII capitals lower-cased; other bytes as they are.
inline void LowerASCII(std::string_view s, char* out) {
  using namespace byte_runs;
  auto one = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    // Exact per byte: the sums never carry out of a byte of seven bits.
    uint64_t low7 = x & ~kHighs;
    uint64_t from_a = low7 + kOnes * (0x80 - 'A'), beyond_z = low7 + kOnes * (0x80 - 'Z' - 1);
    uint64_t capitals = from_a & ~beyond_z & ~x & kHighs;
    x |= capitals >> 2;  // 0x80 >> 2 is the case bit
    std::memcpy(out + i, &x, 8);
  }
  for (; i < s.size(); ++i) out[i] = one(s[i]);
}

// ASCII.
inline size_t ASCIIRun(std::string_view s) {
  using namespace byte_runs;
  return Run(s, [](uint64_t x) { return x & kHighs; });
}

// Printable ASCII, 0x20 to 0x7E.
inline size_t PrintableRun(std::string_view s) {
  using namespace byte_runs;
  return Run(s, [](uint64_t x) { return Below(x, 0x20) | Above(x, 0x7E); });
}

// The parameters and intermediates of a control sequence, 0x20 to 0x3F.
inline size_t ControlParametersRun(std::string_view s) {
  using namespace byte_runs;
  return Run(s, [](uint64_t x) { return Below(x, 0x20) | Above(x, 0x3F); });
}

// The same inside a JSON string, whose closing quote is one of them.
inline size_t UnquotedControlParametersRun(std::string_view s) {
  using namespace byte_runs;
  return Run(s, [](uint64_t x) { return Below(x, 0x20) | Above(x, 0x3F) | Equal(x, '"'); });
}

// Printable ASCII that stands for itself inside a JSON string: not the
// backslash of an escape nor the closing quote.
inline size_t UnescapedPrintableRun(std::string_view s) {
  using namespace byte_runs;
  return Run(s, [](uint64_t x) { return Below(x, 0x20) | Above(x, 0x7E) | Equal(x, '"') | Equal(x, '\\'); });
}

// Bytes that stand for themselves in a JSON string: ASCII from 0x20 on, but
// the quote and the backslash.
inline size_t JSONPlainRun(std::string_view s) {
  using namespace byte_runs;
  return Run(s, [](uint64_t x) { return Below(x, 0x20) | (x & kHighs) | Equal(x, '"') | Equal(x, '\\'); });
}

}  // namespace kiv::recording
