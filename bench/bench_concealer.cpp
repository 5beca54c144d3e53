// CPU of conceal 1 beside the ring's play-out: a played 64-frame block kept as history, and
// a lost packet filled (its first block predicts every channel; the second only copies), with
// and without the packet after it at hand, and two lost packets filled at once up to the packet
// after them (next_known:2), per channel count, on a chord in every channel.
//
//   build/bench/bench_concealer
//   build/bench/bench_concealer --benchmark_filter=Lost/channels:32
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "concealer.h"

namespace {

constexpr int kBlock = 64, kFpp = 128;

struct Rig {
  int channels;
  vash::Concealer c;
  std::vector<std::vector<float>> buf;
  std::vector<float*> out;
  long t = 0;
  explicit Rig(int channels) : channels(channels), c(channels, kFpp), buf(channels, std::vector<float>(kBlock)) {
    for (auto& b : buf) out.push_back(b.data());
  }
  void fill() {
    for (int ch = 0; ch < channels; ch++)
      for (int i = 0; i < kBlock; i++) {
        const double x = 2 * M_PI * (t + i) / 48000.0;
        buf[ch][i] = static_cast<float>(0.25 * (std::sin(261.63 * x + ch) + std::sin(329.63 * x) +
                                                std::sin(392.0 * x)));
      }
    t += kBlock;
  }
  void play_packet() {
    for (int b = 0; b < kFpp / kBlock; b++) {
      fill();
      c.played(out.data(), channels, b * kBlock, kBlock);
    }
  }
};

void Played(benchmark::State& state) {
  Rig r(static_cast<int>(state.range(0)));
  r.fill();
  int pos = 0;
  for (auto _ : state) {
    r.c.played(r.out.data(), r.channels, pos, kBlock);
    pos = (pos + kBlock) % kFpp;
    benchmark::ClobberMemory();
  }
  state.SetLabel("one 64-frame block kept");
}

void Lost(benchmark::State& state) {
  Rig r(static_cast<int>(state.range(0)));
  const bool next_known = state.range(1) != 0;
  const int gap = state.range(1) == 2 ? 2 : 1;
  for (int p = 0; p < 20; p++) r.play_packet();
  for (int ch = 0; ch < r.channels; ch++)
    for (int i = 0; i < kFpp; i++) r.c.next_packet()[ch][i] = 0.1f * std::sin(0.05f * i + ch);
  for (auto _ : state) {
    // One lost packet after real ones (or two, filled at once): the next real packet ends the
    // run (not timed).
    for (int k = gap; k > 0; k--)
      for (int b = 0; b < kFpp / kBlock; b++)
        r.c.conceal(r.out.data(), r.channels, b * kBlock, kBlock, next_known, k);
    state.PauseTiming();
    r.play_packet();
    state.ResumeTiming();
  }
  state.SetLabel(gap == 2     ? "two lost 128-frame packets filled at once, up to the next"
                 : next_known ? "one 128-frame packet bridged to the next"
                              : "one 128-frame packet filled");
}

BENCHMARK(Played)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(Lost)
    ->ArgsProduct({{1, 8, 32}, {0, 1, 2}})
    ->ArgNames({"channels", "next_known"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
