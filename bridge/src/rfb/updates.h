// Server messages to the RFB client: whatever is queued in the outbox, then a
// FramebufferUpdate when one was asked for and something is to be shown.
// Zlib rectangles share one deflate stream for the whole connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/src/rfb/deflate.h"
#include "bridge/src/rfb/shared_screen.h"
#include "bridge/src/rfb/streams.h"

namespace bridge {

// Appends x, y, width, height and encoding.
void write_rect_header(std::string& out, const Rect& rect, int32_t encoding);

class UpdateEncoder {
 public:
  // Everything due now, empty when nothing is; valid until the next call.
  // The screen's lock is held only to take the messages and copy the pixels
  // out; converting and compressing them happen after. Throws RfbError when
  // deflate fails.
  const std::string& take_due(SharedScreen& screen);

 private:
  // What take_due copied out of the screen for one update.
  struct Taken {
    std::vector<Rect> rects;
    bool zlib = false;
    bool native = true;  // the viewer's pixel format is the framebuffer's
    bool big_endian = false;
    uint8_t shifts[3] = {0, 8, 16};
  };
  // Copies the rows of each rectangle, one after the other, into pixels_.
  void copy_pixels(const ScreenState& s, const std::vector<Rect>& rects);
  // The pixels of pixels_ in the viewer's format, in place.
  void convert(const Taken& taken, size_t bytes);

  Deflate deflate_;
  Taken taken_;
  // Kept from one update to the next, so that their memory is reused.
  std::vector<uint8_t> pixels_;
  std::string out_;
};

// Waits for the screen's wake-up and writes what is due, until a write fails
// (RfbError) or the wake-up is closed, which is how the writer is stopped.
void rfb_writer_task(ByteWriter& out, std::shared_ptr<SharedScreen> screen);

}  // namespace bridge
