#include "internal/recording/read_ahead.h"

#include <algorithm>
#include <cstring>

namespace kiv::recording {

void ReadAhead::ReadChunk(std::unique_lock<std::mutex>& lock) {
  reading_ = true;
  Chunk chunk;
  if (!spare_.empty()) {
    chunk = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  size_t n = 0;
  std::exception_ptr error;
  try {
    // Whole chunks: the source may give less at a time.
    while (n < kChunk) {
      size_t got = source_(std::span(chunk.data.get() + n, kChunk - n));
      if (got == 0) break;
      n += got;
    }
  } catch (...) {
    error = std::current_exception();
  }
  chunk.size = n;
  lock.lock();
  reading_ = false;
  if (n > 0) ready_.push_back(std::move(chunk));
  if (error || n < kChunk) {
    ended_ = true;
    error_ = error;
  }
  changed_.notify_all();
}

void ReadAhead::Help() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Room is made only by a consumer that has begun: one still queued for a
    // thread may wait behind this very helper, so it gets the thread back.
    changed_.wait(lock, [&] {
      return stopped_ || ended_ || !consuming_ || (!reading_ && ready_.size() < kDepth);
    });
    if (stopped_ || ended_) return;
    if (reading_ || ready_.size() >= kDepth) {
      if (!consuming_) return;
      continue;
    }
    ReadChunk(lock);
  }
}

size_t ReadAhead::Read(std::span<char> out) {
  std::unique_lock lock(mu_);
  consuming_ = true;
  for (;;) {
    if (used_ < current_.size) {
      size_t n = std::min(out.size(), current_.size - used_);
      std::memcpy(out.data(), current_.data.get() + used_, n);
      used_ += n;
      return n;
    }
    if (!ready_.empty()) {
      spare_.push_back(std::move(current_));
      current_ = std::move(ready_.front());
      ready_.pop_front();
      used_ = 0;
      changed_.notify_all();
      continue;
    }
    if (ended_) {
      if (error_) std::rethrow_exception(error_);
      return 0;
    }
    if (reading_) {
      changed_.wait(lock);
    } else {
      ReadChunk(lock);
    }
  }
}

void ReadAhead::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !reading_; });
}

}  // namespace kiv::recording
