// The audio stream on the wire: the 24-byte header, the format codes and the sample codecs.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vash {

// Header of every packet. All multi-byte fields are little-endian when byte_order is 1.
struct stream_tag {
  uint8_t byte_order;  // 1 = little-endian
  int8_t format;       // one of the format codes below
  uint8_t pad0[2];
  int32_t counter;     // packet sequence number
  int8_t channels;     // interleaved channels in the payload
  uint8_t pad1[3];
  int32_t framesize;   // payload bytes that follow this header
  uint8_t reserved[8];
};
static_assert(sizeof(stream_tag) == 24, "stream_tag must be 24 bytes");
static_assert(offsetof(stream_tag, counter) == 4 && offsetof(stream_tag, channels) == 8 &&
                  offsetof(stream_tag, framesize) == 12,
              "stream_tag layout");

constexpr int kTagSize = 24;
constexpr int kMaxChannels = 32;

enum Format : int8_t {
  FORMAT_FLOAT = 1,
  FORMAT_8BIT = 10,
  FORMAT_16BIT = 11,
  FORMAT_MP3 = 30,
  FORMAT_AAC = 31,
};

// Bytes a sample takes on the wire: 4 for float, 2 for 16 bit, 1 for every other code.
constexpr int bytes_per_sample(int format) {
  return format == FORMAT_FLOAT ? 4 : format == FORMAT_16BIT ? 2 : 1;
}

// Bits per sample used by the bitrate reports: 32, 16, else 8.
constexpr int bits_per_sample(int format) {
  return format == FORMAT_FLOAT ? 32 : format == FORMAT_16BIT ? 16 : 8;
}

// Name under which the info outlets report a format code.
const char* format_symbol(int format);

// Kilobits per second: channels x samplerate x bits, as an unsigned 32-bit product / 1000.
float bitrate_kbps(int channels, int samplerate, int format);

// A DSP sample rate as the objects hold it: truncated to an int, 0 for one that is not a
// positive number an int holds (no DSP yet, NaN, a wild value).
inline int truncated_samplerate(float sr) {
  return sr > 0 && sr < 2147483647.0f ? static_cast<int>(sr) : 0;
}

inline uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint16_t bswap16(uint16_t v) { return __builtin_bswap16(v); }

// ---- encodings of one sample (the host is little-endian) ----

inline void put_float(float x, uint8_t* out) { std::memcpy(out, &x, 4); }

// x * 32767 rounded to nearest, ties to even, clipped to [-32767, 32767]. NaN gives 0.
inline int16_t encode_16bit(float x) {
  if (!(x == x)) return 0;
  // Clipping x to [-1, 1] first is the same as clipping the rounded product: the product is
  // monotonic and +-1 give exactly +-32767.
  x = x > 1.0f ? 1.0f : x < -1.0f ? -1.0f : x;
  double d = static_cast<double>(x) * 32767.0;  // exact
#if defined(__SSE2__)
  int32_t v = _mm_cvtsd_si32(_mm_set_sd(d));  // rounds by the current mode: nearest, to even
#else
  int32_t v = static_cast<int32_t>(std::nearbyint(d));
#endif
  return static_cast<int16_t>(v);
}

// (x + 1) * 128 truncated toward zero, clipped to [0, 255]. NaN gives 128.
inline uint8_t encode_8bit(float x) {
  if (!(x == x)) return 128;
  if (x >= 1.0f) return 255;
  if (x <= -1.0f) return 0;
  double d = (static_cast<double>(x) + 1.0) * 128.0;  // in [0, 256)
  return static_cast<uint8_t>(static_cast<int32_t>(d));
}

inline float decode_16bit(int16_t v) { return static_cast<float>(v * 3.05185e-05); }
inline float decode_8bit(uint8_t v) { return static_cast<float>(v * 0.0078125 - 1.0); }

// Encodes n frames of nch channels, interleaved, into dst. in[c] is channel c's block.
// Any format code but float, 16 bit and 8 bit writes nothing. Returns the bytes written.
size_t encode_block(int format, const float* const* in, int nch, int n, uint8_t* dst);

// Decodes frames [first, first + n) of an interleaved payload of nch channels into
// out[0..nch-1]. swap: the payload's byte order is not the host's.
// Returns false (writing nothing) for a format it cannot decode.
bool decode_block(int format, bool swap, const uint8_t* payload, int nch, int first, int n,
                  float* const* out);

}  // namespace vash
