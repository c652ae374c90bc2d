// The browser-to-target direction of a desktop whose clipboard is off: client
// messages are parsed from their headers and forwarded in bulk; clipboard
// messages never reach the target, nor encodings that the other direction
// could not frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/vncproxy/framing.h"
#include "internal/vncproxy/vncproxy.h"
#include "internal/vncproxy/wire.h"

namespace kiv::vncproxy {

namespace {

constexpr size_t kBufferSize = 65536;
constexpr int64_t kCutTextLimit = 67108864;

// Client message types.
enum : uint8_t {
  kSetPixelFormat = 0,
  kSetEncodings = 2,
  kFramebufferUpdateRequest = 3,
  kKeyEvent = 4,
  kPointerEvent = 5,
  kClientCutText = 6,
  kEnableContinuousUpdates = 150,
  kClientFence = 248,
  kXvp = 250,
  kSetDesktopSize = 251,
  kQemu = 255,
};

// The bytes needed to know the size of a message kept as it is; 0 for a type
// that is not relayed.
size_t HeaderSize(uint8_t type) {
  switch (type) {
    case kSetPixelFormat:
    case kFramebufferUpdateRequest:
    case kKeyEvent:
    case kPointerEvent:
    case kEnableContinuousUpdates:
    case kXvp:
      return 1;
    case kQemu:
      return 2;
    case kSetDesktopSize:
      return 8;
    case kClientFence:
      return 9;
    default:
      return 0;
  }
}

// The size of a kept message whose header is at m.
size_t KeptSize(const char* m) {
  switch (static_cast<uint8_t>(m[0])) {
    case kSetPixelFormat:
      return 20;
    case kFramebufferUpdateRequest:
    case kEnableContinuousUpdates:
      return 10;
    case kKeyEvent:
      return 8;
    case kPointerEvent:
      return 6;
    case kXvp:
      return 4;
    case kQemu:
      return 12;
    case kSetDesktopSize:
      return 8 + 16 * size_t{static_cast<uint8_t>(m[6])};
    default:  // kClientFence
      return 9 + size_t{static_cast<uint8_t>(m[8])};
  }
}

class Filter {
 public:
  Filter(Stream& target, Stream& browser, OnForward on_forward, PixelSize& pixels)
      : target_(target), browser_(browser), on_forward_(std::move(on_forward)), pixels_(pixels) {}

  asio::awaitable<void> Run() {
    co_await Fill(1);
    begin_ = 1;  // the ClientInit, alone
    co_await Flush();
    for (;;) {
      if (begin_ == end_) co_await Fill(1);
      const auto type = static_cast<uint8_t>(buf_[begin_]);
      if (type == kSetEncodings) {
        if (end_ - begin_ < 4) co_await Fill(4);
        co_await SetEncodings(U16(buf_.data() + begin_ + 2));
      } else if (type == kClientCutText) {
        if (end_ - begin_ < 8) co_await Fill(8);
        co_await DropCutText(static_cast<int32_t>(U32(buf_.data() + begin_ + 4)));
      } else {
        const size_t header = HeaderSize(type);
        if (header == 0) {
          co_await Flush();
          throw kiv::Error("message VNC du navigateur inconnu (" + std::to_string(type) + ")");
        }
        if (end_ - begin_ < header) co_await Fill(header);
        if (type == kQemu && buf_[begin_ + 1] != 0) {
          co_await Flush();
          throw kiv::Error("message VNC QEMU non pris en charge (" +
                           std::to_string(static_cast<uint8_t>(buf_[begin_ + 1])) + ")");
        }
        // Kept whole in the buffer, it joins the run written next.
        const size_t size = KeptSize(buf_.data() + begin_);
        if (end_ - begin_ < size) co_await Fill(size);
        if (type == kSetPixelFormat) {
          co_await SetPixelFormat(static_cast<uint8_t>(buf_[begin_ + 4]));
        } else if (!settled_) {
          co_await Settle();
        }
        begin_ += size;
      }
    }
  }

