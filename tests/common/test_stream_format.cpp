// Sample codecs and header layout of the stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "codec_kernels.h"
#include "stream_format.h"

using namespace vash;

struct EncodeCase {
  float x;
  int16_t s16;
  uint8_t u8;
};
void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << "x = " << c.x << " -> " << c.s16 << ", " << int(c.u8);
}

// One sample through the scalar codec and through a one-channel block.
int16_t block_16bit(float x) {
  const float* in[1] = {&x};
  int16_t v;
  encode_block(FORMAT_16BIT, in, 1, 1, reinterpret_cast<uint8_t*>(&v));
  return v;
}
uint8_t block_8bit(float x) {
  const float* in[1] = {&x};
  uint8_t v;
  encode_block(FORMAT_8BIT, in, 1, 1, &v);
  return v;
}

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, SixteenAndEightBit) {
  const EncodeCase& c = GetParam();
  EXPECT_EQ(encode_16bit(c.x), c.s16) << "x = " << c.x;
  EXPECT_EQ(encode_8bit(c.x), c.u8) << "x = " << c.x;
  EXPECT_EQ(block_16bit(c.x), c.s16) << "x = " << c.x;
  EXPECT_EQ(block_8bit(c.x), c.u8) << "x = " << c.x;
}

constexpr float kBelowOne = 0.99999994f;      // the float just below +1
constexpr float kAboveOne = 1.00000012f;      // the float just above +1
constexpr float kInsideMinusOne = -0.99999994f;
constexpr float kBeyondMinusOne = -1.00000012f;

INSTANTIATE_TEST_SUITE_P(InRange, Encode,
                         ::testing::Values(EncodeCase{0.0f, 0, 128},
                                           EncodeCase{-0.0f, 0, 128},
                                           EncodeCase{-1.0f, -32767, 0},
                                           EncodeCase{0.5f, 16384, 192},  // 16383.5 to even
                                           EncodeCase{-0.5f, -16384, 64},
                                           EncodeCase{1.0f, 32767, 255},
                                           EncodeCase{0.999f, 32734, 255},
                                           EncodeCase{kBelowOne, 32767, 255},
                                           EncodeCase{kInsideMinusOne, -32767, 0},
                                           EncodeCase{1e-30f, 0, 128},
                                           EncodeCase{-1e-30f, 0, 128}));  // 1 + x rounds to 1

// Out of range: clipped to the largest value of the format, never wrapped.
INSTANTIATE_TEST_SUITE_P(Saturated, Encode,
                         ::testing::Values(EncodeCase{1.5f, 32767, 255},
                                           EncodeCase{-1.5f, -32767, 0},
                                           EncodeCase{-1.001f, -32767, 0},
                                           EncodeCase{kAboveOne, 32767, 255},
                                           EncodeCase{kBeyondMinusOne, -32767, 0},
                                           EncodeCase{1.0001f, 32767, 255},  // 32770 unclipped
                                           EncodeCase{-1.0001f, -32767, 0},
                                           EncodeCase{-1.00003f, -32767, 0},  // -32768 unclipped
                                           EncodeCase{2.0f, 32767, 255},
                                           EncodeCase{-2.0f, -32767, 0},
                                           EncodeCase{1e10f, 32767, 255},
                                           EncodeCase{-1e10f, -32767, 0},
                                           EncodeCase{1e30f, 32767, 255},
                                           EncodeCase{-1e30f, -32767, 0},
                                           EncodeCase{INFINITY, 32767, 255},
                                           EncodeCase{-INFINITY, -32767, 0}));

// Not a number is sent as silence.
INSTANTIATE_TEST_SUITE_P(NotANumber, Encode,
                         ::testing::Values(EncodeCase{NAN, 0, 128},
                                           EncodeCase{-NAN, 0, 128},
                                           EncodeCase{std::numeric_limits<float>::signaling_NaN(), 0,
                                                      128}));

