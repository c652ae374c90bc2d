// NTSTATUS codes that the device I/O replies carry.
#pragma once

#include <cstdint>

namespace bridge::rdpdr {

inline constexpr uint32_t STATUS_SUCCESS = 0x00000000;
// Warning severity, unlike the 0xC codes, which are errors. It goes with a directory reply that
// has no entry.
inline constexpr uint32_t STATUS_NO_MORE_FILES = 0x80000006;
inline constexpr uint32_t STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr uint32_t STATUS_NO_SUCH_FILE = 0xC000000F;
inline constexpr uint32_t STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr uint32_t STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
// Sent by Rdpdr in a close-shaped reply when a function or information class is not served.
inline constexpr uint32_t STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr uint32_t STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;
inline constexpr uint32_t STATUS_NOT_A_DIRECTORY = 0xC0000103;

}  // namespace bridge::rdpdr
