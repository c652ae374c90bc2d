// The deflate stream of an RFB connection's Zlib rectangles: zlib format,
// fastest level, one stream for the whole connection with a sync flush at the
// end of each rectangle, so that the viewer inflates every rectangle with one
// stream, in order. ISA-L's igzip compresses it: the same size as zlib's
// fastest level at a few times its speed, and any inflate reads it.
#pragma once

#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bridge {

class Deflate {
 public:
  Deflate();
  Deflate(const Deflate&) = delete;
  Deflate& operator=(const Deflate&) = delete;

  // Appends the compressed form of data to out, ending on a byte boundary
  // (the zlib header before the first bytes of the connection). Throws
  // RfbError when the compressor fails.
  void compress(const uint8_t* data, size_t size, std::string& out);

 private:
  isal_zstream stream_{};
  std::vector<uint8_t> level_buf_;
  std::vector<uint8_t> buffer_;
  bool header_sent_ = false;
};

}  // namespace bridge