// The unclipped rules: x * 32767 rounded to nearest (ties to even), (x + 1) * 128 truncated,
// both in double precision. Within -1 <= x <= 1 (16 bit) and -1 <= x < 1 (8 bit) the clipped
// codec must give exactly these.
int32_t unclipped_16bit(float x) { return static_cast<int32_t>(std::nearbyint(double(x) * 32767.0)); }
int32_t unclipped_8bit(float x) { return static_cast<int32_t>((double(x) + 1.0) * 128.0); }

TEST(Encode, EveryValueInRangeKeepsItsCode) {
  size_t bad16 = 0, bad8 = 0;
  auto check = [&](float x) {
    if (!(x >= -1.0f && x <= 1.0f)) return;
    if (encode_16bit(x) != unclipped_16bit(x) && bad16++ < 5)
      ADD_FAILURE() << "16 bit, x = " << x << ": " << encode_16bit(x) << " want "
                    << unclipped_16bit(x);
    if (x < 1.0f && encode_8bit(x) != unclipped_8bit(x) && bad8++ < 5)
      ADD_FAILURE() << "8 bit, x = " << x << ": " << int(encode_8bit(x)) << " want "
                    << unclipped_8bit(x);
  };
  // A dense sweep over the bit patterns of [-1, 1] (every 61st float, both signs) ...
  for (uint32_t bits = 0; bits <= 0x3f800000u; bits += 61) {
    float x;
    std::memcpy(&x, &bits, 4);
    check(x);
    check(-x);
  }
  // ... plus the floats on both sides of every 8-bit step (x + 1 = k / 128) and of every
  // 16-bit rounding midpoint near full scale.
  for (int k = 0; k <= 256; k++) {
    float edge = k / 128.0f - 1.0f;
    for (float e : {edge, std::nextafter(edge, -2.0f), std::nextafter(edge, 2.0f)}) check(e);
  }
  for (int k = 32700; k <= 32767; k++) {
    float mid = static_cast<float>((k - 0.5) / 32767.0);
    for (float m : {mid, -mid})
      for (float e : {m, std::nextafter(m, -2.0f), std::nextafter(m, 2.0f)}) check(e);
  }
  EXPECT_EQ(bad16, 0u);
  EXPECT_EQ(bad8, 0u);
}

TEST(Decode, Table) {
  EXPECT_FLOAT_EQ(decode_8bit(0), -1.0f);
  EXPECT_FLOAT_EQ(decode_8bit(128), 0.0f);
  EXPECT_FLOAT_EQ(decode_8bit(255), 0.9921875f);
  EXPECT_FLOAT_EQ(decode_16bit(32767), static_cast<float>(32767 * 3.05185e-05));
  EXPECT_NEAR(decode_16bit(32767), 0.9999997f, 1e-7);
  EXPECT_NEAR(decode_16bit(16384), 0.500015f, 1e-6);
  EXPECT_NEAR(decode_16bit(-32768), -1.0000302f, 1e-6);
}

TEST(Block, InterleavesAndRoundTrips) {
  // Two channels, 4 frames: channel 0 counts up, channel 1 down.
  std::vector<float> a{0.0f, 0.25f, 0.5f, 0.75f}, b{-0.0f, -0.25f, -0.5f, -0.75f};
  const float* in[2] = {a.data(), b.data()};
  for (int fmt : {FORMAT_FLOAT, FORMAT_16BIT, FORMAT_8BIT}) {
    std::vector<uint8_t> buf(64, 0xEE);
    size_t n = encode_block(fmt, in, 2, 4, buf.data());
    ASSERT_EQ(n, 8u * bytes_per_sample(fmt));
    EXPECT_EQ(buf[n], 0xEE) << "wrote past the block";
    std::vector<float> oa(2), ob(2);
    float* out[2] = {oa.data(), ob.data()};
    ASSERT_TRUE(decode_block(fmt, false, buf.data(), 2, 2, 2, out));  // frames 2 and 3
    float tol = fmt == FORMAT_FLOAT ? 0.0f : fmt == FORMAT_16BIT ? 1.0f / 32767 : 1.0f / 128;
    EXPECT_NEAR(oa[0], 0.5f, tol);
    EXPECT_NEAR(oa[1], 0.75f, tol);
    EXPECT_NEAR(ob[0], -0.5f, tol);
    EXPECT_NEAR(ob[1], -0.75f, tol);
  }
  uint8_t none[4] = {0};
  EXPECT_EQ(encode_block(FORMAT_MP3, in, 2, 4, none), 0u);
}

