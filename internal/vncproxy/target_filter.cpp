// The target-to-browser direction of a desktop whose clipboard is off: the
// target's messages are framed from their headers as they stream past, and
// every ServerCutText is cut out. Only headers are held, never more than
// kRoom bytes; what follows a header passes (or is dropped) as it arrives,
// so no length the target announces is ever held in memory.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/vncproxy/framing.h"
#include "internal/vncproxy/vncproxy.h"
#include "internal/vncproxy/wire.h"

namespace kiv::vncproxy {

namespace {

// Server message types.
enum : uint8_t {
  kFramebufferUpdate = 0,
  kSetColourMapEntries = 1,
  kBell = 2,
  kServerCutText = 3,
  kEndOfContinuousUpdates = 150,
  kServerFence = 248,
  kXvp = 250,
};

// Encodings and pseudo-encodings.
enum : int32_t {
  kRaw = 0,
  kCopyRect = 1,
  kRRE = 2,
  kZlib = 6,
  kZRLE = 16,
  kQualityLevel0 = -32,
  kQualityLevel9 = -23,
  kDesktopSize = -223,
  kLastRect = -224,
  kCursor = -239,
  kCompressLevel0 = -256,
  kCompressLevel9 = -247,
  kQemuKeyEvent = -258,
  kQemuLedState = -261,
  kDesktopName = -307,
  kExtendedDesktopSize = -308,
  kXvpSupport = -309,
  kFence = -312,
  kContinuousUpdates = -313,
};

constexpr size_t kServerInitSize = 24;  // up to the name's length
constexpr size_t kRectHeaderSize = 12;

// noVNC reads raw pixels of a desktop of this name in 1 byte (it then asks
// for 8 bits per pixel), and in 4 bytes for any other.
constexpr std::string_view kLowColourName = "Intel(r) AMT KVM";
// noVNC reads cursor and RRE pixels in 4 bytes whatever size it asked for.
constexpr int kViewerColour = 4;

std::string Bits(int bits) { return std::to_string(bits) + " bits par pixel"; }

}  // namespace

bool Frameable(uint32_t encoding, int viewer) {
  const auto e = static_cast<int32_t>(encoding);
  switch (e) {
    case kRRE:
    case kCursor:
      // The target sends them in the size the viewer asked for.
      return viewer == kViewerColour;
    case kRaw:
    case kCopyRect:
    case kZlib:
    case kZRLE:
    case kDesktopSize:
    case kLastRect:
    case kQemuKeyEvent:
    case kQemuLedState:
    case kDesktopName:
    case kExtendedDesktopSize:
    case kXvpSupport:
    case kFence:
    case kContinuousUpdates:
      return true;
    default:
      return (e >= kQualityLevel0 && e <= kQualityLevel9) ||
             (e >= kCompressLevel0 && e <= kCompressLevel9);
  }
}

bool PixelSize::Valid(int bits) { return bits == 8 || bits == 16 || bits == 32; }

size_t TargetFilter::HeaderSize(uint8_t first) const {
  switch (part_) {
    case Part::kServerInit:
      return kServerInitSize;
    case Part::kServerName:
      return kLowColourName.size();
    case Part::kRect:
      return kRectHeaderSize;
    case Part::kRectLength:
      return 4;
    case Part::kMessage:
      break;
  }
  switch (first) {
    case kFramebufferUpdate:
    case kXvp:
      return 4;
    case kSetColourMapEntries:
      return 6;
    case kBell:
    case kEndOfContinuousUpdates:
      return 1;
    case kServerCutText:
      return 8;
    case kServerFence:
      return 9;
    default:
      throw kiv::Error("message inattendu de la cible (" + std::to_string(first) + ")");
  }
}

void TargetFilter::Parse(const char* h) {
  switch (part_) {
    case Part::kServerInit: {
      const int bits = static_cast<uint8_t>(h[4]);
      if (!PixelSize::Valid(bits)) {
        throw kiv::Error("format de pixels de la cible non pris en charge (" + Bits(bits) + ")");
      }
      pixels_.server = bits / 8;
      const uint32_t name = U32(h + 20);
      if (name == kLowColourName.size()) {
        part_ = Part::kServerName;
        return;
      }
      pixels_.viewer = kViewerColour;
      body_ = name;
      part_ = Part::kMessage;
      return;
    }
    case Part::kServerName:
      pixels_.viewer = std::string_view(h, kLowColourName.size()) == kLowColourName ? 1 : kViewerColour;
      part_ = Part::kMessage;
      return;
    case Part::kMessage:
      ParseMessage(h);
      return;
    case Part::kRect:
      ParseRect(h);
      return;
    case Part::kRectLength:
      // RRE: the background and every subrectangle (a pixel and 8 bytes).
      if (encoding_ == kRRE) {
        body_ = uint64_t{kViewerColour} + uint64_t{U32(h)} * (kViewerColour + 8);
      } else if (encoding_ == kExtendedDesktopSize) {
        body_ = 16 * uint64_t{static_cast<uint8_t>(h[0])};  // one SCREEN each
      } else {
        body_ = U32(h);
      }
      NextRect();
      return;
  }
}

void TargetFilter::ParseMessage(const char* h) {
  switch (static_cast<uint8_t>(h[0])) {
    case kFramebufferUpdate:
      rects_ = U16(h + 2);
      part_ = rects_ > 0 ? Part::kRect : Part::kMessage;
      break;
    case kSetColourMapEntries:
      body_ = 6 * uint64_t{U16(h + 4)};
      break;
    case kServerCutText:
      // A negative length is the extended form.
      body_ = static_cast<uint64_t>(std::abs(int64_t{static_cast<int32_t>(U32(h + 4))}));
      drop_ = true;
      break;
    case kServerFence:
      body_ = static_cast<uint8_t>(h[8]);
      break;
    default:  // Bell, EndOfContinuousUpdates, xvp: the header is all
      break;
  }
}

void TargetFilter::ParseRect(const char* h) {
  const uint64_t width = U16(h + 4), height = U16(h + 6);
  encoding_ = static_cast<int32_t>(U32(h + 8));
  switch (encoding_) {
    case kRaw:
      body_ = width * height * static_cast<uint64_t>(pixels_.viewer);
      break;
    case kCopyRect:
      body_ = 4;
      break;
    case kCursor:
      body_ = width * height * kViewerColour + (width + 7) / 8 * height;  // pixels, then the mask
      break;
    case kQemuLedState:
      body_ = 1;
      break;
    case kRRE:
    case kZlib:
    case kZRLE:
    case kDesktopName:
    case kExtendedDesktopSize:
      part_ = Part::kRectLength;  // the rest follows from its first 4 bytes
      return;
    case kLastRect:
      rects_ = 1;  // ends the update
      break;
    case kDesktopSize:
    case kQemuKeyEvent:
      break;
    default:
      throw kiv::Error("encodage inattendu de la cible (" + std::to_string(encoding_) + ")");
  }
  NextRect();
}

void TargetFilter::NextRect() {
  --rects_;
  part_ = rects_ > 0 ? Part::kRect : Part::kMessage;
}

std::span<const char> TargetFilter::Pass(std::span<char> buf) {
  char* const base = buf.data();
  const size_t end = buf.size();
  // The held header goes back in front of what was read, and is read again.
  const size_t first = kRoom - held_size_;
  std::memcpy(base + first, held_, held_size_);
  held_size_ = 0;
  size_t in = first, out = first;
  auto keep = [&](size_t n) {
    if (out != in) std::memmove(base + out, base + in, n);
    out += n;
  };
  while (in < end) {
    if (body_ > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(body_, end - in));
      if (!drop_) keep(n);
      in += n;
      body_ -= n;
      continue;
    }
    drop_ = false;
    const size_t size = HeaderSize(static_cast<uint8_t>(base[in]));
    if (end - in < size) {
      held_size_ = end - in;
      std::memcpy(held_, base + in, held_size_);
      break;
    }
    Parse(base + in);
    if (!drop_) keep(size);
    in += size;
  }
  return {base + first, out - first};
}

}  // namespace kiv::vncproxy
