// The codecs' AVX2 path, for processors with AVX2 and FMA (chosen at run time): channels in
// groups of eight, eight frames at a time, through 8 x 8 transposes; three to seven
// channels in groups of four (float from four on; three float channels by the SSE2 path); one
// and two channels by their own loops.
//
// Exactness (every value as the one-sample codecs give it):
// - 16-bit encode: fma(x, 32767, 1.5 * 2^23) rounds the exact product once, to an integer
//   (the sum lies in [2^23, 2^24), where floats are the integers), ties to even; its bits
//   minus those of 1.5 * 2^23 are that integer.
// - 8-bit encode: floor(x * 128 + 2^-47), as in the SSE2 path.
// - 16-bit decode: fma(v, c1, v * c2), with c1 + c2 the double constant split into two
//   floats, gives for every 16-bit v the float that v * c rounded to double then to float
//   gives (the tests check all 65536).
// - 8-bit decode: v / 128 - 1 is exact in single precision.
#include "codec_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define VASH_AVX2 __attribute__((target("avx2,fma")))

namespace vash {
namespace codec {
namespace {

// Groups of G channels start at 0, G, 2G, ...; when G does not divide nch the last one
// overlaps its neighbour (both write the same values where they meet). nch >= G.
// Returns the start after c0, or -1.
inline int next_group(int c0, int nch, int G) {
  if (c0 + G >= nch) return -1;
  return c0 + 2 * G > nch ? nch - G : c0 + G;
}

// Three channels go through the four-channel loops, each row four channels wide: the
// encoders repeat the last channel and write the rows in frame order, so that what a row
// writes into the next frame is overwritten by that frame; the decoders read into the next
// frame and store three channels. The vector loops stop one frame short of the end, which
// the scalar loop does, so nothing outside the block is read or written.
inline int vector_frames(int n, int nch, int step) {
  const int reach = nch == 3 ? 1 : 0;
  return n > reach ? (n - reach) / step * step : 0;
}
inline int channel_or_last(int c, int nch) { return c < nch ? c : nch - 1; }

constexpr float kMagic = 12582912.0f;  // 1.5 * 2^23
constexpr int kMagicBits = 0x4b400000;
// The decoder's constant 3.05185e-05 (a double) as a sum of two floats.
constexpr float kDec16Hi = static_cast<float>(3.05185e-05);
constexpr float kDec16Lo = static_cast<float>(3.05185e-05 - static_cast<double>(kDec16Hi));

// Eight samples to 32-bit integers whose signed 16-bit saturation, floored at -32767, is the
// 16-bit code.
VASH_AVX2 inline __m256i to_16bit(__m256 x) {
  x = _mm256_and_ps(x, _mm256_cmp_ps(x, x, _CMP_ORD_Q));  // NaN -> 0
  // x >= -2 keeps the sum above 2^23. Above 2^24 (large x, +inf) the bits only grow, so
  // they still saturate to 32767.
  x = _mm256_max_ps(x, _mm256_set1_ps(-2.0f));
  __m256 y = _mm256_fmadd_ps(x, _mm256_set1_ps(32767.0f), _mm256_set1_ps(kMagic));
  return _mm256_sub_epi32(_mm256_castps_si256(y), _mm256_set1_epi32(kMagicBits));
}

VASH_AVX2 inline __m256i clip_16bit(__m256i packed) {
  return _mm256_max_epi16(packed, _mm256_set1_epi16(-32767));
}

// Eight samples to floor(x * 128 + 2^-47) (see the SSE2 path); the signed byte pack and a
// flip of the top bit make the 8-bit code of it. Below the range the conversion gives
// INT_MIN, which packs to 0 as well.
VASH_AVX2 inline __m256i to_8bit_floor(__m256 x) {
  x = _mm256_and_ps(x, _mm256_cmp_ps(x, x, _CMP_ORD_Q));  // NaN -> 0
  x = _mm256_min_ps(x, _mm256_set1_ps(2.0f));
  __m256 t = _mm256_fmadd_ps(x, _mm256_set1_ps(128.0f), _mm256_set1_ps(0x1p-47f));
  return _mm256_cvttps_epi32(_mm256_floor_ps(t));
}

VASH_AVX2 inline __m256 from_16bit(__m256i i) {
  __m256 v = _mm256_cvtepi32_ps(i);
  return _mm256_fmadd_ps(v, _mm256_set1_ps(kDec16Hi), _mm256_mul_ps(v, _mm256_set1_ps(kDec16Lo)));
}

VASH_AVX2 inline __m256 from_8bit(__m256i i) {
  return _mm256_fmadd_ps(_mm256_cvtepi32_ps(i), _mm256_set1_ps(0.0078125f), _mm256_set1_ps(-1.0f));
}

VASH_AVX2 inline __m256i bswap32_mask() {
  return _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,  //
                          3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
}
VASH_AVX2 inline __m256i bswap16_mask() {
  return _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,  //
                          1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
}

VASH_AVX2 inline __m256 load2x128(const float* lo, const float* hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}
VASH_AVX2 inline __m256i load2x128i(const uint8_t* lo, const uint8_t* hi) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}
VASH_AVX2 inline void store2x128(uint8_t* lo, uint8_t* hi, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hi), _mm256_extracti128_si256(v, 1));
}