TEST(Block, SwappedByteOrderDecodesTheSame) {
  int16_t v = 16384;
  uint16_t be = bswap16(static_cast<uint16_t>(v));
  float out0;
  float* out[1] = {&out0};
  ASSERT_TRUE(decode_block(FORMAT_16BIT, true, reinterpret_cast<uint8_t*>(&be), 1, 0, 1, out));
  EXPECT_EQ(out0, decode_16bit(16384));
  float f = 0.3f;
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  bits = bswap32(bits);
  ASSERT_TRUE(decode_block(FORMAT_FLOAT, true, reinterpret_cast<uint8_t*>(&bits), 1, 0, 1, out));
  EXPECT_EQ(out0, 0.3f);
}

TEST(Format, SymbolsSizesAndBitrate) {
  EXPECT_STREQ(format_symbol(1), "_float_");
  EXPECT_STREQ(format_symbol(11), "_16bit_");
  EXPECT_STREQ(format_symbol(10), "_8bit_");
  EXPECT_STREQ(format_symbol(30), "_mp3_");
  EXPECT_STREQ(format_symbol(31), "_aac_");
  EXPECT_STREQ(format_symbol(0), "_unknown_");
  EXPECT_STREQ(format_symbol(-5), "_unknown_");
  EXPECT_EQ(128 * 2 * bytes_per_sample(FORMAT_16BIT), 512);
  EXPECT_EQ(128 * 1 * bytes_per_sample(FORMAT_8BIT), 128);
  EXPECT_EQ(128 * 32 * bytes_per_sample(FORMAT_FLOAT), 16384);
  EXPECT_FLOAT_EQ(bitrate_kbps(2, 44100, FORMAT_FLOAT), 2822.4f);
  EXPECT_FLOAT_EQ(bitrate_kbps(2, 44100, FORMAT_16BIT), 1411.2f);
  EXPECT_FLOAT_EQ(bitrate_kbps(2, 44100, FORMAT_8BIT), 705.6f);
  EXPECT_FLOAT_EQ(bitrate_kbps(2, 0, FORMAT_FLOAT), 0.0f);
}

// ---- the vector paths against the scalar one ----
// The scalar kernels are the one-sample codecs above, channel by channel; every other path
// must write the same bytes (encoders) and the same float bits (decoders), touch nothing
// outside its block, and handle every channel count, block length and frame offset.

std::vector<const codec::Kernels*> vector_paths() {
  std::vector<const codec::Kernels*> v;
  if (const codec::Kernels* k = codec::sse2_kernels()) v.push_back(k);
  if (const codec::Kernels* k = codec::avx2_kernels()) v.push_back(k);
  return v;
}

uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}
float float_of(uint32_t b) {
  float x;
  std::memcpy(&x, &b, 4);
  return x;
}

