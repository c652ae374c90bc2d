#include <cstdint>
#include <cstdio>

#include "internal/config/config.h"

namespace kiv::config {
namespace {

// Decodes one UTF-8 sequence; returns its length, or 0 when it is invalid.
size_t DecodeRune(std::string_view s, uint32_t& rune) {
  unsigned char c = s[0];
  size_t n;
  if (c < 0x80) {
    rune = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    rune = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    rune = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    rune = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMin[n] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

bool Printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0xA0) || r == 0xAD) return false;
  if ((r >= 0x2000 && r <= 0x200F) || r == 0x2028 || r == 0x2029 || r == 0x3000 ||
      r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  while (!s.empty()) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, r);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[0]));
      out += buf;
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (Printable(r)) {
      out.append(s.substr(0, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", r);
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", r);
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", r);
          }
          out += buf;
      }
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace kiv::config
