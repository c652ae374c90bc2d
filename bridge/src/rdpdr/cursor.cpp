/*
 * Moves little-endian integers and raw bytes between a buffer and an advancing position. Integers
 * are assembled and split by shifts, so the result depends neither on the host's byte order nor on
 * alignment. Each step calls check() before it touches the buffer or the position.
 */
#include "bridge/src/rdpdr/cursor.h"

#include <cstring>

#include "bridge/src/rdpdr/pdu_error.h"

namespace bridge::rdpdr {

// The context is stored as a view, so its text must outlive the cursor; it is set before the check
// so that this failure already carries it.
void ReadCursor::need(size_t n, std::string_view context) {
  context_ = context;
  check(n);
}

void ReadCursor::check(size_t n) const {
  if (remaining() < n) throw PduError::not_enough_bytes(context_, remaining(), n);
}

uint8_t ReadCursor::u8() {
  check(1);
  return static_cast<uint8_t>(data_[pos_++]);
}

uint16_t ReadCursor::u16() {
  check(2);
  uint16_t v = static_cast<uint8_t>(data_[pos_]) | static_cast<uint8_t>(data_[pos_ + 1]) << 8;
  pos_ += 2;
  return v;
}

uint32_t ReadCursor::u32() {
  check(4);
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(data_[pos_ + i]);
  pos_ += 4;
  return v;
}

// Takes two checked halves, low first: with six bytes left, four are consumed before the second
// half throws.
uint64_t ReadCursor::u64() {
  uint64_t low = u32();
  return low | static_cast<uint64_t>(u32()) << 32;
}

std::string_view ReadCursor::bytes(size_t n) {
  check(n);
  std::string_view b = data_.substr(pos_, n);
  pos_ += n;
  return b;
}

void WriteCursor::check(size_t n) const {
  if (remaining() < n) throw PduError::not_enough_bytes(context_, remaining(), n);
}

void WriteCursor::put_le(uint64_t v, size_t n) {
  check(n);
  for (size_t i = 0; i < n; ++i) out_[pos_ + i] = static_cast<char>(v >> (8 * i));
  pos_ += n;
}

void WriteCursor::u8(uint8_t v) { put_le(v, 1); }
void WriteCursor::u16(uint16_t v) { put_le(v, 2); }
void WriteCursor::u32(uint32_t v) { put_le(v, 4); }
void WriteCursor::u64(uint64_t v) { put_le(v, 8); }

void WriteCursor::bytes(std::string_view b) {
  check(b.size());
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
  pos_ += b.size();
}

void WriteCursor::zeros(size_t n) {
  check(n);
  std::memset(out_.data() + pos_, 0, n);
  pos_ += n;
}

}  // namespace bridge::rdpdr