 private:
  // The message is in the buffer, not yet in the run.
  asio::awaitable<void> SetPixelFormat(int bits) {
    if (!PixelSize::Valid(bits) || bits / 8 != pixels_.viewer) {
      co_await Flush();
      throw kiv::Error("format de pixels du navigateur non pris en charge (" + std::to_string(bits) +
                       " bits par pixel)");
    }
    asked_ = bits / 8;
  }

  // Something else than SetPixelFormat goes to the target: from here on it
  // may send pixels, which must be in the size the viewer reads.
  asio::awaitable<void> Settle() {
    const int target = asked_ != 0 ? asked_ : pixels_.server;
    if (pixels_.viewer == 0 || target != pixels_.viewer) {
      co_await Flush();
      throw kiv::Error("le navigateur n'a pas demandé le format de pixels qu'il lit");
    }
    settled_ = true;
  }

  // The header is in the buffer. Rewritten into a message of its own.
  asio::awaitable<void> SetEncodings(uint16_t count) {
    co_await Flush();
    if (!settled_) co_await Settle();
    std::vector<char> out(buf_.data() + begin_, buf_.data() + begin_ + 4);
    out.reserve(4 + 4 * size_t{count});
    Consume(4);
    for (size_t left = count; left > 0;) {
      if (end_ - begin_ < 4) co_await Fill(4);
      const size_t whole = std::min(left, (end_ - begin_) / 4);
      for (size_t i = 0; i < whole; ++i) {
        const char* e = buf_.data() + begin_ + 4 * i;
        if (Frameable(U32(e), pixels_.viewer)) out.insert(out.end(), e, e + 4);
      }
      Consume(4 * whole);
      left -= whole;
    }
    PutU16(&out[2], static_cast<uint16_t>((out.size() - 4) / 4));
    co_await Forward(out);
  }

  // The header is in the buffer; a negative length is the extended form.
  asio::awaitable<void> DropCutText(int32_t length) {
    const int64_t payload = std::abs(int64_t{length});
    co_await Flush();
    if (payload > kCutTextLimit) throw kiv::Error("message de presse-papiers trop grand");
    Consume(8);
    for (auto left = static_cast<size_t>(payload); left > 0;) {
      if (begin_ == end_) {
        begin_ = end_ = run_ = 0;
        end_ = co_await browser_.ReadSome(buf_);
      }
      const size_t n = std::min(left, end_ - begin_);
      Consume(n);
      left -= n;
    }
  }

  // Skips bytes that are not forwarded as they stand.
  void Consume(size_t n) {
    begin_ += n;
    run_ = begin_;
  }

  // Makes n bytes available from begin_ when fewer are, writing the pending
  // run first so that nothing complete waits behind a read.
  asio::awaitable<void> Fill(size_t n) {
    co_await Flush();
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = run_ = 0;
    while (end_ < n) {
      end_ += co_await browser_.ReadSome(std::span(buf_).subspan(end_));
    }
  }

  // Writes the complete messages between run_ and begin_.
  asio::awaitable<void> Flush() {
    if (begin_ == run_) co_return;
    co_await Forward(std::span(buf_).subspan(run_, begin_ - run_));
    run_ = begin_;
  }

  asio::awaitable<void> Forward(std::span<const char> data) {
    co_await target_.Write(data);
    if (on_forward_) on_forward_(data.size());
  }

  Stream& target_;
  Stream& browser_;
  OnForward on_forward_;
  PixelSize& pixels_;
  int asked_ = 0;  // the size of a pixel that the browser asked the target for
  // Something else than SetPixelFormat has gone to the target.
  bool settled_ = false;
  std::vector<char> buf_ = std::vector<char>(kBufferSize);
  // buf_[begin_, end_) is read and not yet handled; buf_[run_, begin_) holds
  // complete messages not yet written.
  size_t begin_ = 0, end_ = 0, run_ = 0;
};

}  // namespace

asio::awaitable<void> RelayWithoutClipboard(Stream& target, Stream& browser,
                                            OnForward on_forward, PixelSize& pixels) {
  Filter filter(target, browser, std::move(on_forward), pixels);
  co_await filter.Run();
}

}  // namespace kiv::vncproxy
