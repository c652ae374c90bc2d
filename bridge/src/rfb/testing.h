// Byte streams for the RFB tests: input handed over in chosen pieces, output
// collected in memory.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "bridge/src/rfb/streams.h"

namespace bridge::testing {

// Gives at most `piece` bytes per read, so that every message is also seen
// split across reads.
class PieceReader : public ByteReader {
 public:
  PieceReader(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  size_t read_some(uint8_t* buf, size_t size) override {
    size_t pos = pos_;
    size_t n = std::min({size, piece_, data_.size() - pos});
    std::memcpy(buf, data_.data() + pos, n);
    pos_ = pos + n;
    return n;
  }
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t piece_;
  std::atomic<size_t> pos_ = 0;  // read by tests while a reader task runs
};

class StringWriter : public ByteWriter {
 public:
  void write_all(std::string_view data) override { out.append(data); }
  std::string out;
};

inline std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace bridge::testing