// The high eight bytes of v, to any address.
VASH_AVX2 inline void store_high8(uint8_t* d, __m128i v) {
  int64_t w = _mm_extract_epi64(v, 1);
  std::memcpy(d, &w, 8);
}

// Eight 8-byte rows, frames 0, 1 | 4, 5 in a and 2, 3 | 6, 7 in b, to rows 0..7 at stride,
// in frame order.
VASH_AVX2 inline void store_frames8(uint8_t* d, size_t stride, __m256i a, __m256i b) {
  __m128i a0 = _mm256_castsi256_si128(a), a1 = _mm256_extracti128_si256(a, 1);
  __m128i b0 = _mm256_castsi256_si128(b), b1 = _mm256_extracti128_si256(b, 1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d), a0);
  store_high8(d + stride, a0);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 2 * stride), b0);
  store_high8(d + 3 * stride, b0);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 4 * stride), a1);
  store_high8(d + 5 * stride, a1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 6 * stride), b1);
  store_high8(d + 7 * stride, b1);
}

// The eight 4-byte quarters of v's lanes, in order, to rows 0..7 at stride.
VASH_AVX2 inline void store_rows4(uint8_t* d, size_t stride, __m256i v) {
  __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
  int32_t w[8] = {_mm_cvtsi128_si32(lo), _mm_extract_epi32(lo, 1), _mm_extract_epi32(lo, 2),
                  _mm_extract_epi32(lo, 3), _mm_cvtsi128_si32(hi), _mm_extract_epi32(hi, 1),
                  _mm_extract_epi32(hi, 2), _mm_extract_epi32(hi, 3)};
  for (int k = 0; k < 8; k++) std::memcpy(d + k * stride, &w[k], 4);
}

// Four 8-byte rows: a, b in lane 0, c, d in lane 1.
VASH_AVX2 inline __m256i load_rows8(const uint8_t* a, const uint8_t* b, const uint8_t* c,
                                    const uint8_t* d) {
  int64_t w[4];
  std::memcpy(&w[0], a, 8);
  std::memcpy(&w[1], b, 8);
  std::memcpy(&w[2], c, 8);
  std::memcpy(&w[3], d, 8);
  return _mm256_setr_epi64x(w[0], w[1], w[2], w[3]);
}

inline __m128i load4(const uint8_t* s) {
  int32_t w;
  std::memcpy(&w, s, 4);
  return _mm_cvtsi32_si128(w);
}

