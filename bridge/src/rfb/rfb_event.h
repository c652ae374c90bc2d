// What the RFB reader hands to the session loop, and the bounded queue between
// them: the reader waits while 256 events are queued, so a busy session loop
// slows the reading of standard input instead of piling up input.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace bridge {

namespace rfb_event {
struct Key {
  uint32_t keysym;
  bool down;
  bool operator==(const Key&) const = default;
};
struct Pointer {
  uint16_t x;
  uint16_t y;
  uint8_t button_mask;
  bool operator==(const Pointer&) const = default;
};
// Clipboard text from the browser, UTF-8.
struct CutText {
  std::string text;
  bool operator==(const CutText&) const = default;
};
struct CutTextPending {
  bool operator==(const CutTextPending&) const = default;
};
struct DesktopSize {
  uint16_t width;
  uint16_t height;
  bool operator==(const DesktopSize&) const = default;
};
}  // namespace rfb_event

using RfbEvent = std::variant<rfb_event::Key, rfb_event::Pointer, rfb_event::CutText,
                              rfb_event::CutTextPending, rfb_event::DesktopSize>;

inline constexpr size_t RFB_EVENT_CAPACITY = 256;

// One sender (the reader), one receiver (the session loop). The receiver polls
// fd(), which is readable while an event waits or once the sender has closed.
class RfbEventQueue {
 public:
  RfbEventQueue();
  ~RfbEventQueue();
  RfbEventQueue(const RfbEventQueue&) = delete;
  RfbEventQueue& operator=(const RfbEventQueue&) = delete;

  // Waits for room; false (the event dropped) once the receiver has closed.
  bool send(RfbEvent event);
  void close_sender();

  int fd() const { return fd_; }
  std::optional<RfbEvent> try_receive();
  // The sender has closed and every event has been received.
  bool finished();
  // The session loop has ended: the sender's next send fails.
  void close_receiver();

 private:
  void signal();
  void drain_signal();

  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<RfbEvent> events_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  int fd_;
};

}  // namespace bridge
