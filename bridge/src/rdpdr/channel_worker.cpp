/*
 * Runs a channel on its own thread between two queues guarded by one mutex. submit fills the
 * pending queue, run processes one PDU at a time outside the lock and stores the encoded replies,
 * and signal makes the eventfd readable so that the owner calls take. A failure is final: it
 * empties the pending queue, while replies already stored can still be taken.
 */
#include "bridge/src/rdpdr/channel_worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

namespace bridge::rdpdr {

ChannelWorker::ChannelWorker(std::unique_ptr<Rdpdr> channel)
    : channel_(std::move(channel)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::thread([this] { run(); });
}

ChannelWorker::~ChannelWorker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined before the descriptor is closed, since the worker may still signal on it.
  thread_.join();
  ::close(wake_fd_);
}

void ChannelWorker::signal() {
  uint64_t one = 1;
  // The result can be ignored: a counter too full to accept the write is already readable.
  static_cast<void>(::write(wake_fd_, &one, sizeof one));
}

void ChannelWorker::submit(std::string pdu) {
  {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    // Written as a subtraction so the sum cannot overflow; pending_bytes_ never exceeds the limit.
    if (pdu.size() <= MAX_PENDING_BYTES - pending_bytes_) {
      pending_bytes_ += pdu.size();
      pending_.push_back(std::move(pdu));
      cv_.notify_all();
      return;
    }
  }
  // Called after the lock is released, because fail takes the same mutex.
  fail(PduError::other("rdpdr", "too many requests waiting"));
}

void ChannelWorker::fail(PduError error) {
  {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    failed_ = true;
    error_ = std::move(error);
    pending_.clear();
    pending_bytes_ = 0;
  }
  signal();
}

ChannelWorker::Output ChannelWorker::take() {
  uint64_t count;
  // Cleared before the queue is emptied: a reply added in between leaves the descriptor readable,
  // at worst for an empty take, whereas the reverse order could lose its wake-up.
  static_cast<void>(::read(wake_fd_, &count, sizeof count));
  Output out;
  {
    std::lock_guard lock(mutex_);
    out.messages = std::move(ready_);
    ready_.clear();
    ready_bytes_ = 0;
    out.error = std::move(error_);
    error_.reset();
  }
  // Emptying the replies may release a worker paused at MAX_READY_BYTES.
  cv_.notify_all();
  return out;
}

void ChannelWorker::run() {
  for (;;) {
    std::string pdu;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] {
        return stop_ || (!failed_ && !pending_.empty() && ready_bytes_ < MAX_READY_BYTES);
      });
      if (stop_) return;
      pdu = std::move(pending_.front());
      pending_.pop_front();
      pending_bytes_ -= pdu.size();
    }
    std::vector<std::string> replies;
    std::optional<PduError> error;
    try {
      for (const RdpdrPdu& reply : channel_->process(pdu)) replies.push_back(encode_pdu(reply));
    } catch (const PduError& e) {
      error = e;
    } catch (const std::exception& e) {
      error = PduError::other("rdpdr", e.what());
    }
    if (error) replies.clear();  // nothing is sent for a PDU that fails
    if (replies.empty() && !error) continue;
    {
      std::lock_guard lock(mutex_);
      // fail() may have been called while the PDU was being processed; its replies are then
      // dropped.
      if (failed_) continue;
      for (std::string& r : replies) {
        ready_bytes_ += r.size();
        ready_.push_back(std::move(r));
      }
      if (error) {
        failed_ = true;
        error_ = std::move(error);
        pending_.clear();
        pending_bytes_ = 0;
      }
    }
    signal();
  }
}

}  // namespace bridge::rdpdr
