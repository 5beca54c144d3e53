// Sample codecs and header layout of the stream.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "stream_format.h"

using namespace vash;

struct EncodeCase {
  float x;
  int16_t s16;
  uint8_t u8;
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, SixteenAndEightBit) {
  const EncodeCase& c = GetParam();
  EXPECT_EQ(encode_16bit(c.x), c.s16) << "x = " << c.x;
  EXPECT_EQ(encode_8bit(c.x), c.u8) << "x = " << c.x;
}

INSTANTIATE_TEST_SUITE_P(EdgeValues, Encode,
                         ::testing::Values(EncodeCase{0.0f, 0, 128},
                                           EncodeCase{-1.0f, -32767, 0},
                                           EncodeCase{0.5f, 16384, 192},  // 16383.5 to even
                                           EncodeCase{-0.5f, -16384, 64},
                                           EncodeCase{1.0f, 32767, 0},  // 256 wraps to 0
                                           EncodeCase{0.999f, 32734, 255},
                                           EncodeCase{1.5f, -16386, 64},  // 49150 wraps
                                           EncodeCase{-1.5f, 16386, 192},
                                           EncodeCase{-1.001f, 32736, 0}));  // -32800 wraps

TEST(Encode, AbsurdInputsStayDefined) {
  // Far outside any signal range: the value is unspecified, but it must not trap or be UB.
  for (float x : {1e30f, -1e30f, NAN, INFINITY, -INFINITY}) {
    (void)encode_16bit(x);
    (void)encode_8bit(x);
  }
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
