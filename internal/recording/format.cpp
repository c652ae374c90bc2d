#include "internal/recording/format.h"

namespace kiv::recording {

std::string ChunkContext(int64_t id, uint64_t index, bool final) {
  return "recording:" + std::to_string(id) + (final ? ":final:" : ":chunk:") +
         std::to_string(index);
}

std::string EventTime(std::chrono::nanoseconds since_start) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
  std::string text = std::to_string(ms / 1000);
  int64_t frac = ms % 1000;
  if (frac != 0) {
    std::string digits = std::to_string(1000 + frac).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.' + digits;
  }
  return text;
}

}  // namespace kiv::recording