// In each 128-bit lane, rows a..d of four floats become columns.
VASH_AVX2 inline void transpose4_lanes(__m256& a, __m256& b, __m256& c, __m256& d) {
  __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
  __m256 t2 = _mm256_unpacklo_ps(c, d), t3 = _mm256_unpackhi_ps(c, d);
  a = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  b = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  c = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  d = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// ---- encoders ----

VASH_AVX2 void encode_float(const float* const* in, int nch, int n, uint8_t* dst) {
  if (nch > 2 && nch < 8) return sse2_kernels()->encode_float(in, nch, n, dst);
  const int nv = n & ~7;
  const size_t stride = static_cast<size_t>(nch) * 4;
  if (nch == 1) {
    std::memcpy(dst, in[0], static_cast<size_t>(n) * 4);
    return;
  }
  if (nch == 2) {
    const float *a = in[0], *b = in[1];
    float* d = reinterpret_cast<float*>(dst);
    for (int f = 0; f < nv; f += 8) {
      __m256 x = _mm256_loadu_ps(a + f), y = _mm256_loadu_ps(b + f);
      __m256 lo = _mm256_unpacklo_ps(x, y), hi = _mm256_unpackhi_ps(x, y);
      _mm256_storeu_ps(d + 2 * f, _mm256_permute2f128_ps(lo, hi, 0x20));
      _mm256_storeu_ps(d + 2 * f + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
  } else {
    for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 8)) {
      const float *p0 = in[c0], *p1 = in[c0 + 1], *p2 = in[c0 + 2], *p3 = in[c0 + 3];
      const float *p4 = in[c0 + 4], *p5 = in[c0 + 5], *p6 = in[c0 + 6], *p7 = in[c0 + 7];
      uint8_t* d = dst + c0 * 4;
      for (int f = 0; f < nv; f += 8, d += 8 * stride) {
        for (int h = 0; h < 8; h += 4) {  // frames f + h .. f + h + 3
          __m256 r0 = load2x128(p0 + f + h, p4 + f + h), r1 = load2x128(p1 + f + h, p5 + f + h);
          __m256 r2 = load2x128(p2 + f + h, p6 + f + h), r3 = load2x128(p3 + f + h, p7 + f + h);
          transpose4_lanes(r0, r1, r2, r3);
          uint8_t* q = d + h * stride;
          _mm256_storeu_ps(reinterpret_cast<float*>(q), r0);
          _mm256_storeu_ps(reinterpret_cast<float*>(q + stride), r1);
          _mm256_storeu_ps(reinterpret_cast<float*>(q + 2 * stride), r2);
          _mm256_storeu_ps(reinterpret_cast<float*>(q + 3 * stride), r3);
        }
      }
    }
  }
  encode_float_rect(in, nch, 0, nch, nv, n, dst);
}

VASH_AVX2 void encode_16bit(const float* const* in, int nch, int n, uint8_t* dst) {
  const int nv = vector_frames(n, nch, 8);
  const size_t stride = static_cast<size_t>(nch) * 2;
  if (nch == 1) {
    const float* a = in[0];
    for (int f = 0; f < nv; f += 8) {
      __m256i v = to_16bit(_mm256_loadu_ps(a + f));
      v = _mm256_permute4x64_epi64(clip_16bit(_mm256_packs_epi32(v, v)), _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + f * 2), _mm256_castsi256_si128(v));
    }
  } else if (nch == 2) {
    const float *a = in[0], *b = in[1];
    const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                                0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    for (int f = 0; f < nv; f += 8) {
      // Per lane: a0..a3 b0..b3 (frames 0-3, then 4-7), interleaved into frame order.
      __m256i v = clip_16bit(_mm256_packs_epi32(to_16bit(_mm256_loadu_ps(a + f)),
                                                to_16bit(_mm256_loadu_ps(b + f))));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + f * 4), _mm256_shuffle_epi8(v, interleave));
    }
  } else if (nch < 8) {
    for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 4)) {
      const float *p0 = in[c0], *p1 = in[c0 + 1], *p2 = in[c0 + 2];
      const float* p3 = in[channel_or_last(c0 + 3, nch)];
      uint8_t* d = dst + c0 * 2;
      for (int f = 0; f < nv; f += 8, d += 8 * stride) {
        __m256i q01 = clip_16bit(_mm256_packs_epi32(to_16bit(_mm256_loadu_ps(p0 + f)),
                                                    to_16bit(_mm256_loadu_ps(p1 + f))));
        __m256i q23 = clip_16bit(_mm256_packs_epi32(to_16bit(_mm256_loadu_ps(p2 + f)),
                                                    to_16bit(_mm256_loadu_ps(p3 + f))));
        __m256i s0 = _mm256_unpacklo_epi16(q01, q23), s1 = _mm256_unpackhi_epi16(q01, q23);
        // Four channels of frames 0, 1 | 4, 5 and of frames 2, 3 | 6, 7.
        __m256i u0 = _mm256_unpacklo_epi16(s0, s1), u1 = _mm256_unpackhi_epi16(s0, s1);
        store_frames8(d, stride, u0, u1);
      }
    }
  } else {
    for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 8)) {
      const float *p0 = in[c0], *p1 = in[c0 + 1], *p2 = in[c0 + 2], *p3 = in[c0 + 3];
      const float *p4 = in[c0 + 4], *p5 = in[c0 + 5], *p6 = in[c0 + 6], *p7 = in[c0 + 7];
      uint8_t* d = dst + c0 * 2;
      for (int f = 0; f < nv; f += 8, d += 8 * stride) {
        // Per lane (frames 0-3, then 4-7): two channels of four frames each.
        __m256i q01 = clip_16bit(_mm256_packs_epi32(to_16bit(_mm256_loadu_ps(p0 + f)),
                                                    to_16bit(_mm256_loadu_ps(p1 + f))));
        __m256i q23 = clip_16bit(_mm256_packs_epi32(to_16bit(_mm256_loadu_ps(p2 + f)),
                                                    to_16bit(_mm256_loadu_ps(p3 + f))));
        __m256i q45 = clip_16bit(_mm256_packs_epi32(to_16bit(_mm256_loadu_ps(p4 + f)),
                                                    to_16bit(_mm256_loadu_ps(p5 + f))));
        __m256i q67 = clip_16bit(_mm256_packs_epi32(to_16bit(_mm256_loadu_ps(p6 + f)),
                                                    to_16bit(_mm256_loadu_ps(p7 + f))));
        __m256i s0 = _mm256_unpacklo_epi16(q01, q23), s1 = _mm256_unpackhi_epi16(q01, q23);
        __m256i s2 = _mm256_unpacklo_epi16(q45, q67), s3 = _mm256_unpackhi_epi16(q45, q67);
        __m256i u0 = _mm256_unpacklo_epi16(s0, s1), u1 = _mm256_unpackhi_epi16(s0, s1);  // ch 0-3
        __m256i u2 = _mm256_unpacklo_epi16(s2, s3), u3 = _mm256_unpackhi_epi16(s2, s3);  // ch 4-7
        store2x128(d, d + 4 * stride, _mm256_unpacklo_epi64(u0, u2));
        store2x128(d + stride, d + 5 * stride, _mm256_unpackhi_epi64(u0, u2));
        store2x128(d + 2 * stride, d + 6 * stride, _mm256_unpacklo_epi64(u1, u3));
        store2x128(d + 3 * stride, d + 7 * stride, _mm256_unpackhi_epi64(u1, u3));
      }
    }
  }
  encode_16bit_rect(in, nch, 0, nch, nv, n, dst);
}


