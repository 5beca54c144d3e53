// Decoding one 64-frame block of a packet onto the outlets, per format and channel count,
// beside a plain memcpy of the block's output samples (the float bytes of the planar outlets).
//
//   build/bench/bench_decoders --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec_kernels.h"
#include "jitter_ring.h"
#include "stream_format.h"

namespace {

constexpr int kBlock = 64;
// A packet is two blocks long, which is what lets `block ^= 1` below step between its halves, at
// frames 0 and 64. With another ratio that toggle would miss part of the payload or run past it.
constexpr int kFrames = 128;

// Holds one packet's payload and the planar buffers it is decoded into. `ptr` points into the
// vectors of `out`, so these must not be resized afterwards, and a copied Fixture would still
// point at the original's buffers. The generator's seed is fixed, so each run decodes the same
// bytes.
struct Fixture {
  std::vector<uint8_t> payload;
  std::vector<std::vector<float>> out;
  std::vector<float*> ptr;
  Fixture(int format, int channels) : out(channels, std::vector<float>(kBlock)) {
    payload.resize(static_cast<size_t>(kFrames) * channels * vash::bytes_per_sample(format));
    std::mt19937 rng(1);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    // Read as little-endian floats, each fourth byte holds the sign and the upper seven exponent
    // bits. The mask clears the sign and the top exponent bit, so the exponent field is at most
    // 127 and values stay in 0 to just under 2, with no infinity or NaN.
    if (format == vash::FORMAT_FLOAT)  // keep the floats ordinary numbers
      for (size_t i = 3; i < payload.size(); i += 4) payload[i] &= 0x3f;
    for (auto& o : out) ptr.push_back(o.data());
  }
};

void BM_Decode(benchmark::State& st) {
  const int format = static_cast<int>(st.range(0));
  const int channels = static_cast<int>(st.range(1));
  const bool swap = st.range(2) != 0;
  Fixture f(format, channels);
  int block = 0;
  for (auto _ : st) {
    // The whole payload goes in with a start frame, 0 or 64; finding the block's bytes is left to
    // decode_block.
    vash::decode_block(format, swap, f.payload.data(), channels, block * kBlock, kBlock, f.ptr.data());
    benchmark::DoNotOptimize(f.ptr[0][0]);
    benchmark::ClobberMemory();
    block ^= 1;
  }
  // Counts encoded bytes, not the floats written, so bytes per second differ between formats at
  // equal speed; frames/s is the figure to compare across them.
  const int64_t bytes = int64_t(kBlock) * channels * vash::bytes_per_sample(format);
  st.SetBytesProcessed(st.iterations() * bytes);
  st.counters["frames/s"] = benchmark::Counter(double(st.iterations()) * kBlock, benchmark::Counter::kIsRate);
}

// The same through one path named by range(2): 0 scalar, 1 SSE2 (the fallbacks of
// processors without AVX2).
void BM_DecodePath(benchmark::State& st) {
  const int format = static_cast<int>(st.range(0));
  const int channels = static_cast<int>(st.range(1));
  const vash::codec::Kernels* k =
      st.range(2) == 0 ? &vash::codec::scalar_kernels() : vash::codec::sse2_kernels();
  // sse2_kernels() can return null, so this check has to come before `k` is first read.
  if (!k) return st.SkipWithError("path not built");
  // Chosen once outside the timed loop, which then measures the kernel without the choice of
  // format. A format that is neither float nor 16-bit gets the 8-bit kernel.
  auto fn = format == vash::FORMAT_FLOAT ? k->decode_float
            : format == vash::FORMAT_16BIT ? k->decode_16bit
                                           : k->decode_8bit;
  Fixture f(format, channels);
  // A kernel takes no start frame, so the caller moves the pointer itself: with 8 float channels,
  // block 1 starts 64 * 8 * 4 = 2048 bytes in.
  const size_t block_bytes = size_t(kBlock) * channels * vash::bytes_per_sample(format);
  int block = 0;
  for (auto _ : st) {
    fn(f.payload.data() + block * block_bytes, channels, kBlock, f.ptr.data());
    benchmark::DoNotOptimize(f.ptr[0][0]);
    benchmark::ClobberMemory();
    block ^= 1;
  }
  st.SetBytesProcessed(st.iterations() * int64_t(block_bytes));
  st.SetLabel(k->name);
}

// The float bytes of one block's outlets, copied channel by channel from an interleaving-free
// source: what the decoder writes, at memory speed.
void BM_Memcpy(benchmark::State& st) {
  const int channels = static_cast<int>(st.range(1));
  Fixture f(vash::FORMAT_FLOAT, channels);
  const float* src = reinterpret_cast<const float*>(f.payload.data());
  int block = 0;
  for (auto _ : st) {
    const float* s = src + block * kBlock * channels;
    // Each channel is one run of 64 floats (256 bytes), so nothing is de-interleaved here.
    for (int c = 0; c < channels; c++) std::memcpy(f.ptr[c], s + c * kBlock, kBlock * 4);
    benchmark::DoNotOptimize(f.ptr[0][0]);
    benchmark::ClobberMemory();
    block ^= 1;
  }
  st.SetBytesProcessed(st.iterations() * int64_t(kBlock) * channels * 4);
}

// One packet through the receiver's ring without the socket: the intake of its two datagrams
// (copied from memory) and the play-out of its two blocks.
void BM_RingPacket(benchmark::State& st) {
  const int format = static_cast<int>(st.range(0));
  const int channels = static_cast<int>(st.range(1));
  vash::RingConfig cfg;
  cfg.outlets = channels;
  vash::JitterRing ring(cfg);
  ring.reset(0.25);
  Fixture f(format, channels);
  vash::stream_tag tag{};
  tag.byte_order = 1;
  tag.format = static_cast<int8_t>(format);
  tag.channels = static_cast<int8_t>(channels);
  tag.framesize = static_cast<int32_t>(f.payload.size());
  // Stands in for a socket read: successive calls hand over the tag, then the payload, then the
  // tag again, cut to the room given, and return the bytes copied.
  struct Feed {
    const vash::stream_tag* tag;
    const std::vector<uint8_t>* payload;
    bool header = true;
    ssize_t operator()(void* buf, size_t len) {
      const void* src = header ? static_cast<const void*>(tag) : payload->data();
      size_t n = header ? sizeof *tag : payload->size();
      header = !header;
      if (n > len) n = len;
      std::memcpy(buf, src, n);
      return static_cast<ssize_t>(n);
    }
  } feed{&tag, &f.payload};
  for (auto _ : st) {
    ring.intake(feed);
    ring.intake(feed);
    // Two plays of 64 frames use up the 128 that the two intakes bring, so the ring's fill holds
    // steady however many iterations run.
    ring.play(kBlock, f.ptr.data());
    ring.play(kBlock, f.ptr.data());
    benchmark::ClobberMemory();
  }
  st.counters["underflows"] = ring.underflows();
}

constexpr int kChannels[] = {1, 2, 4, 8, 16, 32};

// The trailing 0 means no swap to BM_Decode; BM_RingPacket doesn't read it.
void Args(benchmark::internal::Benchmark* b) {
  for (int format : {vash::FORMAT_FLOAT, vash::FORMAT_16BIT, vash::FORMAT_8BIT})
    for (int ch : kChannels) b->Args({format, ch, 0});
}

// The 8-bit format is left out because single bytes have no order to swap.
void SwapArgs(benchmark::internal::Benchmark* b) {
  for (int format : {vash::FORMAT_FLOAT, vash::FORMAT_16BIT})
    for (int ch : kChannels) b->Args({format, ch, 1});
}

void PathArgs(benchmark::internal::Benchmark* b) {
  for (int path : {0, 1})
    for (int format : {vash::FORMAT_FLOAT, vash::FORMAT_16BIT, vash::FORMAT_8BIT})
      for (int ch : kChannels) b->Args({format, ch, path});
}

// The leading 0 is a placeholder that keeps the channel count at range(1).
void MemcpyArgs(benchmark::internal::Benchmark* b) {
  for (int ch : kChannels) b->Args({0, ch, 0});
}

}  // namespace

BENCHMARK(BM_Decode)->Apply(Args)->ArgNames({"format", "ch", "swap"});
BENCHMARK(BM_Decode)->Apply(SwapArgs)->ArgNames({"format", "ch", "swap"});
BENCHMARK(BM_Memcpy)->Apply(MemcpyArgs)->ArgNames({"-", "ch", "-"});
BENCHMARK(BM_DecodePath)->Apply(PathArgs)->ArgNames({"format", "ch", "path"});
BENCHMARK(BM_RingPacket)->Apply(Args)->ArgNames({"format", "ch", "-"});

BENCHMARK_MAIN();
