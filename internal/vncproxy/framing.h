// What the two directions of a desktop without clipboard agree on: the
// encodings whose rectangles the target's stream can be framed with.
#pragma once

#include <cstdint>

namespace kiv::vncproxy {

// Whether a rectangle of this encoding has a length that follows from its
// header and the pixel size alone, the same for the target and for a viewer
// that reads raw pixels in viewer bytes, or the pseudo-encoding brings no
// rectangle or only such rectangles and messages. The browser offers the
// target nothing else when the clipboard is off.
bool Frameable(uint32_t encoding, int viewer);

}  // namespace kiv::vncproxy
