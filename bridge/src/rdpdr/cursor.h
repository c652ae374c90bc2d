// Little-endian byte cursors over one PDU. Every read and write is checked
// against the bytes that remain, so no field can move a cursor past its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bridge::rdpdr {

class ReadCursor {
 public:
  explicit ReadCursor(std::string_view data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  // Fails with not-enough-bytes tagged with context unless n bytes remain;
  // later reads that run short are tagged with the same context.
  void need(size_t n, std::string_view context);

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  int64_t i64() { return static_cast<int64_t>(u64()); }
  std::string_view bytes(size_t n);
  void skip(size_t n) { bytes(n); }

 private:
  void check(size_t n) const;

  std::string_view data_;
  size_t pos_ = 0;
  std::string_view context_ = "rdpdr";
};

// Fills a buffer whose size was computed beforehand; writing past its end
// fails with not-enough-bytes.
class WriteCursor {
 public:
  WriteCursor(std::string& out, std::string_view context) : out_(out), context_(context) {}

  size_t remaining() const { return out_.size() - pos_; }
  void u8(uint8_t v);
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void bytes(std::string_view b);
  void zeros(size_t n);

 private:
  void check(size_t n) const;
  void put_le(uint64_t v, size_t n);

  std::string& out_;
  size_t pos_ = 0;
  std::string_view context_;
};

}  // namespace bridge::rdpdr
