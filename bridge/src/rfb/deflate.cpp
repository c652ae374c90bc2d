#include "bridge/src/rfb/deflate.h"

#include "bridge/src/rfb/streams.h"

namespace bridge {

Deflate::Deflate() : level_buf_(ISAL_DEF_LVL1_DEFAULT) {
  isal_deflate_init(&stream_);
  // Raw deflate under a zlib header of our own: the stream never ends, so
  // its Adler-32 trailer never goes out, and computing it over every pixel
  // would be for nothing. The bytes are those of the zlib format otherwise.
  stream_.level = 1;
  stream_.level_buf = level_buf_.data();
  stream_.level_buf_size = static_cast<uint32_t>(level_buf_.size());
  stream_.hist_bits = 15;
  stream_.flush = SYNC_FLUSH;
  stream_.gzip_flag = IGZIP_DEFLATE;
}

void Deflate::compress(const uint8_t* data, size_t size, std::string& out) {
  if (!header_sent_) {
    out.append("\x78\x01", 2);  // zlib header: deflate, 32 KiB window, fastest level
    header_sent_ = true;
  }
  // The buffer is kept from one rectangle to the next: it is filled without
  // being cleared first, and the bytes go out once.
  if (buffer_.size() < size / 4 + 64) buffer_.resize(size / 4 + 64);
  size_t used = 0;
  stream_.next_in = const_cast<uint8_t*>(data);
  stream_.avail_in = static_cast<uint32_t>(size);
  for (;;) {
    if (buffer_.size() - used <= 4095) buffer_.resize(buffer_.size() + 65536);
    stream_.next_out = buffer_.data() + used;
    stream_.avail_out = static_cast<uint32_t>(buffer_.size() - used);
    const int rc = isal_deflate(&stream_);
    used = buffer_.size() - stream_.avail_out;
    if (rc != COMP_OK) throw RfbError("deflate compression error: " + std::to_string(rc));
    // Room left over once all input is taken: the flush is complete.
    if (stream_.avail_in == 0 && stream_.avail_out != 0) break;
  }
  out.append(reinterpret_cast<const char*>(buffer_.data()), used);
}

}  // namespace bridge
