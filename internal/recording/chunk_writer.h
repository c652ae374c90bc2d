// Seals a plaintext stream into the chunks of a recording file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/secure/secure.h"

namespace kiv::recording {

class ChunkWriter {
 public:
  ChunkWriter(int fd, secure::Box box, int64_t id);

  // Emits a full chunk for every kChunkSize bytes pending; throws on a failed write.
  void Write(std::string_view data);
  // Emits what is pending as one chunk; a non-final flush with nothing pending
  // does nothing, a final one always emits.
  void Flush(bool final);

 private:
  void Emit(std::string_view plain, bool final);

  int fd_;
  secure::Box box_;
  int64_t id_;
  uint64_t n_ = 0;
  std::string pend_;
};

// Writes all of data to fd; throws "écriture de l'enregistrement : <reason>".
void WriteAll(int fd, std::string_view data);

}  // namespace kiv::recording
