// UTF-8 as Go reads it: a sequence is valid when it is the shortest form of a
// code point up to U+10FFFF outside the surrogates; anything else is decoded
// one byte at a time as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;  // kReplacement for an invalid byte
  size_t size;     // bytes consumed, 1 for an invalid byte; 0 only for empty input
  bool valid;
};

// Decodes the first character of s; ASCII and two-byte characters inline.
Rune DecodeRest(std::string_view s);
inline Rune Decode(std::string_view s) {
  if (s.empty()) return {kReplacement, 0, false};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 >= 0xC2 && b0 <= 0xDF && s.size() >= 2 && (static_cast<unsigned char>(s[1]) & 0xC0) == 0x80) {
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (s[1] & 0x3F)), 2, true};
  }
  return DecodeRest(s);
}

// Appends the UTF-8 form of c, a code point up to U+10FFFF.
void Append(std::string& out, char32_t c);

// The number of characters, each invalid byte counting as one.
size_t Count(std::string_view s);

// s with every run of invalid bytes replaced by one U+FFFD.
std::string ToValid(std::string_view s);

// The length (0 to 3) of the tail of s that is the beginning of a valid
// multi-byte character still waiting for its last bytes.
size_t IncompleteTail(std::string_view s);

// White space as Unicode defines it (Go's unicode.IsSpace).
bool IsSpace(char32_t c);

// s without its leading and trailing white space; invalid bytes are not space.
std::string_view TrimSpace(std::string_view s);

}  // namespace kiv::utf8
