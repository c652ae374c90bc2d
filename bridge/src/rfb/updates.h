// Server messages to the RFB client: whatever is queued in the outbox, then a
// FramebufferUpdate when one was asked for and something is to be shown.
// Zlib rectangles share one deflate stream for the whole connection.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/src/rfb/shared_screen.h"
#include "bridge/src/rfb/streams.h"

namespace bridge {

// Appends x, y, width, height and encoding.
void write_rect_header(std::string& out, const Rect& rect, int32_t encoding);

class UpdateEncoder {
 public:
  UpdateEncoder();
  ~UpdateEncoder();
  UpdateEncoder(const UpdateEncoder&) = delete;
  UpdateEncoder& operator=(const UpdateEncoder&) = delete;

  // Everything due now, taken from the screen under its lock in one go; empty
  // when nothing is. Throws RfbError when deflate fails.
  std::string take_due(SharedScreen& screen);

 private:
  void append_rect(std::string& out, const ScreenState& s, const Rect& rect);
  void compress(std::string& out);

  z_stream deflate_{};
  std::vector<uint8_t> pixels_;
};

// Waits for the screen's wake-up and writes what is due, until a write fails
// (RfbError) or the wake-up is closed, which is how the writer is stopped.
void rfb_writer_task(ByteWriter& out, std::shared_ptr<SharedScreen> screen);

}  // namespace bridge
