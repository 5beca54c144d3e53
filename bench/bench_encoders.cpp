// Encoding one DSP block (64 frames) into a packet payload, per format and channel count,
// beside a plain memcpy of the block's input samples (the float bytes of the planar input).
//
//   build/bench/bench_encoders --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "codec_kernels.h"
#include "stream_format.h"

namespace {

constexpr int kBlock = 64;

// `ptr` points into `ch`, so the channel vectors must stay as built. `out` has room for 4 bytes a
// sample, the size of a float: 2048 bytes for 8 channels.
struct Input {
  std::vector<std::vector<float>> ch;
  std::vector<const float*> ptr;
  std::vector<uint8_t> out;
  explicit Input(int nch) : ch(nch, std::vector<float>(kBlock)), out(kBlock * nch * 4) {
    for (int c = 0; c < nch; c++) {
      // The peak of 0.9 keeps the input inside +-1. Channel c starts 64 * c steps into the sine,
      // where the channel before it left off, so channels carry different samples.
      for (int i = 0; i < kBlock; i++) ch[c][i] = 0.9f * std::sin(0.01f * (i + 64 * c));
      ptr.push_back(ch[c].data());
    }
  }
};

void BM_Encode(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const int nch = static_cast<int>(state.range(1));
  Input in(nch);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vash::encode_block(format, in.ptr.data(), nch, kBlock, in.out.data()));
    benchmark::ClobberMemory();
  }
  // Counts the float bytes read, whatever the format written, so the rates compare directly with
  // BM_Memcpy: 2048 bytes per iteration at 8 channels.
  state.SetBytesProcessed(state.iterations() * kBlock * nch * 4);
  state.SetLabel(vash::format_symbol(format));
}

// The same through one path named by range(2): 0 scalar, 1 SSE2 (the fallbacks of
// processors without AVX2).
void BM_EncodePath(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const int nch = static_cast<int>(state.range(1));
  const vash::codec::Kernels* k =
      state.range(2) == 0 ? &vash::codec::scalar_kernels() : vash::codec::sse2_kernels();
  // Without this return, a null from sse2_kernels() would be dereferenced just below.
  if (!k) return state.SkipWithError("path not built");
  // Resolved before timing starts; what is neither float nor 16-bit falls through to the 8-bit
  // encoder.
  auto fn = format == vash::FORMAT_FLOAT ? k->encode_float
            : format == vash::FORMAT_16BIT ? k->encode_16bit
                                           : k->encode_8bit;
  Input in(nch);
  for (auto _ : state) {
    // Each iteration overwrites the same output; ClobberMemory makes the compiler treat those
    // writes as seen, so they aren't dropped.
    fn(in.ptr.data(), nch, kBlock, in.out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBlock * nch * 4);
  state.SetLabel(k->name);
}

void BM_Memcpy(benchmark::State& state) {
  const int nch = static_cast<int>(state.range(1));
  Input in(nch);
  for (auto _ : state) {
    // Channels land one after another, 256 bytes apart, so this is the cost of moving the samples
    // without interleaving or conversion.
    for (int c = 0; c < nch; c++) std::memcpy(in.out.data() + c * kBlock * 4, in.ptr[c], kBlock * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBlock * nch * 4);
}

constexpr int kChannels[] = {2, 8, 32};

void Args(benchmark::internal::Benchmark* b) {
  for (int nch : kChannels)
    for (int f : {vash::FORMAT_FLOAT, vash::FORMAT_16BIT, vash::FORMAT_8BIT}) b->Args({f, nch});
}

// The path varies slowest, so all scalar rows come before the SSE2 ones.
void PathArgs(benchmark::internal::Benchmark* b) {
  for (int path : {0, 1})
    for (int nch : kChannels)
      for (int f : {vash::FORMAT_FLOAT, vash::FORMAT_16BIT, vash::FORMAT_8BIT}) b->Args({f, nch, path});
}

// BM_Memcpy reads only range(1); the 0 fills the format's place.
void MemcpyArgs(benchmark::internal::Benchmark* b) {
  for (int nch : kChannels) b->Args({0, nch});
}

}  // namespace

BENCHMARK(BM_Encode)->Apply(Args)->ArgNames({"format", "ch"});
BENCHMARK(BM_Memcpy)->Apply(MemcpyArgs)->ArgNames({"-", "ch"});
BENCHMARK(BM_EncodePath)->Apply(PathArgs)->ArgNames({"format", "ch", "path"});
BENCHMARK_MAIN();