VASH_AVX2 inline __m256i bytes_from_floor(__m256i lo, __m256i hi) {
  return _mm256_xor_si256(_mm256_packs_epi16(lo, hi), _mm256_set1_epi8(static_cast<char>(0x80)));
}

VASH_AVX2 void encode_8bit(const float* const* in, int nch, int n, uint8_t* dst) {
  const size_t stride = static_cast<size_t>(nch);
  int nv;
  if (nch == 1) {
    nv = n & ~15;
    const float* a = in[0];
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int f = 0; f < nv; f += 16) {
      __m256i w = _mm256_packs_epi32(to_8bit_floor(_mm256_loadu_ps(a + f)),
                                     to_8bit_floor(_mm256_loadu_ps(a + f + 8)));
      __m256i v = _mm256_permutevar8x32_epi32(bytes_from_floor(w, w), order);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + f), _mm256_castsi256_si128(v));
    }
  } else if (nch == 2) {
    nv = n & ~15;
    const float *a = in[0], *b = in[1];
    const __m256i interleave = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                                                0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    for (int f = 0; f < nv; f += 16) {
      __m256i w0 = _mm256_packs_epi32(to_8bit_floor(_mm256_loadu_ps(a + f)),
                                      to_8bit_floor(_mm256_loadu_ps(b + f)));
      __m256i w1 = _mm256_packs_epi32(to_8bit_floor(_mm256_loadu_ps(a + f + 8)),
                                      to_8bit_floor(_mm256_loadu_ps(b + f + 8)));
      // Per lane: a b of frames 0-3 and 8-11 (lane 0), 4-7 and 12-15 (lane 1).
      __m256i v = _mm256_shuffle_epi8(bytes_from_floor(w0, w1), interleave);
      v = _mm256_permute4x64_epi64(v, _MM_SHUFFLE(3, 1, 2, 0));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + f * 2), v);
    }
  } else if (nch < 8) {
    nv = vector_frames(n, nch, 8);
    const __m256i transpose = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                               0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 4)) {
      const float *p0 = in[c0], *p1 = in[c0 + 1], *p2 = in[c0 + 2];
      const float* p3 = in[channel_or_last(c0 + 3, nch)];
      uint8_t* d = dst + c0;
      for (int f = 0; f < nv; f += 8, d += 8 * stride) {
        __m256i w01 = _mm256_packs_epi32(to_8bit_floor(_mm256_loadu_ps(p0 + f)),
                                         to_8bit_floor(_mm256_loadu_ps(p1 + f)));
        __m256i w23 = _mm256_packs_epi32(to_8bit_floor(_mm256_loadu_ps(p2 + f)),
                                         to_8bit_floor(_mm256_loadu_ps(p3 + f)));
        // Per lane: four channels of four frames, then by frame (frames 0-3 | 4-7).
        store_rows4(d, stride, _mm256_shuffle_epi8(bytes_from_floor(w01, w23), transpose));
      }
    }
  } else {
    nv = n & ~7;
    const __m256i transpose = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                               0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 8)) {
      const float *p0 = in[c0], *p1 = in[c0 + 1], *p2 = in[c0 + 2], *p3 = in[c0 + 3];
      const float *p4 = in[c0 + 4], *p5 = in[c0 + 5], *p6 = in[c0 + 6], *p7 = in[c0 + 7];
      uint8_t* d = dst + c0;
      for (int f = 0; f < nv; f += 8, d += 8 * stride) {
        __m256i w01 = _mm256_packs_epi32(to_8bit_floor(_mm256_loadu_ps(p0 + f)),
                                         to_8bit_floor(_mm256_loadu_ps(p1 + f)));
        __m256i w23 = _mm256_packs_epi32(to_8bit_floor(_mm256_loadu_ps(p2 + f)),
                                         to_8bit_floor(_mm256_loadu_ps(p3 + f)));
        __m256i w45 = _mm256_packs_epi32(to_8bit_floor(_mm256_loadu_ps(p4 + f)),
                                         to_8bit_floor(_mm256_loadu_ps(p5 + f)));
        __m256i w67 = _mm256_packs_epi32(to_8bit_floor(_mm256_loadu_ps(p6 + f)),
                                         to_8bit_floor(_mm256_loadu_ps(p7 + f)));
        // Per lane (frames 0-3, then 4-7): four channels of four frames, then by frame.
        __m256i lo = _mm256_shuffle_epi8(bytes_from_floor(w01, w23), transpose);  // ch 0-3
        __m256i hi = _mm256_shuffle_epi8(bytes_from_floor(w45, w67), transpose);  // ch 4-7
        store_frames8(d, stride, _mm256_unpacklo_epi32(lo, hi),  // frames 0, 1 | 4, 5
                      _mm256_unpackhi_epi32(lo, hi));              // frames 2, 3 | 6, 7
      }
    }
  }
  encode_8bit_rect(in, nch, 0, nch, nv, n, dst);
}

