// Standard input of a bridge: the parameter line first, then the RFB stream,
// read through one buffer so that bytes read beyond the line stay available.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "bridge/src/rfb/streams.h"

namespace bridge {

class InputReader : public ByteReader {
 public:
  explicit InputReader(int fd) : fd_(fd) {}

  // Appends the bytes up to and including the first "\n", or up to the end of
  // input, to line. False when reading fails.
  bool read_line(std::string& line);

  // The RFB stream: what the buffer holds first. Throws RfbError when reading
  // fails.
  size_t read_some(uint8_t* buf, size_t size) override;

 private:
  int fd_;
  std::array<char, 8192> buf_{};
  size_t start_ = 0;
  size_t end_ = 0;
};

bool valid_utf8(std::string_view text);

}  // namespace bridge
