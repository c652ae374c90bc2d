// Text conversions of the device-redirection wire: UTF-16LE there, UTF-8 here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::rdpdr {

// Code points of UTF-8 text; none when the bytes are not UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);

// UTF-16LE bytes of UTF-8 text (invalid sequences become U+FFFD), without a NUL.
std::string utf16le(std::string_view text);
// The number of UTF-16 code units of utf16le(text).
size_t utf16_units(std::string_view text);

// Every unit decoded, unpaired surrogates and an odd last byte becoming
// U+FFFD, then the NUL characters at the end removed.
std::string from_utf16le_lossy(std::string_view bytes);
// The units up to the first NUL (or all of them), trailing NULs thus removed;
// none when they are not valid UTF-16.
std::optional<std::string> from_utf16le_strict(std::string_view bytes);

}  // namespace bridge::rdpdr
