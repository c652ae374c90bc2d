// Cost of compressing one block of a recording (kBlockSize bytes after the
// text before it): a noisy screen's raw pixels, and a terminal's output.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "internal/recording/block.h"
#include "internal/recording/recording.h"

namespace kiv::recording {
namespace {

// Random colours, each pixel padded to 32 bits by a zero byte, as a VNC
// server sends a screen of noise in raw rectangles.
std::string Pixels(size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) s[i] = i % 4 == 3 ? 0 : static_cast<char>(rng());
  return s;
}

// Cast lines of a shell printing logs.
std::string Cast(size_t bytes, uint32_t seed) {
  static const char* const kWords[] = {"service", "démarré", "requête", "erreur", "connexion",
                                       "fichier", "the",     "kernel",  "module", "timeout"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < bytes) {
    s += "[" + std::to_string(rng() % 100000) + ".123,\"o\",\"\\u001b[32mINFO\\u001b[0m worker[" +
         std::to_string(rng() % 9000) + "]:";
    for (int w = 0; w < 8; ++w) s += std::string(" ") + kWords[rng() % 10];
    s += "\\r\\n\"]\n";
  }
  s.resize(bytes);
  return s;
}

void Compress(benchmark::State& state, const std::string& text) {
  std::string_view dict(text.data(), kWindow), block(text.data() + kWindow, kBlockSize);
  for (auto _ : state) benchmark::DoNotOptimize(CompressBlock(block, dict, false));
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}

void BM_CompressNoisyScreen(benchmark::State& state) { Compress(state, Pixels(kWindow + kBlockSize, 1)); }
BENCHMARK(BM_CompressNoisyScreen);

void BM_CompressTerminal(benchmark::State& state) { Compress(state, Cast(kWindow + kBlockSize, 2)); }
BENCHMARK(BM_CompressTerminal);

}  // namespace
}  // namespace kiv::recording
