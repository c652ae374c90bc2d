// Exact reads, network failures in French and the big-endian integers of RFB.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <span>

#include "internal/vncproxy/vncproxy.h"

namespace kiv::vncproxy {

// Fills buf; never reads past it.
asio::awaitable<void> ReadFull(Stream& s, std::span<char> buf);

// The failure of a socket operation; ErrClosed for the end of the stream and
// for a socket closed here.
kiv::Error NetError(const boost::system::error_code& ec);

inline uint16_t U16(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

inline uint32_t U32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

inline void PutU16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}

inline void PutU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

}  // namespace kiv::vncproxy
