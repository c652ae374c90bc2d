#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "internal/vncproxy/fixture_test.h"

namespace kiv::vncproxy {
namespace {

using namespace testing;

// What passes of the target's stream fed to a fresh filter in the pieces
// given, up to its end or its failure.
struct Passed {
  std::string out, error;
};

Passed Feed(const std::vector<std::string>& reads) {
  PixelSize pixels;
  TargetFilter filter(pixels);
  Passed run;
  try {
    for (const std::string& r : reads) {
      std::string buf = std::string(TargetFilter::kRoom, '\0') + r;
      std::span<const char> passed = filter.Pass(buf);
      run.out.append(passed.data(), passed.size());
    }
  } catch (const kiv::Error& e) {
    run.error = e.what();
  }
  return run;
}

std::string Init(int bits, const std::string& name = "kiv") {
  return Be16(1024) + Be16(768) +
         Bytes({bits, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}) +
         Be32(static_cast<uint32_t>(name.size())) + name;
}

// The one desktop name for which the browser's viewer reads raw pixels in a
// byte each.
const std::string kLowColour = "Intel(r) AMT KVM";

std::string Rect(uint16_t width, uint16_t height, int32_t encoding, std::string data = "") {
  return Be16(5) + Be16(7) + Be16(width) + Be16(height) + Be32(static_cast<uint32_t>(encoding)) +
         data;
}

std::string Update(std::vector<std::string> rects, int count = -1) {
  std::string m = Bytes({0, 0}) + Be16(static_cast<uint16_t>(count < 0 ? rects.size() : count));
  for (const std::string& r : rects) m += r;
  return m;
}

std::string CutText(int32_t length, std::string payload) {
  return Bytes({3, 0, 0, 0}) + Be32(static_cast<uint32_t>(length)) + payload;
}

std::string Pixels(size_t n) {
  std::string p;
  for (size_t i = 0; i < n; ++i) p += static_cast<char>(i * 7 + 3);
  return p;
}

const std::string kBell = Bytes({2});

// A rectangle of every kept encoding, at 4 bytes per pixel.
const std::string kEveryRect = Update({
    Rect(2, 3, 0, Pixels(24)),                                              // Raw
    Rect(2, 3, 1, Be16(1) + Be16(2)),                                       // CopyRect
    Rect(8, 8, 2, Be32(2) + Pixels(4) + Pixels(4 + 8) + Pixels(4 + 8)),    // RRE
    Rect(8, 8, 6, Be32(5) + Pixels(5)),                                     // Zlib
    Rect(8, 8, 16, Be32(7) + Pixels(7)),                                    // ZRLE
    Rect(640, 480, -223),                                                   // DesktopSize
    Rect(9, 2, -239, Pixels(9 * 2 * 4) + Pixels(2 * 2)),                    // Cursor and its mask
    Rect(0, 0, -258),                                                       // QEMU key events
    Rect(0, 0, -261, Bytes({4})),                                           // LED state
    Rect(0, 0, -307, Be32(3) + "abc"),                                      // DesktopName
    Rect(640, 480, -308, Bytes({2, 0, 0, 0}) + Pixels(32)),                 // ExtendedDesktopSize
});

// Every other message the kept encodings may bring.
const std::string kEveryMessage =
    Bytes({1, 0}) + Be16(0) + Be16(2) + Pixels(12) +                 // SetColourMapEntries
    kBell + Bytes({150}) +                                           // EndOfContinuousUpdates
    Bytes({248, 0, 0, 0}) + Be32(0x80000003) + Bytes({3}) + "abc" +  // ServerFence
    Bytes({250, 0, 1, 1});                                           // xvp

const std::string kZRLERect = Update({Rect(64, 64, 16, Be32(100) + Pixels(100))});

struct Case {
  const char* name;
  std::vector<std::string> reads;  // the target's stream from its ServerInit on
  std::string passed;              // what the browser gets before the end or the failure
  std::string error = "";
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Framing : public ::testing::TestWithParam<Case> {};

// The same stream passes the same whether it comes in the case's reads, all
// at once or one byte at a time; only a read that fails is held back whole.
TEST_P(Framing, PassesAllButCutText) {
  const Case& c = GetParam();
  std::string whole;
  for (const std::string& r : c.reads) whole += r;
  std::vector<std::string> bytes;
  for (char b : whole) bytes.emplace_back(1, b);

  Passed by_byte = Feed(bytes);
  EXPECT_EQ(by_byte.out, c.passed);
  EXPECT_EQ(by_byte.error, c.error);
  for (const Passed& run : {Feed(c.reads), Feed({whole})}) {
    EXPECT_EQ(run.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(run.out, c.passed);
    } else {
      EXPECT_TRUE(c.passed.starts_with(run.out));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        Case{"EveryKeptEncodingAndMessage",
             {Init(32) + kEveryRect + kEveryMessage},
             Init(32) + kEveryRect + kEveryMessage},
        Case{"CutTextTakenOut",
             {Init(32) + kBell + CutText(6, "secret") + kZRLERect +
              CutText(-10, Be32(0x10000001) + "zlib..") + CutText(0, "") + kBell},
             Init(32) + kBell + kZRLERect + kBell},
        Case{"SplitAcrossReads",
             {Init(32).substr(0, 10), Init(32).substr(10, 10),
              Init(32).substr(20) + kZRLERect.substr(0, 2), kZRLERect.substr(2, 9),
              kZRLERect.substr(11, 6), kZRLERect.substr(17, 40),
              kZRLERect.substr(57) + CutText(6, "secret").substr(0, 3),
              CutText(6, "secret").substr(3, 7), CutText(6, "secret").substr(10) + kBell},
             Init(32) + kZRLERect + kBell},
        Case{"LastRectEndsTheUpdate",
             {Init(32) + Update({Rect(1, 1, 0, Pixels(4)), Rect(0, 0, -224)}, 0xFFFF) +
              CutText(6, "secret") + Update({}) + kBell},
             Init(32) + Update({Rect(1, 1, 0, Pixels(4)), Rect(0, 0, -224)}, 0xFFFF) +
                 Update({}) + kBell},
        // Framed as the viewer reads them: raw pixels in 1 byte, cursor and
        // RRE pixels in 4, whatever the ServerInit says.
        Case{"PixelSizeOfALowColourViewer",
             {Init(32, kLowColour) +
              Update({Rect(2, 2, 0, Pixels(4)), Rect(8, 1, -239, Pixels(32 + 1)),
                      Rect(8, 8, 2, Be32(1) + Pixels(4) + Pixels(4 + 8))}) +
              CutText(1, "x") + kBell},
             Init(32, kLowColour) +
                 Update({Rect(2, 2, 0, Pixels(4)), Rect(8, 1, -239, Pixels(32 + 1)),
                         Rect(8, 8, 2, Be32(1) + Pixels(4) + Pixels(4 + 8))}) +
                 kBell},
        Case{"PixelSizeOfTheServerIgnored",
             {Init(16) + Update({Rect(2, 2, 0, Pixels(16))}) + CutText(1, "x") + kBell},
             Init(16) + Update({Rect(2, 2, 0, Pixels(16))}) + kBell},
        Case{"NameOfTheSameLength",
             {Init(8, "Intel(r) AMT KVN") + Update({Rect(2, 2, 0, Pixels(16))}) + CutText(1, "x")},
             Init(8, "Intel(r) AMT KVN") + Update({Rect(2, 2, 0, Pixels(16))})},
        // A target that hides a cut text from a filter reading 4-byte raw
        // pixels, for a viewer reading 1-byte ones (or the other way round).
        Case{"HiddenFromAnotherPixelSize",
             {Init(32, kLowColour) + Update({Rect(7, 1, 0, Pixels(7))}) +
              CutText(13, "secret-cache!") + kBell,
              Update({Rect(14, 1, -239, Pixels(56 + 2))}) + kBell},
             Init(32, kLowColour) + Update({Rect(7, 1, 0, Pixels(7))}) + kBell +
                 Update({Rect(14, 1, -239, Pixels(56 + 2))}) + kBell},
        Case{"UnknownMessage",
             {Init(32) + kBell + Bytes({4, 0, 0, 0})},
             Init(32) + kBell,
             "message inattendu de la cible (4)"},
        Case{"UnknownEncoding",
             {Init(32) + Update({Rect(1, 1, 0, Pixels(4)), Rect(16, 16, 5, Pixels(20))})},
             Init(32) + Bytes({0, 0, 0, 2}) + Rect(1, 1, 0, Pixels(4)),
             "encodage inattendu de la cible (5)"},
        Case{"ExtendedMouseButtonsUnasked",
             {Init(32) + Update({Rect(0, 0, -316)})},
             Init(32) + Bytes({0, 0, 0, 1}),
             "encodage inattendu de la cible (-316)"},
        Case{"PixelFormatOutsideRFB",
             {Init(24)},
             "",
             "format de pixels de la cible non pris en charge (24 bits par pixel)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A hostile target's lengths cost time, never memory: 2 GiB of cut text pass
// through the same small buffer and are dropped as they come.
TEST(TargetFilter, AnnouncedLengthsAreNeverHeld) {
  PixelSize pixels;
  TargetFilter filter(pixels);
  std::string buf = std::string(TargetFilter::kRoom, '\0') + Init(32) + CutText(INT_MIN, "");
  std::span<const char> passed = filter.Pass(buf);
  EXPECT_EQ(std::string(passed.data(), passed.size()), Init(32));
  buf.assign(TargetFilter::kRoom + 65536, 'x');
  for (int64_t i = 0; i < (int64_t{1} << 31) / 65536; ++i) ASSERT_TRUE(filter.Pass(buf).empty());
  buf = std::string(TargetFilter::kRoom, '\0') + kBell;
  passed = filter.Pass(buf);
  EXPECT_EQ(std::string(passed.data(), passed.size()), kBell);
}

}  // namespace
}  // namespace kiv::vncproxy
