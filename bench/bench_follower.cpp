// CPU of the clock follower: one 64-frame DSP block resampled from the ring's packets, per
// channel. The ring is left out (its play-out costs the same with or without the follower):
// the pull copies a prepared packet, and a packet arrives every other block, a little faster
// than we play, as from a sender 208 ppm fast.
//
//   build/bench/bench_follower                      all channel counts, both converters
//   build/bench/bench_follower --benchmark_filter=Medium/8
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "clock_follower.h"

namespace {

void follow(benchmark::State& state, vash::FollowerConfig::Converter converter) {
  const int channels = static_cast<int>(state.range(0));
  constexpr int kBlock = 64, kFpp = 128;
  vash::FollowerConfig cfg;
  cfg.channels = channels;
  cfg.converter = converter;
  vash::ClockFollower f(cfg);
  f.set_threshold(3);

  std::vector<float> packet(static_cast<size_t>(kFpp) * channels);
  for (int c = 0; c < channels; c++)
    for (int i = 0; i < kFpp; i++)
      packet[static_cast<size_t>(c) * kFpp + i] = 0.5f * std::sin(0.13f * i + c);
  auto pull = [&](float* const* planar, int frames) {
    for (int c = 0; c < channels; c++)
      std::copy_n(packet.data() + static_cast<size_t>(c) * kFpp, frames, planar[c]);
    return true;
  };
  std::vector<std::vector<float>> out(channels, std::vector<float>(kBlock));
  std::vector<float*> outp;
  for (auto& o : out) outp.push_back(o.data());

  const double block_time = kBlock / 48000.0;
  const double packet_time = kFpp / (48000.0 * (1 + 208e-6));
  double now = 0, next_packet = 0;
  for (auto _ : state) {
    while (next_packet <= now) {
      f.arrival(next_packet);
      next_packet += packet_time;
    }
    if (f.play(kBlock, outp.data(), now, 3 * kFpp, pull) != vash::ClockFollower::kPlayed) {
      state.SkipWithError("the follower did not play");
      break;
    }
    benchmark::DoNotOptimize(outp[0][0]);
    benchmark::ClobberMemory();
    now += block_time;
  }
  state.counters["per_channel"] = benchmark::Counter(
      channels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["ratio_ppm"] = (f.ratio() - 1) * 1e6;
}

void Medium(benchmark::State& state) { follow(state, vash::FollowerConfig::kMedium); }
void Fastest(benchmark::State& state) { follow(state, vash::FollowerConfig::kFastest); }

}  // namespace

BENCHMARK(Medium)->Arg(1)->Arg(2)->Arg(8)->Arg(32);
BENCHMARK(Fastest)->Arg(1)->Arg(2)->Arg(8)->Arg(32);
BENCHMARK_MAIN();
