// The state of one session that the session loop, the RFB reader and the RFB
// writer share: the desktop image, what is due to the viewer and what the
// viewer negotiated. One lock guards it; the writer's wake-up lies beside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/src/rfb/region.h"

namespace bridge {

// A one-permit notification: a wake-up given while nobody waits stays pending,
// and several such wake-ups count as one.
class Wake {
 public:
  void notify();
  // Returns once a wake-up is pending (and takes it), false once closed.
  bool wait();
  // Ends every present and later wait; a closed wake never opens again.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
  bool closed_ = false;
};

struct ScreenState {
  ScreenState(uint16_t width, uint16_t height, bool clipboard_on);

  // New desktop size: a black image of exactly width × height pixels, nothing
  // dirty, and the viewer told at its next update.
  void resize(uint16_t new_width, uint16_t new_height);

  // Pixels: red, green, blue and an unused byte, rows top to bottom.
  std::vector<uint8_t> framebuffer;
  Region dirty;
  std::vector<std::string> outbox;
  bool big_endian = false;
  uint8_t red_shift = 0;
  uint8_t green_shift = 8;
  uint8_t blue_shift = 16;
  uint16_t size_pending = 0;
  uint16_t size_reason = 0;
  uint16_t size_status = 0;
  uint16_t width;
  uint16_t height;
  bool resized = false;
  bool zlib = false;
  bool desktop_size = false;
  bool ext_desktop_size = false;
  bool ext_clipboard = false;
  bool clipboard_on;
  // Outstanding update request: 2 none, 1 incremental, 0 full.
  uint8_t request = 2;

  // A change made now is to be sent at once: the writer needs waking only
  // then, and otherwise finds it at the next request.
  bool update_wanted() const { return request != 2; }
};

class SharedScreen {
 public:
  SharedScreen(uint16_t width, uint16_t height, bool clipboard_on)
      : state_(width, height, clipboard_on) {}
  SharedScreen(const SharedScreen&) = delete;
  SharedScreen& operator=(const SharedScreen&) = delete;

  // Runs f on the state under the lock. f must not wait: give `wake` after.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }

  Wake wake;

 private:
  std::mutex mutex_;
  ScreenState state_;
};

}  // namespace bridge
