// The RFB copy of the target's screen: the regions that the RDP client
// decoded, copied into SharedScreen for the writer, with the pointer drawn
// over them. The pointer lives only in this copy, never in the decoded image.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bridge/src/rfb/shared_screen.h"

namespace bridge {

// The decoded image: 4 bytes a pixel, blue, green, red and an unused byte.
struct Image {
  const uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
};

// A pointer shape: red, green, blue and alpha bytes.
struct Cursor {
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t hot_x = 0;
  uint16_t hot_y = 0;
  std::vector<uint8_t> rgba;
};

// The arrow shown when the target asks for its default pointer.
Cursor default_cursor();

class Desktop {
 public:
  explicit Desktop(std::shared_ptr<SharedScreen> screen) : screen_(std::move(screen)) {}

  // Copies the inclusive rectangle of the image, clipped to the screen.
  // True when the viewer waits for an update: the caller then gives the
  // writer its wake-up, once per batch of updates.
  bool paint(const Image& image, int left, int top, int right, int bottom);

  // The pointer's shape (none: hidden) and position; both wake the writer
  // when the viewer waits for an update.
  void set_cursor(const Image& image, std::optional<Cursor> cursor);
  void move_cursor(const Image& image, uint16_t x, uint16_t y);

  // A new desktop size: a black screen that the target repaints.
  void resize(const Image& image, uint16_t width, uint16_t height, bool answered);

 private:
  // The pointer's rectangle on the screen, clipped; none when hidden.
  std::optional<Rect> cursor_rect(const ScreenState& s) const;
  // Copies rect from the image, in the screen's byte order, and draws the
  // pointer over it.
  void refresh(ScreenState& s, const Image& image, const Rect& rect) const;
  void redraw_cursor(const Image& image, const std::optional<Rect>& before);

  std::shared_ptr<SharedScreen> screen_;
  std::optional<Cursor> cursor_;
  uint16_t x_ = 0;
  uint16_t y_ = 0;
};

}  // namespace bridge