// ---- decoders ----

template <bool kSwap>
VASH_AVX2 inline __m256 load_float(const uint8_t* s, __m256i swap) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  return _mm256_castsi256_ps(kSwap ? _mm256_shuffle_epi8(v, swap) : v);
}

// Four floats from lo into the low lane and four from hi into the high lane: the loads do
// the lane crossing, so the transposes after them stay within lanes.
template <bool kSwap>
VASH_AVX2 inline __m256 load_float_halves(const uint8_t* lo, const uint8_t* hi, __m256i swap) {
  __m256i v = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
  return _mm256_castsi256_ps(kSwap ? _mm256_shuffle_epi8(v, swap) : v);
}

// One swapped channel (unswapped it is a memcpy).
template <bool kSwap>
[[gnu::noinline]] VASH_AVX2 void decode_float_1(const uint8_t* src, int n, float* const* out) {
  const int nv = n & ~7;
  const __m256i swap = bswap32_mask();
  float* o = out[0];
  for (int f = 0; f < nv; f += 8) _mm256_storeu_ps(o + f, load_float<kSwap>(src + f * 4, swap));
  if (nv < n) decode_float_rect<kSwap>(src, 1, 0, 1, nv, n, out);
}

template <bool kSwap>
[[gnu::noinline]] VASH_AVX2 void decode_float_2(const uint8_t* src, int n, float* const* out) {
  const int nv = n & ~7;
  const __m256i swap = bswap32_mask();
  float *a = out[0], *b = out[1];
  const uint8_t* s = src;
  for (int f = 0; f < nv; f += 8, s += 64) {
    __m256 lo = load_float_halves<kSwap>(s, s + 32, swap);       // frames 0, 1 | 4, 5
    __m256 hi = load_float_halves<kSwap>(s + 16, s + 48, swap);  // frames 2, 3 | 6, 7
    _mm256_storeu_ps(a + f, _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm256_storeu_ps(b + f, _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  if (nv < n) decode_float_rect<kSwap>(src, 2, 0, 2, nv, n, out);
}

// Four channels at s (a frame every stride bytes) for frames [0, nv) into o[0..3]. Row k holds
// the four of frame k in the low lane and of frame k + 4 in the high lane; after the in-lane
// transpose row j is channel j, frames 0-7.
template <bool kSwap>
VASH_AVX2 inline void decode_float_4x8(const uint8_t* s, size_t stride, int nv, float* const* out,
                                       __m256i swap) {
  // Copied, so that the stores (which may alias out) do not reload them.
  float* o[4] = {out[0], out[1], out[2], out[3]};
  for (int f = 0; f < nv; f += 8, s += 8 * stride) {
    const uint8_t* s4 = s + 4 * stride;
    __m256 r0 = load_float_halves<kSwap>(s, s4, swap);
    __m256 r1 = load_float_halves<kSwap>(s + stride, s4 + stride, swap);
    __m256 r2 = load_float_halves<kSwap>(s + 2 * stride, s4 + 2 * stride, swap);
    __m256 r3 = load_float_halves<kSwap>(s + 3 * stride, s4 + 3 * stride, swap);
    transpose4_lanes(r0, r1, r2, r3);
    _mm256_storeu_ps(o[0] + f, r0);
    _mm256_storeu_ps(o[1] + f, r1);
    _mm256_storeu_ps(o[2] + f, r2);
    _mm256_storeu_ps(o[3] + f, r3);
  }
}

// Four to seven channels in groups of four.
template <bool kSwap>
[[gnu::noinline]] VASH_AVX2 void decode_float_4s(const uint8_t* src, int nch, int n, float* const* out) {
  const int nv = n & ~7;
  const size_t stride = static_cast<size_t>(nch) * 4;
  const __m256i swap = bswap32_mask();
  for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 4))
    decode_float_4x8<kSwap>(src + c0 * 4, stride, nv, out + c0, swap);
  if (nv < n) decode_float_rect<kSwap>(src, nch, 0, nch, nv, n, out);
}

// Eight channels and more in groups of eight, each as two groups of four over the same rows.
template <bool kSwap>
[[gnu::noinline]] VASH_AVX2 void decode_float_8s(const uint8_t* src, int nch, int n, float* const* out) {
  const int nv = n & ~7;
  const size_t stride = static_cast<size_t>(nch) * 4;
  const __m256i swap = bswap32_mask();
  for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 8)) {
    float* o[8];
    for (int k = 0; k < 8; k++) o[k] = out[c0 + k];
    const uint8_t* s = src + c0 * 4;
    for (int f = 0; f < nv; f += 8, s += 8 * stride) {
      const uint8_t* s4 = s + 4 * stride;
      for (int h = 0; h < 8; h += 4) {
        __m256 r0 = load_float_halves<kSwap>(s + h * 4, s4 + h * 4, swap);
        __m256 r1 = load_float_halves<kSwap>(s + stride + h * 4, s4 + stride + h * 4, swap);
        __m256 r2 = load_float_halves<kSwap>(s + 2 * stride + h * 4, s4 + 2 * stride + h * 4, swap);
        __m256 r3 = load_float_halves<kSwap>(s + 3 * stride + h * 4, s4 + 3 * stride + h * 4, swap);
        transpose4_lanes(r0, r1, r2, r3);
        _mm256_storeu_ps(o[h] + f, r0);
        _mm256_storeu_ps(o[h + 1] + f, r1);
        _mm256_storeu_ps(o[h + 2] + f, r2);
        _mm256_storeu_ps(o[h + 3] + f, r3);
      }
    }
  }
  if (nv < n) decode_float_rect<kSwap>(src, nch, 0, nch, nv, n, out);
}

