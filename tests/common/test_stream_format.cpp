// Sample codecs and header layout of the stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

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
