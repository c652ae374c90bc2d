// Changed parts of the screen between two updates, as disjoint rectangles:
// a pixel changed twice is still sent once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bridge {

struct Rect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool operator==(const Rect&) const = default;
};

// Rectangles that a region holds before it becomes their bounding box: an
// update never carries more.
inline constexpr size_t MAX_DIRTY_RECTS = 64;

// Rows of equal spans form a band; bands lie top to bottom, spans left to
// right, and neither touches the next one with the same spans, so the
// rectangles are few and never overlap.
class Region {
 public:
  void add(const Rect& rect);
  void clear() { bands_.clear(); }
  bool empty() const { return bands_.empty(); }
  // Top to bottom, then left to right.
  std::vector<Rect> rects() const;

 private:
  struct Span {
    uint16_t left, right;  // right excluded
    bool operator==(const Span&) const = default;
  };
  struct Band {
    uint16_t top, bottom;  // bottom excluded
    std::vector<Span> spans;
  };
  // Appends a band, joined to the last one when they meet with equal spans.
  static void push(std::vector<Band>& bands, uint16_t top, uint16_t bottom,
                   std::vector<Span> spans);
  size_t count() const;
  void bound();

  std::vector<Band> bands_;
};

}  // namespace bridge
