#include "bridge/src/rfb/region.h"

#include <gtest/gtest.h>

#include <random>

namespace bridge {
namespace {

constexpr int kW = 64, kH = 48;

// The pixels that rects cover, each counted as many times as it is covered.
std::vector<int> coverage(const std::vector<Rect>& rects) {
  std::vector<int> count(kW * kH, 0);
  for (const Rect& r : rects) {
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) ++count[y * kW + x];
    }
  }
  return count;
}

// Whatever the rectangles added, the region covers every pixel of them once,
// and nothing else until the cap makes it a bounding box.
TEST(Region, CoversEveryChangeOnce) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    Region region;
    std::vector<Rect> added;
    const int n = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < n; ++i) {
      const int x = static_cast<int>(random() % kW), y = static_cast<int>(random() % kH);
      const Rect r{static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                   static_cast<uint16_t>(random() % (kW - x + 1)),
                   static_cast<uint16_t>(random() % (kH - y + 1))};
      added.push_back(r);
      region.add(r);
    }
    const std::vector<Rect> rects = region.rects();
    ASSERT_LE(rects.size(), MAX_DIRTY_RECTS);
    const std::vector<int> want = coverage(added), got = coverage(rects);
    for (size_t p = 0; p < got.size(); ++p) {
      ASSERT_LE(got[p], 1) << "round " << round << ": a pixel sent twice";
      ASSERT_TRUE(got[p] == 1 || want[p] == 0) << "round " << round << ": a change left out";
      // Four rectangles make too few pieces to reach the cap: nothing more.
      if (n <= 4) {
        ASSERT_EQ(got[p], want[p] > 0 ? 1 : 0) << "round " << round;
      }
    }
    EXPECT_EQ(region.empty(), rects.empty());
    for (size_t i = 1; i < rects.size(); ++i) {
      const Rect &a = rects[i - 1], &b = rects[i];
      EXPECT_TRUE(a.y < b.y || (a.y == b.y && a.x < b.x)) << "top to bottom, left to right";
    }
  }
}

TEST(Region, NeighboursBecomeOneRectangle) {
  Region region;
  for (uint16_t y = 0; y < 4; ++y) {
    for (uint16_t x = 0; x < 4; ++x) region.add(Rect{static_cast<uint16_t>(x * 16), static_cast<uint16_t>(y * 16), 16, 16});
  }
  EXPECT_EQ(region.rects(), (std::vector<Rect>{{0, 0, 64, 64}}));
  region.add(Rect{8, 8, 4, 4});  // inside: nothing changes
  EXPECT_EQ(region.rects(), (std::vector<Rect>{{0, 0, 64, 64}}));
  region.clear();
  EXPECT_TRUE(region.empty());
  region.add(Rect{5, 5, 0, 9});
  EXPECT_TRUE(region.empty());
}

TEST(Region, SixtyFifthRectangleMergesAll) {
  Region region;
  for (uint16_t i = 0; i < 64; ++i) region.add(Rect{static_cast<uint16_t>(2 * i), static_cast<uint16_t>(2 * i), 1, 1});
  EXPECT_EQ(region.rects().size(), 64u);
  region.add(Rect{200, 150, 2, 11});
  EXPECT_EQ(region.rects(), (std::vector<Rect>{{0, 0, 202, 161}}));
}

}  // namespace
}  // namespace bridge
