// Fuzz target of the recording reader and the search over a cast. The first
// byte chooses what the rest is: 0, a recording file as found on disk; 1, the
// plaintext of a recording, sealed here into well-formed chunks so that the
// decompression behind the seals is reached; 2, a cast as the search reads it,
// whose hits must be those of the plain reading.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/recording/chunk_writer.h"
#include "internal/recording/format.h"
#include "internal/recording/recording.h"
#include "internal/recording/search_reference.h"

namespace kiv::recording {
namespace {

const secure::Box kBox(std::string(32, 'f'));
constexpr int64_t kID = 7;

void ReadAndSearch(Source source) {
  try {
    Search(source, "mot");
  } catch (const Error&) {
  }
}

void ReadFile(int fd) {
  try {
    auto reader = std::make_shared<Reader>(Reader::Open("/proc/self/fd/" + std::to_string(fd), kID, kBox));
    ReadAndSearch([reader](std::span<char> out) { return reader->Read(out); });
  } catch (const Error&) {
  }
}

}  // namespace
}  // namespace kiv::recording

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::recording;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      int fd = memfd_create("recording", MFD_CLOEXEC);
      if (data[0] % 3 == 0) {
        WriteAll(fd, rest);
      } else {
        WriteAll(fd, kSignature);
        ChunkWriter chunks(fd, kBox, kID);
        chunks.Write(rest);
        chunks.Flush(true);
      }
      ReadFile(fd);
      close(fd);
      break;
    }
    default: {
      size_t pos = 0;
      auto hits = Search(
          [&](std::span<char> out) {
            size_t n = std::min(out.size(), rest.size() - pos);
            std::memcpy(out.data(), rest.data() + pos, n);
            pos += n;
            return n;
          },
          "mot");
      auto want = reference::Search(rest, "mot");
      if (hits->size() != want->size()) __builtin_trap();
      for (size_t i = 0; i < hits->size(); ++i) {
        if ((*hits)[i].Time != (*want)[i].Time || (*hits)[i].Line != (*want)[i].Line) __builtin_trap();
      }
    }
  }
  return 0;
}
