/*
 * Runs RelayWithoutClipboard between two socket pairs, one playing the browser and one the target,
 * and compares what comes out byte for byte. A case is a list of steps: one coroutine writes a
 * piece as the browser, waits for the expected bytes as the target, and only then writes the next,
 * which controls where messages are split. It then ends the browser's stream, which ends a relay
 * still running, and reads what is left at the target. Last come the checks on the relay's error,
 * on surplus bytes and on the byte count given to the callback.
 */
#include <gtest/gtest.h>

#include <vector>

#include "internal/vncproxy/fixture_test.h"

namespace kiv::vncproxy {
namespace {

using namespace testing;

struct Step {
  std::string send;    // written by the browser in one piece
  // When empty, nothing is waited for and the next piece follows at once, so the relay may read
  // both together.
  std::string expect;  // what the target must have received once that piece is handled
};

struct Case {
  const char* name;
  std::vector<Step> steps;  // after the ClientInit, which always goes first
  std::string error;        // the relay's failure once the browser has ended its stream
  // In bytes per pixel: 4 goes with a SetPixelFormat of 32 bits.
  PixelSize pixels = {.server = 4, .viewer = 4};  // as the target's ServerInit left them
};

// Key "a" (0x61) pressed; then the first button down at x 10, y 20; then an incremental request
// for 1024 by 768, as the bytes 4, 0 and 3, 0 make 4 * 256 and 3 * 256.
const std::string kKey = Bytes({4, 1, 0, 0, 0, 0, 0, 0x61});
const std::string kPointer = Bytes({5, 1, 0, 10, 0, 20});
const std::string kRequest = Bytes({3, 1, 0, 0, 0, 0, 4, 0, 3, 0});

// The length is independent of the payload, so that a case can announce more than it sends, or a
// negative length for the extended form.
std::string CutText(int32_t length, std::string payload) {
  return Bytes({6, 0, 0, 0}) + Be32(static_cast<uint32_t>(length)) + payload;
}

std::string Encodings(std::vector<uint32_t> list) {
  std::string m = Bytes({2, 0}) + Be16(static_cast<uint16_t>(list.size()));
  for (uint32_t e : list) m += Be32(e);
  return m;
}

// Encodings are signed in RFB and handled here as their unsigned bits: 0xFFFFFEC4 is -316, and
// -260u in the lists below wraps in the same way.
constexpr uint32_t kRaw = 0, kTight = 7, kZRLE = 16, kExtClipboard = 0xC0A1E5CE,
                   kExtMouse = 0xFFFFFEC4;

// What noVNC offers, in its order, and what of it the target may be offered.
const std::vector<uint32_t> kViewerEncodings = {
    1,          5 * 10,     kTight,     -260u,      kZRLE,      21,         5,
    2,          6,          kRaw,       -32u + 6,   -256u + 2,  -223u,      -224u,
    -258u,      -261u,      -308u,      -309u,      -312u,      -313u,      -307u,
    kExtClipboard, kExtMouse, 0x574d5664, -239u};
// The list above in the same order, less the eight values that must not reach the target: 25
// become 17.
const std::vector<uint32_t> kFramedEncodings = {
    1,     kZRLE, 2,     6,     kRaw,  -32u + 6, -256u + 2, -223u, -224u,
    -258u, -261u, -308u, -309u, -312u, -313u,    -307u,     -239u};
// Two fewer again: 2 (RRE) and -239 (the cursor), whose pixels the viewer would read in another
// size.
const std::vector<uint32_t> kLowColourEncodings = {
    1,     kZRLE, 6,     kRaw,  -32u + 6, -256u + 2, -223u, -224u,
    -258u, -261u, -308u, -309u, -312u, -313u,    -307u};

// A SetPixelFormat of 20 bytes. The relay looks only at the bits per pixel, at offset 4, so the
// depth and the colour fields can stay the same for all sizes.
std::string PixelFormat(int bits) {
  return Bytes({0, 0, 0, 0, bits, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
}

// Every kept message type, as the browser sends it.
const std::string kKept =
    PixelFormat(32) +                                                               //
    kRequest + kKey + kPointer +                                                    //
    Bytes({150, 1, 0, 0, 0, 0, 4, 0, 3, 0}) +                                       // continuous
    Bytes({248, 0, 0, 0, 0, 0, 0, 3, 3, 'a', 'b', 'c'}) +                           // fence
    Bytes({250, 0, 1, 2}) +                                                         // xvp reboot
    Bytes({251, 0, 4, 0, 3, 0, 1, 0}) + std::string(16, '\x01') +                   // desktop size
    Bytes({255, 0, 0, 1, 0, 0, 0, 0x61, 0, 0, 0, 0x1e});                            // QEMU key

// GoogleTest finds this through the argument's type and shows the name instead of the bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Relay : public ::testing::TestWithParam<Case> {};

TEST_P(Relay, ForwardsWhatTheTargetMayGet) {
  const Case& c = GetParam();
  Loop loop;
  auto [browser, browser_end] = loop.Pair();
  auto [target_end, target] = loop.Pair();
  size_t reported = 0, expected = 0;
  std::string error, rest;
  // A copy, since the relay takes a mutable reference and the parameter is const.
  PixelSize pixels = c.pixels;

  // The coroutine's lambda captures nothing: it is a temporary, destroyed before the loop runs,
  // while its parameters live in the coroutine's frame. Those passed by reference are locals that
  // outlast loop.Run().
  loop.Spawn(
      [](Stream& target, Stream& browser, TcpStream& target_writer, size_t& reported,
         PixelSize& pixels) -> asio::awaitable<void> {
        // The relay loops until something throws, so the shutdown sits in a destructor. Without it
        // the last ReadAll on the target would never see an end.
        struct Shutter {
          TcpStream& s;
          ~Shutter() { Shut(s); }
        } shutter{target_writer};
        co_await RelayWithoutClipboard(
            target, browser, [&](size_t n) { reported += n; }, pixels);
      }(*target_end, *browser_end, *target_end, reported, pixels),
      &error);

  // The ClientInit is forwarded too, so it counts in expected: CutTextDropped reports 1 + 8 + 6 =
  // 15 bytes.
  std::vector<Step> steps = {{Bytes({1}), Bytes({1})}};
  steps.insert(steps.end(), c.steps.begin(), c.steps.end());
  for (const Step& s : steps) expected += s.expect.size();
  loop.Spawn([](TcpStream& browser, TcpStream& target, std::vector<Step> steps,
                std::string& rest) -> asio::awaitable<void> {
    for (const Step& s : steps) {
      co_await browser.Write(s.send);
      std::string got(s.expect.size(), '\0');
      // Reads no more than expected; surplus bytes stay in the socket and spoil the next
      // comparison or end up in rest.
      for (size_t n = 0; n < got.size();) {
        n += co_await target.ReadSome(std::span(got).subspan(n));
      }
      EXPECT_EQ(got, s.expect);
    }
    // The relay's pending read then fails, which is why even the cases that forward everything
    // expect "connexion fermée".
    Shut(browser);
    rest = co_await ReadAll(target);
  }(*browser, *target, steps, rest));
  loop.Run();

  EXPECT_EQ(error, c.error);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(reported, expected);
}

// Over three times the relay's buffer of 65536 bytes, so dropping it takes several reads.
const std::string kBigCut = CutText(200000, std::string(200000, 'x'));

std::vector<uint32_t> ManyEncodings() {
  std::vector<uint32_t> list;
  // 30000 encodings take 120000 bytes, more than the buffer holds. Kept and dropped ones
  // alternate, so 15000 remain and the count must be rewritten.
  for (uint32_t i = 0; i < 30000; ++i) list.push_back(i % 2 ? kZRLE : kTight);
  return list;
}

// SplitAcrossReads cuts a SetEncodings of 12 bytes into 2, 7 and 3: inside the header, then one
// byte into the second encoding. Its cut text announces 6 bytes, two of which come with the
// header's end and four in the last piece. CutTextTooLarge is one byte over the limit of 67108864,
// and is refused before its payload arrives. The absolute value of INT32_MIN, 2147483648, fits
// only in the relay's 64-bit arithmetic. The names become test names, so they keep to letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Relay,
    ::testing::Values(
        Case{"KeptUnchanged", {{kKept, kKept}}, "connexion fermée"},
        Case{"CutTextDropped",
             {{kKey + CutText(5, "hello") + kPointer, kKey + kPointer}},
             "connexion fermée"},
        Case{"ExtendedCutTextSkipped",
             {{CutText(-20, std::string(20, 'z')) + kKey, kKey}},
             "connexion fermée"},
        Case{"SetEncodingsRewritten",
             {{Encodings({kRaw, kExtClipboard, kExtMouse}) + kKey, Encodings({kRaw}) + kKey},
              {Encodings(kViewerEncodings), Encodings(kFramedEncodings)},
              {Encodings({}), Encodings({})}},
             "connexion fermée"},
        // A desktop named "Intel(r) AMT KVM": the viewer reads raw pixels in
        // 1 byte and asks for them, and cursor and RRE pixels in 4, which the
        // target would send in 1: they are not offered.
        Case{"LowColourViewer",
             {{PixelFormat(8) + kRequest, PixelFormat(8) + kRequest},
              {PixelFormat(8) + Encodings(kViewerEncodings) + kKey,
               PixelFormat(8) + Encodings(kLowColourEncodings) + kKey}},
             "connexion fermée",
             {.server = 4, .viewer = 1}},
        Case{"PixelSizeOtherThanTheViewers",
             {{kKey + kPointer, kKey + kPointer}, {PixelFormat(16), ""}},
             "format de pixels du navigateur non pris en charge (16 bits par pixel)"},
        Case{"PixelSizeOfTheTargetLeftAsItIs",
             {{kKey, ""}},
             "le navigateur n'a pas demandé le format de pixels qu'il lit",
             {.server = 2, .viewer = 4}},
        Case{"PixelSizeAskedBeforeTheServerInit",
             {{PixelFormat(32), ""}},
             "format de pixels du navigateur non pris en charge (32 bits par pixel)",
             {}},
        Case{"PixelSizeOutsideRFB",
             {{PixelFormat(24), ""}},
             "format de pixels du navigateur non pris en charge (24 bits par pixel)"},
        Case{"SplitAcrossReads",
             {{kKey + kPointer.substr(0, 3), kKey},
              {kPointer.substr(3) + kKey.substr(0, 1), kPointer},
              {kKey.substr(1) + Encodings({kZRLE, kExtClipboard}).substr(0, 2), kKey},
              {Encodings({kZRLE, kExtClipboard}).substr(2, 7), ""},
              {Encodings({kZRLE, kExtClipboard}).substr(9) + kKey.substr(0, 5),
               Encodings({kZRLE})},
              {kKey.substr(5) + CutText(6, "ab").substr(0, 5), kKey},
              {CutText(6, "ab").substr(5), ""},
              {"cdef" + kPointer, kPointer}},
             "connexion fermée"},
        Case{"LargerThanTheBuffer",
             {{kKey + kBigCut + kPointer, kKey + kPointer},
              {Encodings(ManyEncodings()) + kKey, Encodings(std::vector<uint32_t>(15000, kZRLE)) + kKey}},
             "connexion fermée"},
        Case{"EndsMidMessage", {{kKey + kPointer.substr(0, 2), kKey}}, "connexion fermée"},
        Case{"UnknownType", {{kKey + Bytes({7, 0, 0}), kKey}},
             "message VNC du navigateur inconnu (7)"},
        Case{"QemuSubtype", {{kPointer + Bytes({255, 1, 0, 0}), kPointer}},
             "message VNC QEMU non pris en charge (1)"},
        Case{"CutTextTooLarge",
             {{kKey + CutText(67108865, "x"), kKey}},
             "message de presse-papiers trop grand"},
        Case{"CutTextLengthMinimum",
             {{CutText(INT32_MIN, ""), ""}},
             "message de presse-papiers trop grand"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::vncproxy
