// Fuzz target of the target-to-browser filter of a desktop without clipboard.
// The first byte picks a size of read (1 to 64 bytes); the rest is the
// target's stream from its ServerInit on. The stream must pass the same whole, in
// those reads and byte by byte, never grow, and what passes must pass a
// second filter unchanged: it holds no cut text and only what was framed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/vncproxy/vncproxy.h"

namespace kiv::vncproxy {
namespace {

struct Passed {
  std::string out, error;
};

Passed Feed(std::string_view stream, size_t step) {
  PixelSize pixels;
  TargetFilter filter(pixels);
  Passed passed;
  std::string buf;
  try {
    for (size_t at = 0; at < stream.size(); at += step) {
      buf.assign(TargetFilter::kRoom, '\0');
      buf += stream.substr(at, step);
      std::span<const char> out = filter.Pass(buf);
      passed.out.append(out.data(), out.size());
    }
  } catch (const kiv::Error& e) {
    passed.error = e.what();
  }
  return passed;
}

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace
}  // namespace kiv::vncproxy

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::vncproxy;
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Passed by_byte = Feed(stream, 1);
  Check(by_byte.out.size() <= stream.size());
  for (const Passed& p : {Feed(stream, step), Feed(stream, stream.size() + 1)}) {
    Check(p.error == by_byte.error);
    Check(by_byte.out.starts_with(p.out));
    Check(!p.error.empty() || p.out == by_byte.out);
  }
  const Passed again = Feed(by_byte.out, by_byte.out.size() + 1);
  Check(again.error.empty() && again.out == by_byte.out);
  return 0;
}
