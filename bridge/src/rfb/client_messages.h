// Messages from the RFB client (the bastion's relay of the browser's viewer):
// negotiation goes into SharedScreen for the writer, input and clipboard go to
// the session loop as RfbEvent values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "bridge/src/rfb/rfb_event.h"
#include "bridge/src/rfb/shared_screen.h"
#include "bridge/src/rfb/streams.h"

namespace bridge {

inline constexpr int32_t ENCODING_RAW = 0;
inline constexpr int32_t ENCODING_ZLIB = 6;
inline constexpr int32_t ENCODING_DESKTOP_SIZE = -223;
inline constexpr int32_t ENCODING_EXT_DESKTOP_SIZE = -308;

// Reads one whole client message and applies it. Returns the event it yields,
// if any. Throws RfbError at the end of input, on a failed read, an unknown
// message type or a pixel format other than 32-bit true colour.
std::optional<RfbEvent> read_client_message(ByteReader& in, SharedScreen& screen);

// Reads client messages until one of them fails or the session loop stops
// receiving; then closes the queue's sending end. Writes nothing anywhere.
void rfb_reader_task(ByteReader& in, std::shared_ptr<SharedScreen> screen,
                     std::shared_ptr<RfbEventQueue> events);

}  // namespace bridge