// Samples that stress the codecs: ordinary signal, the clip edges, the 8-bit steps, the
// 16-bit rounding midpoints (where a single-precision product would round differently),
// NaN, infinities, huge and tiny values, and random bit patterns.
float awkward_sample(std::mt19937& rng) {
  std::uniform_real_distribution<float> signal(-1.1f, 1.1f);
  switch (rng() % 12) {
    case 0: {
      float m = static_cast<float>((static_cast<int>(rng() % 65535) - 32767 + 0.5) / 32767.0);
      int step = static_cast<int>(rng() % 3) - 1;
      return step == 0 ? m : std::nextafter(m, step * 2.0f);
    }
    case 1: {
      float e = static_cast<int>(rng() % 257) / 128.0f - 1.0f;
      int step = static_cast<int>(rng() % 3) - 1;
      return step == 0 ? e : std::nextafter(e, step * 2.0f);
    }
    case 2: {
      const float special[] = {NAN, -NAN, INFINITY, -INFINITY, 1.0f, -1.0f, 0.0f, -0.0f,
                               1e30f, -1e30f, 1e-30f, -1e-30f, 0x1p-54f, -0x1p-54f,
                               -0x1.000002p-54f, -0x1.fffffep-55f, 1e-40f, -1e-40f,
                               383.9f, -384.1f, -385.0f, 129.0f, -129.0f, 2.0f, -2.0f};
      return special[rng() % (sizeof special / sizeof special[0])];
    }
    case 3: return float_of(static_cast<uint32_t>(rng()));
    default: return signal(rng);
  }
}

// Encodes with `k` and with the scalar path into guarded buffers; true when they agree.
bool same_encoding(const codec::Kernels& k, int format, const float* const* in, int nch, int n) {
  const size_t bytes = static_cast<size_t>(n) * nch * bytes_per_sample(format);
  constexpr size_t kGuard = 64;
  std::vector<uint8_t> want(bytes + 2 * kGuard, 0xEE), got(bytes + 2 * kGuard, 0xEE);
  auto fn = [&](const codec::Kernels& kk) {
    return format == FORMAT_FLOAT ? kk.encode_float
           : format == FORMAT_16BIT ? kk.encode_16bit
                                    : kk.encode_8bit;
  };
  fn(codec::scalar_kernels())(in, nch, n, want.data() + kGuard);
  fn(k)(in, nch, n, got.data() + kGuard);
  return want == got;
}

TEST(Kernels, EncodeAsTheScalarPathForEveryShape) {
  auto paths = vector_paths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this processor";
  std::mt19937 rng(10);
  // Each channel ends where its allocation ends (a sanitizer sees any read past it) and
  // starts at a varying float offset, so no pointer is vector-aligned by luck.
  std::vector<std::vector<float>> ch(kMaxChannels);
  for (const codec::Kernels* k : paths)
    for (int format : {FORMAT_FLOAT, FORMAT_16BIT, FORMAT_8BIT})
      for (int nch = 1; nch <= kMaxChannels; nch++)
        for (int n = 1; n <= 128; n++) {
          const float* in[kMaxChannels];
          for (int c = 0; c < nch; c++) {
            const int offset = (c + n) % 3;
            ch[c].assign(n + offset, 0.0f);
            float* p = ch[c].data() + offset;
            for (int i = 0; i < n; i++) p[i] = awkward_sample(rng);
            in[c] = p;
          }
          ASSERT_TRUE(same_encoding(*k, format, in, nch, n))
              << k->name << " " << format_symbol(format) << " channels " << nch << " frames " << n;
        }
}