// Each channel count to its own loop (not inlined here: reached by a jump, so that the small
// ones carry no set-up of the large).
template <bool kSwap>
VASH_AVX2 void decode_float(const uint8_t* src, int nch, int n, float* const* out) {
  switch (nch) {
    case 1:
      if (!kSwap) {
        std::memcpy(out[0], src, static_cast<size_t>(n) * 4);
        return;
      }
      return decode_float_1<kSwap>(src, n, out);
    case 2: return decode_float_2<kSwap>(src, n, out);
    case 3: return (kSwap ? sse2_kernels()->decode_float_swapped : sse2_kernels()->decode_float)(src, nch, n, out);
    case 4: case 5: case 6: case 7: return decode_float_4s<kSwap>(src, nch, n, out);
    default: return decode_float_8s<kSwap>(src, nch, n, out);
  }
}

template <bool kSwap>
VASH_AVX2 void decode_16bit(const uint8_t* src, int nch, int n, float* const* out) {
  const int nv = vector_frames(n, nch, 8);
  const size_t stride = static_cast<size_t>(nch) * 2;
  const __m256i swap = bswap16_mask();
  if (nch == 1) {
    float* o = out[0];
    for (int f = 0; f < nv; f += 8) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + f * 2));
      if (kSwap) v = _mm_shuffle_epi8(v, _mm256_castsi256_si128(swap));
      _mm256_storeu_ps(o + f, from_16bit(_mm256_cvtepi16_epi32(v)));
    }
  } else if (nch == 2) {
    float *a = out[0], *b = out[1];
    for (int f = 0; f < nv; f += 8) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + f * 4));
      if (kSwap) v = _mm256_shuffle_epi8(v, swap);
      _mm256_storeu_ps(a + f, from_16bit(_mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16)));
      _mm256_storeu_ps(b + f, from_16bit(_mm256_srai_epi32(v, 16)));
    }
  } else if (nch < 8) {
    for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 4)) {
      float *o0 = out[c0], *o1 = out[c0 + 1], *o2 = out[c0 + 2];
      float* o3 = c0 + 3 < nch ? out[c0 + 3] : nullptr;
      const uint8_t* s = src + c0 * 2;
      for (int f = 0; f < nv; f += 8, s += 8 * stride) {
        // Four channels of frames 0, 1 | 4, 5 and of frames 2, 3 | 6, 7.
        __m256i a = load_rows8(s, s + stride, s + 4 * stride, s + 5 * stride);
        __m256i b = load_rows8(s + 2 * stride, s + 3 * stride, s + 6 * stride, s + 7 * stride);
        if (kSwap) {
          a = _mm256_shuffle_epi8(a, swap);
          b = _mm256_shuffle_epi8(b, swap);
        }
        __m256i lo = _mm256_unpacklo_epi16(a, b), hi = _mm256_unpackhi_epi16(a, b);
        // Two channels each, frames 0-3 | 4-7 per lane.
        __m256i t01 = _mm256_unpacklo_epi16(lo, hi), t23 = _mm256_unpackhi_epi16(lo, hi);
        _mm256_storeu_ps(o0 + f, from_16bit(_mm256_srai_epi32(_mm256_unpacklo_epi16(t01, t01), 16)));
        _mm256_storeu_ps(o1 + f, from_16bit(_mm256_srai_epi32(_mm256_unpackhi_epi16(t01, t01), 16)));
        _mm256_storeu_ps(o2 + f, from_16bit(_mm256_srai_epi32(_mm256_unpacklo_epi16(t23, t23), 16)));
        if (o3) _mm256_storeu_ps(o3 + f, from_16bit(_mm256_srai_epi32(_mm256_unpackhi_epi16(t23, t23), 16)));
      }
    }
  } else {
    for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 8)) {
      float* o[8];
      for (int k = 0; k < 8; k++) o[k] = out[c0 + k];
      const uint8_t* s = src + c0 * 2;
      for (int f = 0; f < nv; f += 8, s += 8 * stride) {
        __m256i r[4];  // frame j (lane 0) and j + 4 (lane 1), eight channels each
        for (int j = 0; j < 4; j++) {
          r[j] = load2x128i(s + j * stride, s + (j + 4) * stride);
          if (kSwap) r[j] = _mm256_shuffle_epi8(r[j], swap);
        }
        __m256i s0 = _mm256_unpacklo_epi16(r[0], r[1]), s1 = _mm256_unpackhi_epi16(r[0], r[1]);
        __m256i s2 = _mm256_unpacklo_epi16(r[2], r[3]), s3 = _mm256_unpackhi_epi16(r[2], r[3]);
        // Two channels each, frames 0-3 | 4-7 per lane.
        __m256i t[4] = {_mm256_unpacklo_epi32(s0, s2), _mm256_unpackhi_epi32(s0, s2),
                        _mm256_unpacklo_epi32(s1, s3), _mm256_unpackhi_epi32(s1, s3)};
        for (int k = 0; k < 4; k++) {
          __m256i even = _mm256_srai_epi32(_mm256_unpacklo_epi16(t[k], t[k]), 16);
          __m256i odd = _mm256_srai_epi32(_mm256_unpackhi_epi16(t[k], t[k]), 16);
          _mm256_storeu_ps(o[2 * k] + f, from_16bit(even));
          _mm256_storeu_ps(o[2 * k + 1] + f, from_16bit(odd));
        }
      }
    }
  }
  decode_16bit_rect<kSwap>(src, nch, 0, nch, nv, n, out);
}

