#include "internal/recording/cast_line.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "internal/base/utf8.h"
#include "internal/recording/byte_runs.h"

namespace kiv::recording {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The end of a JSON number made of digits and an optional fraction, the only
// form the writer uses; 0 when s does not start with one (a sign, an
// exponent, a leading zero are left to the parser).
size_t NumberEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == 0 || (i > 1 && s[0] == '0')) return 0;
  if (i < s.size() && s[i] == '.') {
    size_t frac = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == frac) return 0;
  }
  return i;
}

// The value of each hex digit, -1 for other bytes.
constexpr std::array<int8_t, 256> kHex = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<int8_t>(10 + c);
  return t;
}();

// The value of four hex digits at the start of s, or -1.
int Hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) v = v << 4 | kHex[static_cast<unsigned char>(s[i])];
  return v;  // negative when any digit was not one
}

}  // namespace

char32_t ReadEscape(std::string_view s, size_t& used) {
  used = 1;
  switch (s.empty() ? '\0' : s[0]) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': break;
    default: return kBadEscape;
  }
  int unit = Hex4(s.substr(1));
  used = 5;
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return kBadEscape;
  if (unit < 0xD800 || unit > 0xDBFF) return static_cast<char32_t>(unit);
  // A surrogate pair, or the parser refuses the line.
  if (s.substr(5, 2) != "\\u") return kBadEscape;
  int low = Hex4(s.substr(7));
  if (low < 0xDC00 || low > 0xDFFF) return kBadEscape;
  used = 11;
  return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
}

bool StringThenEnd(std::string_view text) {
  for (;;) {
    text.remove_prefix(JSONPlainRun(text));
    if (text.empty()) return false;
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (c == '"') return text == "\"]";
    if (c < 0x20) return false;
    size_t used;
    if (c >= 0x80) {
      utf8::Rune r = utf8::Decode(text);
      if (!r.valid) return false;
      used = r.size;
    } else if (ReadEscape(text.substr(1), used) == kBadEscape) {
      return false;
    } else {
      ++used;  // the backslash
    }
    text.remove_prefix(used);
  }
}

CastLine ReadCastLine(std::string_view line, double& time, std::string_view& text) {
  if (!line.starts_with('[')) return CastLine::Unsure;
  std::string_view rest = line.substr(1);
  size_t number = NumberEnd(rest);
  if (number == 0 || rest.substr(number, 2) != ",\"") return CastLine::Unsure;
  std::string_view digits = rest.substr(0, number);
  rest.remove_prefix(number + 2);

  // A code of plain characters other than "o" makes any line not an output
  // event, whether it parses or not.
  size_t quote = JSONPlainRun(rest);
  if (quote == rest.size() || rest[quote] != '"') return CastLine::Unsure;
  if (rest.substr(0, quote) != "o") return CastLine::Other;
  if (rest.substr(quote, 3) != "\",\"") return CastLine::Unsure;
  text = rest.substr(quote + 3);
  // Correctly rounded, as the parser reads numbers; one out of range is left to it.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
  return ec == std::errc() ? CastLine::Output : CastLine::Unsure;
}

}  // namespace kiv::recording