TEST(Kernels, EncodeSweepAsTheScalarPath) {
  // Every 4099th bit pattern of all floats (NaNs, infinities, denormals, huge values) and
  // every 61st of [-1, 1] with both signs, 1024 at a time in 1, 2 and 8 channels.
  auto paths = vector_paths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this processor";
  std::vector<float> chunk;
  chunk.reserve(1024);
  size_t calls = 0;
  auto flush = [&] {
    const int shapes[] = {1, 2, 8};
    int nch = shapes[calls++ % 3];
    int n = static_cast<int>(chunk.size()) / nch;
    const float* in[8];
    for (int c = 0; c < nch; c++) in[c] = chunk.data() + c * n;
    for (const codec::Kernels* k : paths)
      for (int format : {FORMAT_16BIT, FORMAT_8BIT})
        if (!same_encoding(*k, format, in, nch, n)) {
          ADD_FAILURE() << k->name << " " << format_symbol(format) << " differs in a chunk from "
                        << chunk.front();
          return false;
        }
    chunk.clear();
    return true;
  };
  for (uint64_t b = 0; b <= 0xffffffffu; b += 4099) {
    chunk.push_back(float_of(static_cast<uint32_t>(b)));
    if (chunk.size() == 1024 && !flush()) return;
  }
  for (uint32_t b = 0; b <= 0x3f800000u; b += 61)
    for (float x : {float_of(b), -float_of(b)}) {
      chunk.push_back(x);
      if (chunk.size() == 1024 && !flush()) return;
    }
}

// Decodes with `k` and the scalar path into guarded outlets; true when the bits agree.
bool same_decoding(const codec::Kernels& k, int format, bool swap, const uint8_t* src, int nch,
                   int n) {
  constexpr int kGuard = 8;
  const size_t len = static_cast<size_t>(n) + 2 * kGuard;
  std::vector<float> want(len * nch, -7.0f), got(len * nch, -7.0f);
  float* wo[kMaxChannels];
  float* go[kMaxChannels];
  for (int c = 0; c < nch; c++) {
    wo[c] = want.data() + c * len + kGuard;
    go[c] = got.data() + c * len + kGuard;
  }
  auto fn = [&](const codec::Kernels& kk) {
    if (format == FORMAT_FLOAT) return swap ? kk.decode_float_swapped : kk.decode_float;
    if (format == FORMAT_16BIT) return swap ? kk.decode_16bit_swapped : kk.decode_16bit;
    return kk.decode_8bit;
  };
  fn(codec::scalar_kernels())(src, nch, n, wo);
  fn(k)(src, nch, n, go);
  return std::memcmp(want.data(), got.data(), want.size() * 4) == 0;
}