VASH_AVX2 void decode_8bit(const uint8_t* src, int nch, int n, float* const* out) {
  const int nv = vector_frames(n, nch, 8);
  const size_t stride = static_cast<size_t>(nch);
  if (nch == 1) {
    float* o = out[0];
    for (int f = 0; f < nv; f += 8) {
      __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + f));
      _mm256_storeu_ps(o + f, from_8bit(_mm256_cvtepu8_epi32(v)));
    }
  } else if (nch == 2) {
    float *a = out[0], *b = out[1];
    for (int f = 0; f < nv; f += 8) {
      __m256i w = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + f * 2)));
      _mm256_storeu_ps(a + f, from_8bit(_mm256_and_si256(w, _mm256_set1_epi32(0xffff))));
      _mm256_storeu_ps(b + f, from_8bit(_mm256_srli_epi32(w, 16)));
    }
  } else if (nch < 8) {
    for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 4)) {
      float *o0 = out[c0], *o1 = out[c0 + 1], *o2 = out[c0 + 2];
      float* o3 = c0 + 3 < nch ? out[c0 + 3] : nullptr;
      const uint8_t* s = src + c0;
      for (int f = 0; f < nv; f += 8, s += 8 * stride) {
        __m128i r[8];
        for (int k = 0; k < 8; k++) r[k] = load4(s + k * stride);
        // Channels 0-3 of frames 0-3, then of frames 4-7, four bytes per channel.
        __m128i x = _mm_unpacklo_epi16(_mm_unpacklo_epi8(r[0], r[1]), _mm_unpacklo_epi8(r[2], r[3]));
        __m128i y = _mm_unpacklo_epi16(_mm_unpacklo_epi8(r[4], r[5]), _mm_unpacklo_epi8(r[6], r[7]));
        __m128i a = _mm_unpacklo_epi32(x, y), b = _mm_unpackhi_epi32(x, y);  // ch 0, 1 | 2, 3
        _mm256_storeu_ps(o0 + f, from_8bit(_mm256_cvtepu8_epi32(a)));
        _mm256_storeu_ps(o1 + f, from_8bit(_mm256_cvtepu8_epi32(_mm_srli_si128(a, 8))));
        _mm256_storeu_ps(o2 + f, from_8bit(_mm256_cvtepu8_epi32(b)));
        if (o3) _mm256_storeu_ps(o3 + f, from_8bit(_mm256_cvtepu8_epi32(_mm_srli_si128(b, 8))));
      }
    }
  } else {
    for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 8)) {
      float* o[8];
      for (int k = 0; k < 8; k++) o[k] = out[c0 + k];
      const uint8_t* s = src + c0;
      for (int f = 0; f < nv; f += 8, s += 8 * stride) {
        __m128i r[8];
        for (int j = 0; j < 8; j++) r[j] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + j * stride));
        __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
        __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
        __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);  // f 0-3
        __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);  // f 4-7
        // Two channels of eight frames each.
        __m128i d[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2),
                        _mm_unpacklo_epi32(b1, b3), _mm_unpackhi_epi32(b1, b3)};
        for (int k = 0; k < 4; k++) {
          _mm256_storeu_ps(o[2 * k] + f, from_8bit(_mm256_cvtepu8_epi32(d[k])));
          _mm256_storeu_ps(o[2 * k + 1] + f, from_8bit(_mm256_cvtepu8_epi32(_mm_srli_si128(d[k], 8))));
        }
      }
    }
  }
  decode_8bit_rect(src, nch, 0, nch, nv, n, out);
}

const Kernels kAvx2 = {"avx2",
                       encode_float,
                       encode_16bit,
                       encode_8bit,
                       decode_float<false>,
                       decode_float<true>,
                       decode_16bit<false>,
                       decode_16bit<true>,
                       decode_8bit};

bool processor_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && sse2_kernels();
}

}  // namespace

const Kernels* avx2_kernels() {
  static const bool ok = processor_has_avx2();
  return ok ? &kAvx2 : nullptr;
}

}  // namespace codec
}  // namespace vash

#else

namespace vash {
namespace codec {
const Kernels* avx2_kernels() { return nullptr; }
}  // namespace codec
}  // namespace vash

#endif
