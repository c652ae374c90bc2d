#include "internal/recording/block.h"
#include "internal/recording/literals.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <utility>

namespace kiv::recording {
namespace {

// Random bytes drawn from the first `kinds` byte values.
std::string Random(size_t n, uint32_t seed, unsigned kinds = 256) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(kinds == 256 ? rng() : 'a' + rng() % kinds);
  return s;
}

// Random colours with the zero byte that pads each pixel to 32 bits.
std::string Pixels(size_t n, uint32_t seed) {
  std::string s = Random(4 * n, seed);
  for (size_t i = 3; i < s.size(); i += 4) s[i] = 0;
  return s;
}

// Inflates one block as a reader would after the text before it.
std::string Inflate(std::string_view dict, std::string_view data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  if (!dict.empty()) {
    inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()),
                         static_cast<uInt>(dict.size()));
  }
  std::string out(4 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_SYNC_FLUSH);
  EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// Noise is stored as it is, text without repeats is Huffman coded, text with
// repeats (its dictionary's too) is deflated, whatever surrounds each; every
// block reads back after its dictionary.
TEST(CompressBlock, NoiseStoredTextDeflated) {
  const std::string text(65536, 'a'), noise = Random(65536, 1), dict = Random(kWindow, 2, 26);
  struct Case {
    const char* name;
    std::string block;
    size_t at_least, at_most;
  } cases[] = {
      {"noise", noise, noise.size(), noise.size() + 64},
      {"text", text, 0, 1024},
      {"noise then text", noise + text, noise.size(), noise.size() + 1024},
      {"text then noise", text + noise, noise.size(), noise.size() + 1024},
      {"a short noisy end", text + noise.substr(0, 100), 100, 1024},
      {"letters", Random(65536, 3, 26), 30000, 45000},
      {"pixels", Pixels(16384, 4), 65536 * 80 / 100, 65536 * 92 / 100},
      {"the dictionary repeated", dict.substr(kWindow / 2) + text, 0, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool last : {false, true}) {
      Compressed out = CompressBlock(c.block, dict, last);
      EXPECT_GE(out.data.size(), c.at_least);
      EXPECT_LE(out.data.size(), c.at_most);
      EXPECT_EQ(Inflate(dict, out.data), c.block);
      EXPECT_EQ(out.crc, crc32(0, reinterpret_cast<const Bytef*>(c.block.data()),
                               static_cast<uInt>(c.block.size())));
    }
  }
}

// Literal blocks read back whatever the spread of their bytes, codes longer
// than deflate allows included (Fibonacci counts make a tree 25 deep).
TEST(Literals, ReadBackAndJoin) {
  std::string fibonacci;
  for (int i = 0, a = 1, b = 1; i < 25; ++i, std::tie(a, b) = std::pair(b, a + b)) {
    fibonacci += std::string(a, static_cast<char>('A' + i));
  }
  std::string every;
  for (int i = 0; i < 256; ++i) every += static_cast<char>(i);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"nothing", ""},
      {"one byte", "x"},
      {"one value", std::string(5000, 'z')},
      {"two values", "abababababbbbbbbbbbbbbbbbbbbba"},
      {"every value once", every},
      {"long codes", fibonacci},
      {"pixels", Pixels(8192, 5)},
      {"letters", Random(40000, 6, 26)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendLiterals(out, c.text, CountBytes(c.text));
    EXPECT_EQ(Inflate("", out), c.text);
    // After any of them the stream goes on, and ends.
    std::string joined = out;
    AppendStored(joined, c.text);
    AppendLiterals(joined, c.text, CountBytes(c.text));
    AppendStreamEnd(joined);
    EXPECT_EQ(Inflate("", joined), c.text + c.text + c.text);
  }
  std::string letters;
  AppendLiterals(letters, cases[7].text, CountBytes(cases[7].text));
  EXPECT_LT(letters.size(), 40000u * 49 / 80);  // codes of 4 and 5 bits
}

}  // namespace
}  // namespace kiv::recording
