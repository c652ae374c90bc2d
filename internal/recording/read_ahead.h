// A source read ahead by a helper thread while its consumer works on what was
// read, as zcat and grep share a pipe: the search of one recording takes the
// time of the slower of decompression and scanning instead of their sum.
// The helper is optional: whenever nothing is ready and no read is under
// way, the consumer reads for itself, so it never waits for a helper that
// has not started (a thread pool with no thread to spare).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/recording/recording.h"

namespace kiv::recording {

class ReadAhead {
 public:
  explicit ReadAhead(Source source) : source_(std::move(source)) {}

  // The helper's part: reads ahead, a few chunks at most, until the end of
  // the source or Stop; before the consumer's first read, only until those
  // few chunks are read.
  void Help();
  // The consumer's source: what the source gives, in order; rethrows what
  // it threw, where it threw it.
  size_t Read(std::span<char> out);
  // Ends the helper's part; once it returns, the source is not called again.
  void Stop();

 private:
  static constexpr size_t kChunk = 262144;
  static constexpr size_t kDepth = 4;

  struct Chunk {
    std::unique_ptr<char[]> data{new char[kChunk]};
    size_t size = 0;
  };

  // Under mu_: reads one chunk into ready_, with mu_ let go meanwhile.
  void ReadChunk(std::unique_lock<std::mutex>& lock);

  Source source_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Chunk> ready_;
  std::vector<Chunk> spare_;  // consumed, to be filled again
  Chunk current_;             // the chunk being consumed
  size_t used_ = 0;           // of current_
  bool reading_ = false, ended_ = false, stopped_ = false;
  bool consuming_ = false;  // the consumer has called Read
  std::exception_ptr error_;  // ends the source, after the chunks read before it
};

}  // namespace kiv::recording
