// Cost of sealing and opening values (a stored secret is small, a recording
// chunk is 64 KiB) and of one password derivation.
#include <benchmark/benchmark.h>

#include "internal/secure/secure.h"

namespace kiv::secure {
namespace {

const Box& TheBox() {
  static const Box box(std::string(32, '\x2a'));
  return box;
}

void BM_Seal(benchmark::State& state) {
  std::string plain(state.range(0), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(TheBox().Seal(plain, "recording:1:0"));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(4 << 10)->Arg(1 << 20);

void BM_Open(benchmark::State& state) {
  std::string sealed = TheBox().Seal(std::string(state.range(0), 'x'), "recording:1:0");
  for (auto _ : state) benchmark::DoNotOptimize(TheBox().Open(sealed, "recording:1:0"));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open)->Arg(4 << 10)->Arg(1 << 20);

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(HashPassword("correct horse battery staple"));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::secure
