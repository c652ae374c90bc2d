// The server side of the RFB 3.8 opening handshake on the standard streams:
// security type None, then ServerInit with the desktop's size and name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/src/rfb/shared_screen.h"
#include "bridge/src/rfb/streams.h"

namespace bridge {

// 32 bits per pixel, depth 24, little-endian true colour with shifts 0, 8, 16:
// the bytes R, G, B, 0 of the framebuffer.
inline constexpr std::array<uint8_t, 16> SERVER_PIXEL_FORMAT = {32, 24,  0, 1, 0,  255, 0, 255,
                                                                0,  255, 0, 8, 16, 0,   0, 0};

// The title, or the host followed by " (RDP)" when the title is empty.
std::string desktop_name(std::string_view title, std::string_view host);

// Throws RfbError on a failed read or write, at the end of input or when the
// client's version is not RFB's.
void rfb_server_handshake(ByteReader& in, ByteWriter& out, SharedScreen& screen,
                          std::string_view name);

}  // namespace bridge
