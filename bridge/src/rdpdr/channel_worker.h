// The channel's work off the session loop: the loop queues each whole PDU
// and, when the wake-up descriptor turns readable, takes the encoded replies,
// in the order of the requests. One thread runs the channel and its backend
// (file work included), so the screen never waits for the disk.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/src/rdpdr/pdu_error.h"
#include "bridge/src/rdpdr/rdpdr.h"

namespace bridge::rdpdr {

class ChannelWorker {
 public:
  // Requests waiting beyond this fail the channel: a target that sends faster
  // than the disk follows cannot make the bridge hold it all.
  static constexpr size_t MAX_PENDING_BYTES = 64 * 1024 * 1024;
  // The worker pauses while this much of its replies waits to be taken.
  static constexpr size_t MAX_READY_BYTES = 16 * 1024 * 1024;

  explicit ChannelWorker(std::unique_ptr<Rdpdr> channel);
  // Stops after the request at hand.
  ~ChannelWorker();
  ChannelWorker(const ChannelWorker&) = delete;
  ChannelWorker& operator=(const ChannelWorker&) = delete;

  // Readable while replies or a failure wait to be taken.
  int wake_fd() const { return wake_fd_; }
  // Queues one whole channel PDU; never waits.
  void submit(std::string pdu);
  // Fails the channel from outside (broken chunks): no request is handled
  // after it.
  void fail(PduError error);

  struct Output {
    std::vector<std::string> messages;
    std::optional<PduError> error;  // after the messages, reported once
  };
  Output take();

 private:
  void run();
  void signal();

  std::unique_ptr<Rdpdr> channel_;
  int wake_fd_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  size_t pending_bytes_ = 0;
  std::vector<std::string> ready_;
  size_t ready_bytes_ = 0;
  std::optional<PduError> error_;
  bool failed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace bridge::rdpdr
