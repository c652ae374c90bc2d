// Byte fixtures for the device-redirection tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace bridge::rdpdr::testing {

inline std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

inline std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
inline std::string le16(uint16_t v) { return le(v, 2); }
inline std::string le32(uint32_t v) { return le(v, 4); }
inline std::string le64(uint64_t v) { return le(v, 8); }

// UTF-16LE of ASCII text, without a NUL.
inline std::string ascii16(std::string_view text) {
  std::string s;
  for (char c : text) s += bytes({c, 0});
  return s;
}

inline std::string zeros(size_t n) { return std::string(n, '\0'); }

// The RDPDR header and the 20-byte Device I/O Request header.
inline std::string io_request(uint32_t device, uint32_t file, uint32_t completion, uint32_t major,
                              uint32_t minor = 0) {
  return bytes({0x72, 0x44, 0x52, 0x49}) + le32(device) + le32(file) + le32(completion) +
         le32(major) + le32(minor);
}

}  // namespace bridge::rdpdr::testing