TEST(Kernels, DecodeAsTheScalarPathForEveryShape) {
  auto paths = vector_paths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this processor";
  std::mt19937 rng(13);
  std::vector<uint8_t> payload;
  struct Variant {
    int format;
    bool swap;
  };
  for (const codec::Kernels* k : paths)
    for (Variant v : {Variant{FORMAT_FLOAT, false}, Variant{FORMAT_FLOAT, true},
                      Variant{FORMAT_16BIT, false}, Variant{FORMAT_16BIT, true},
                      Variant{FORMAT_8BIT, false}})
      for (int nch = 1; nch <= kMaxChannels; nch++)
        for (int n = 1; n <= 128; n++) {
          // A packet of 128 frames at an odd address, ending where its allocation ends; the
          // block starts at a random frame, and once more at the last place it fits.
          const size_t bytes = static_cast<size_t>(128) * nch * bytes_per_sample(v.format);
          payload.assign(bytes + 1, 0);
          uint8_t* p = payload.data() + 1;
          for (size_t i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(rng());
          for (int first : {static_cast<int>(rng() % (128 - n + 1)), 128 - n}) {
            const uint8_t* src = p + static_cast<size_t>(first) * nch * bytes_per_sample(v.format);
            ASSERT_TRUE(same_decoding(*k, v.format, v.swap, src, nch, n))
                << k->name << " " << format_symbol(v.format) << (v.swap ? " swapped" : "")
                << " channels " << nch << " frames " << n << " first " << first;
          }
        }
}

TEST(Kernels, DecodeEverySixteenBitValue) {
  // All 65536 codes in either byte order, through each path's one-, two- and many-channel
  // loops, against decode_16bit.
  std::vector<uint16_t> codes(65536), swapped(65536);
  for (uint32_t i = 0; i < 65536; i++) {
    codes[i] = static_cast<uint16_t>(i);
    swapped[i] = bswap16(static_cast<uint16_t>(i));
  }
  std::vector<float> out(65536);
  auto paths = vector_paths();
  paths.push_back(&codec::scalar_kernels());
  for (const codec::Kernels* k : paths)
    for (int nch : {1, 2, 4, 8, 32})
      for (bool swap : {false, true}) {
        const int n = 65536 / nch;
        float* o[kMaxChannels];
        for (int c = 0; c < nch; c++) o[c] = out.data() + c * n;
        (swap ? k->decode_16bit_swapped : k->decode_16bit)(
            reinterpret_cast<const uint8_t*>(swap ? swapped.data() : codes.data()), nch, n, o);
        int bad = 0;
        for (int f = 0; f < n; f++)
          for (int c = 0; c < nch; c++) {
            int16_t v = static_cast<int16_t>(codes[f * nch + c]);
            if (bits_of(o[c][f]) != bits_of(decode_16bit(v)) && bad++ < 3)
              ADD_FAILURE() << k->name << " channels " << nch << (swap ? " swapped" : "")
                            << ": code " << v << " gives " << o[c][f] << " want "
                            << decode_16bit(v);
          }
      }
}

// The wire does not depend on the processor: the bytes the chosen path writes for a fixed set
// of samples (every 397133rd float bit pattern, NaNs and infinities among them, and a sweep of
// [-1, 1] with both signs), in 1 to 32 channels, and the floats it decodes from them in either
// byte order, hash to the same figure on every target. (Taken on x86-64, where the vector
// paths agree with the scalar one, as the tests above show.)
TEST(Kernels, WireBytesAreTheSameOnEveryProcessor) {
  std::vector<float> samples;
  for (uint64_t b = 0; b <= 0xffffffffu; b += 397133) samples.push_back(float_of(static_cast<uint32_t>(b)));
  for (uint32_t b = 0; b <= 0x3f800000u; b += 24461) {
    samples.push_back(float_of(b));
    samples.push_back(-float_of(b));
  }
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  auto mix = [&h](const void* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 1099511628211ull;
  };
  constexpr int kFrames = 128;
  std::vector<float> block(static_cast<size_t>(kMaxChannels) * kFrames);
  std::vector<float> decoded(block.size());
  std::vector<uint8_t> wire(block.size() * 4);
  for (int format : {FORMAT_FLOAT, FORMAT_16BIT, FORMAT_8BIT})
    for (int nch : {1, 2, 3, 8, 32}) {
      const float* in[kMaxChannels];
      float* out[kMaxChannels];
      for (int c = 0; c < nch; c++) {
        in[c] = block.data() + static_cast<size_t>(c) * kFrames;
        out[c] = decoded.data() + static_cast<size_t>(c) * kFrames;
      }
      const size_t per_packet = static_cast<size_t>(nch) * kFrames;
      for (size_t base = 0; base < samples.size(); base += per_packet) {
        for (size_t i = 0; i < per_packet; i++) block[i] = samples[(base + i) % samples.size()];
        const size_t bytes = encode_block(format, in, nch, kFrames, wire.data());
        ASSERT_EQ(bytes, per_packet * bytes_per_sample(format));
        mix(wire.data(), bytes);
        for (bool swap : {false, true}) {
          ASSERT_TRUE(decode_block(format, swap, wire.data(), nch, 0, kFrames, out));
          mix(decoded.data(), per_packet * sizeof(float));
        }
      }
    }
  EXPECT_EQ(h, 0x1c2963d329d538c8ull) << "digest 0x" << std::hex << h;
}

TEST(Kernels, ChosenPathIsOneOfThem) {
  const codec::Kernels& chosen = codec::chosen_kernels();
  auto paths = vector_paths();
  if (!paths.empty()) EXPECT_EQ(&chosen, paths.back()) << chosen.name;
  else EXPECT_EQ(&chosen, &codec::scalar_kernels());
}
