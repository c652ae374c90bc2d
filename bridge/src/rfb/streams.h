// The byte streams under the RFB server: standard input read through one
// buffer, standard output written whole. Failures throw RfbError, whose text is
// never shown to anyone: the session loop decides what the run reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bridge {

class RfbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into buf (waiting for it); 0 at the end of input.
  virtual size_t read_some(uint8_t* buf, size_t size) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes every byte of data and flushes.
  virtual void write_all(std::string_view data) = 0;
};

// Throws "early eof" when input ends first.
void read_exact(ByteReader& in, uint8_t* buf, size_t size);
// Reads and drops size bytes as they arrive, holding none of them.
void skip_exact(ByteReader& in, uint64_t size);

class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write_all(std::string_view data) override;

 private:
  int fd_;
};

// Big-endian integers appended to a message.
void put_u8(std::string& out, uint8_t v);
void put_u16(std::string& out, uint16_t v);
void put_u32(std::string& out, uint32_t v);
inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace bridge
