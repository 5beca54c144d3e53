// The codecs' SSE2 path, the baseline of every x86-64 processor: channels in groups of four
// (three as one group), four frames at a time, through 4 x 4 transposes. 16-bit conversions
// go through double precision exactly as the one-sample codecs do; the 8-bit ones are exact
// in single precision.
#include "codec_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>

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
inline int vector_frames(int n, int nch) {
  const int reach = nch == 3 ? 1 : 0;
  return n > reach ? (n - reach) & ~3 : 0;
}
inline int channel_or_last(int c, int nch) { return c < nch ? c : nch - 1; }

inline void store4(uint8_t* d, __m128i v) {
  int32_t w = _mm_cvtsi128_si32(v);
  std::memcpy(d, &w, 4);
}

inline __m128i load4(const uint8_t* s) {
  int32_t w;
  std::memcpy(&w, s, 4);
  return _mm_cvtsi32_si128(w);
}

// Four samples to 32-bit integers: x * 32767 rounded to nearest, ties to even, after clipping
// x to [-1, 1]; NaN gives 0.
inline __m128i to_16bit_sse2(__m128 x) {
  x = _mm_and_ps(x, _mm_cmpord_ps(x, x));
  x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f));
  const __m128d k = _mm_set1_pd(32767.0);
  __m128i lo = _mm_cvtpd_epi32(_mm_mul_pd(_mm_cvtps_pd(x), k));
  __m128i hi = _mm_cvtpd_epi32(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), k));
  return _mm_unpacklo_epi64(lo, hi);
}

// Four samples to floor(x * 128 + 2^-47), clipped to [-256, 256]; NaN gives 0. With 128
// added and clipped to [0, 255] (the signed byte pack and a flip of the top bit do both),
// this is the byte of (x + 1) * 128 truncated in double precision: the 2^-47 reproduces
// 1 + x rounding to 1 for -2^-54 <= x < 0.
inline __m128i to_8bit_floor_sse2(__m128 x) {
  x = _mm_and_ps(x, _mm_cmpord_ps(x, x));
  __m128 t = _mm_mul_ps(x, _mm_set1_ps(128.0f));
  t = _mm_min_ps(_mm_max_ps(t, _mm_set1_ps(-256.0f)), _mm_set1_ps(256.0f));
  t = _mm_add_ps(t, _mm_set1_ps(0x1p-47f));
  __m128i i = _mm_cvttps_epi32(t);
  return _mm_add_epi32(i, _mm_castps_si128(_mm_cmplt_ps(t, _mm_cvtepi32_ps(i))));
}

inline __m128i bytes_from_floor(__m128i a, __m128i b, __m128i c, __m128i d) {
  __m128i v = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
  return _mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80)));
}

// Four 16-bit integers (the low four words) to floats, as decode_16bit does.
inline __m128 from_16bit_sse2(__m128i words) {
  __m128i i = _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16);
  const __m128d k = _mm_set1_pd(3.05185e-05);
  __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(i), k));
  __m128 hi = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(i, 0xee)), k));
  return _mm_movelh_ps(lo, hi);
}

// Four 32-bit integers 0..255 to floats, as decode_8bit does (exact in single precision).
inline __m128 from_8bit_sse2(__m128i i) {
  return _mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(i), _mm_set1_ps(0.0078125f)), _mm_set1_ps(1.0f));
}

inline __m128i bswap32_sse2(__m128i v) {
  v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xb1), 0xb1);
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

inline __m128i bswap16_sse2(__m128i v) {
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

// ---- encoders ----

void encode_float(const float* const* in, int nch, int n, uint8_t* dst) {
  const int nv = vector_frames(n, nch);
  const size_t stride = static_cast<size_t>(nch) * 4;
  if (nch == 1) {
    std::memcpy(dst, in[0], static_cast<size_t>(n) * 4);
    return;
  }
  if (nch == 2) {
    const float *a = in[0], *b = in[1];
    for (int f = 0; f < nv; f += 4) {
      __m128 x = _mm_loadu_ps(a + f), y = _mm_loadu_ps(b + f);
      _mm_storeu_ps(reinterpret_cast<float*>(dst + f * 8), _mm_unpacklo_ps(x, y));
      _mm_storeu_ps(reinterpret_cast<float*>(dst + f * 8 + 16), _mm_unpackhi_ps(x, y));
    }
  } else if (nch >= 3) {
    for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 4)) {
      const float *p0 = in[c0], *p1 = in[c0 + 1], *p2 = in[c0 + 2];
      const float* p3 = in[channel_or_last(c0 + 3, nch)];
      uint8_t* d = dst + c0 * 4;
      for (int f = 0; f < nv; f += 4, d += 4 * stride) {
        __m128 r0 = _mm_loadu_ps(p0 + f), r1 = _mm_loadu_ps(p1 + f);
        __m128 r2 = _mm_loadu_ps(p2 + f), r3 = _mm_loadu_ps(p3 + f);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(reinterpret_cast<float*>(d), r0);
        _mm_storeu_ps(reinterpret_cast<float*>(d + stride), r1);
        _mm_storeu_ps(reinterpret_cast<float*>(d + 2 * stride), r2);
        _mm_storeu_ps(reinterpret_cast<float*>(d + 3 * stride), r3);
      }
    }
  } else {
    encode_float_rect(in, nch, 0, nch, 0, n, dst);
    return;
  }
  encode_float_rect(in, nch, 0, nch, nv, n, dst);
}

void encode_16bit(const float* const* in, int nch, int n, uint8_t* dst) {
  const int nv = vector_frames(n, nch);
  const size_t stride = static_cast<size_t>(nch) * 2;
  if (nch == 1) {
    const float* a = in[0];
    for (int f = 0; f < nv; f += 4) {
      __m128i v = to_16bit_sse2(_mm_loadu_ps(a + f));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + f * 2), _mm_packs_epi32(v, v));
    }
  } else if (nch == 2) {
    const float *a = in[0], *b = in[1];
    for (int f = 0; f < nv; f += 4) {
      __m128i x = to_16bit_sse2(_mm_loadu_ps(a + f)), y = to_16bit_sse2(_mm_loadu_ps(b + f));
      __m128i w = _mm_packs_epi32(x, y);  // a0..a3 b0..b3
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + f * 4),
                       _mm_unpacklo_epi16(w, _mm_unpackhi_epi64(w, w)));
    }
  } else if (nch >= 3) {
    for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 4)) {
      const float *p0 = in[c0], *p1 = in[c0 + 1], *p2 = in[c0 + 2];
      const float* p3 = in[channel_or_last(c0 + 3, nch)];
      uint8_t* d = dst + c0 * 2;
      for (int f = 0; f < nv; f += 4, d += 4 * stride) {
        __m128i a = _mm_packs_epi32(to_16bit_sse2(_mm_loadu_ps(p0 + f)),
                                    to_16bit_sse2(_mm_loadu_ps(p1 + f)));
        __m128i b = _mm_packs_epi32(to_16bit_sse2(_mm_loadu_ps(p2 + f)),
                                    to_16bit_sse2(_mm_loadu_ps(p3 + f)));
        __m128i lo = _mm_unpacklo_epi16(a, b), hi = _mm_unpackhi_epi16(a, b);
        __m128i f01 = _mm_unpacklo_epi16(lo, hi), f23 = _mm_unpackhi_epi16(lo, hi);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), f01);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + stride), _mm_unpackhi_epi64(f01, f01));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 2 * stride), f23);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 3 * stride), _mm_unpackhi_epi64(f23, f23));
      }
    }
  } else {
    encode_16bit_rect(in, nch, 0, nch, 0, n, dst);
    return;
  }
  encode_16bit_rect(in, nch, 0, nch, nv, n, dst);
}

void encode_8bit(const float* const* in, int nch, int n, uint8_t* dst) {
  const int nv = vector_frames(n, nch);
  const size_t stride = static_cast<size_t>(nch);
  if (nch == 1) {
    const float* a = in[0];
    for (int f = 0; f < nv; f += 4) {
      __m128i v = to_8bit_floor_sse2(_mm_loadu_ps(a + f));
      store4(dst + f, bytes_from_floor(v, v, v, v));
    }
  } else if (nch == 2) {
    const float *a = in[0], *b = in[1];
    for (int f = 0; f < nv; f += 4) {
      __m128i x = to_8bit_floor_sse2(_mm_loadu_ps(a + f));
      __m128i y = to_8bit_floor_sse2(_mm_loadu_ps(b + f));
      __m128i v = bytes_from_floor(x, y, x, y);  // a0..a3 b0..b3 (twice)
      v = _mm_unpacklo_epi8(v, _mm_srli_si128(v, 4));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + f * 2), v);
    }
  } else if (nch >= 3) {
    for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 4)) {
      const float *p0 = in[c0], *p1 = in[c0 + 1], *p2 = in[c0 + 2];
      const float* p3 = in[channel_or_last(c0 + 3, nch)];
      uint8_t* d = dst + c0;
      for (int f = 0; f < nv; f += 4, d += 4 * stride) {
        // Bytes in the order c0 c2 c1 c3 (four frames each), so that two unpacks give frames.
        __m128i v = bytes_from_floor(to_8bit_floor_sse2(_mm_loadu_ps(p0 + f)),
                                     to_8bit_floor_sse2(_mm_loadu_ps(p2 + f)),
                                     to_8bit_floor_sse2(_mm_loadu_ps(p1 + f)),
                                     to_8bit_floor_sse2(_mm_loadu_ps(p3 + f)));
        v = _mm_unpacklo_epi8(v, _mm_srli_si128(v, 8));   // c0 c1 pairs, then c2 c3 pairs
        v = _mm_unpacklo_epi16(v, _mm_srli_si128(v, 8));  // frame 0 c0..c3, frame 1, ...
        store4(d, v);
        store4(d + stride, _mm_srli_si128(v, 4));
        store4(d + 2 * stride, _mm_srli_si128(v, 8));
        store4(d + 3 * stride, _mm_srli_si128(v, 12));
      }
    }
  } else {
    encode_8bit_rect(in, nch, 0, nch, 0, n, dst);
    return;
  }
  encode_8bit_rect(in, nch, 0, nch, nv, n, dst);
}

// ---- decoders ----

template <bool kSwap>
inline __m128 load_float(const uint8_t* s) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  if (kSwap) v = bswap32_sse2(v);
  return _mm_castsi128_ps(v);
}

template <bool kSwap>
void decode_float(const uint8_t* src, int nch, int n, float* const* out) {
  const int nv = vector_frames(n, nch);
  const size_t stride = static_cast<size_t>(nch) * 4;
  if (nch == 1) {
    float* o = out[0];
    for (int f = 0; f < nv; f += 4) _mm_storeu_ps(o + f, load_float<kSwap>(src + f * 4));
  } else if (nch == 2) {
    float *a = out[0], *b = out[1];
    for (int f = 0; f < nv; f += 4) {
      __m128 x = load_float<kSwap>(src + f * 8), y = load_float<kSwap>(src + f * 8 + 16);
      _mm_storeu_ps(a + f, _mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0)));
      _mm_storeu_ps(b + f, _mm_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1)));
    }
  } else if (nch >= 3) {
    for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 4)) {
      float *o0 = out[c0], *o1 = out[c0 + 1], *o2 = out[c0 + 2];
      float* o3 = c0 + 3 < nch ? out[c0 + 3] : nullptr;
      const uint8_t* s = src + c0 * 4;
      for (int f = 0; f < nv; f += 4, s += 4 * stride) {
        __m128 r0 = load_float<kSwap>(s), r1 = load_float<kSwap>(s + stride);
        __m128 r2 = load_float<kSwap>(s + 2 * stride), r3 = load_float<kSwap>(s + 3 * stride);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(o0 + f, r0);
        _mm_storeu_ps(o1 + f, r1);
        _mm_storeu_ps(o2 + f, r2);
        if (o3) _mm_storeu_ps(o3 + f, r3);
      }
    }
  } else {
    decode_float_rect<kSwap>(src, nch, 0, nch, 0, n, out);
    return;
  }
  decode_float_rect<kSwap>(src, nch, 0, nch, nv, n, out);
}

template <bool kSwap>
inline __m128i load8_words(const uint8_t* s) {
  __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
  return kSwap ? bswap16_sse2(v) : v;
}

template <bool kSwap>
void decode_16bit(const uint8_t* src, int nch, int n, float* const* out) {
  const int nv = vector_frames(n, nch);
  const size_t stride = static_cast<size_t>(nch) * 2;
  if (nch == 1) {
    float* o = out[0];
    for (int f = 0; f < nv; f += 4) _mm_storeu_ps(o + f, from_16bit_sse2(load8_words<kSwap>(src + f * 2)));
  } else if (nch == 2) {
    float *a = out[0], *b = out[1];
    for (int f = 0; f < nv; f += 4) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + f * 4));
      if (kSwap) v = bswap16_sse2(v);
      // a0 b0 a1 b1 a2 b2 a3 b3 -> a0 a1 a2 a3 b0 b1 b2 b3
      v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 1, 2, 0));
      v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(3, 1, 2, 0));
      v = _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storeu_ps(a + f, from_16bit_sse2(v));
      _mm_storeu_ps(b + f, from_16bit_sse2(_mm_unpackhi_epi64(v, v)));
    }
  } else if (nch >= 3) {
    for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 4)) {
      float *o0 = out[c0], *o1 = out[c0 + 1], *o2 = out[c0 + 2];
      float* o3 = c0 + 3 < nch ? out[c0 + 3] : nullptr;
      const uint8_t* s = src + c0 * 2;
      for (int f = 0; f < nv; f += 4, s += 4 * stride) {
        __m128i a = _mm_unpacklo_epi16(load8_words<kSwap>(s), load8_words<kSwap>(s + stride));
        __m128i b = _mm_unpacklo_epi16(load8_words<kSwap>(s + 2 * stride),
                                       load8_words<kSwap>(s + 3 * stride));
        __m128i c01 = _mm_unpacklo_epi32(a, b), c23 = _mm_unpackhi_epi32(a, b);
        _mm_storeu_ps(o0 + f, from_16bit_sse2(c01));
        _mm_storeu_ps(o1 + f, from_16bit_sse2(_mm_unpackhi_epi64(c01, c01)));
        _mm_storeu_ps(o2 + f, from_16bit_sse2(c23));
        if (o3) _mm_storeu_ps(o3 + f, from_16bit_sse2(_mm_unpackhi_epi64(c23, c23)));
      }
    }
  } else {
    decode_16bit_rect<kSwap>(src, nch, 0, nch, 0, n, out);
    return;
  }
  decode_16bit_rect<kSwap>(src, nch, 0, nch, nv, n, out);
}

void decode_8bit(const uint8_t* src, int nch, int n, float* const* out) {
  const int nv = vector_frames(n, nch);
  const size_t stride = static_cast<size_t>(nch);
  const __m128i zero = _mm_setzero_si128();
  if (nch == 1) {
    float* o = out[0];
    for (int f = 0; f < nv; f += 4) {
      __m128i v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(load4(src + f), zero), zero);
      _mm_storeu_ps(o + f, from_8bit_sse2(v));
    }
  } else if (nch == 2) {
    float *a = out[0], *b = out[1];
    for (int f = 0; f < nv; f += 4) {
      __m128i w = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + f * 2)),
                                    zero);  // a0 b0 a1 b1 ... as words
      __m128i lo = _mm_and_si128(w, _mm_set1_epi32(0xffff));  // a as 32-bit
      __m128i hi = _mm_srli_epi32(w, 16);                      // b as 32-bit
      _mm_storeu_ps(a + f, from_8bit_sse2(lo));
      _mm_storeu_ps(b + f, from_8bit_sse2(hi));
    }
  } else if (nch >= 3) {
    for (int c0 = 0; c0 >= 0; c0 = next_group(c0, nch, 4)) {
      float *o0 = out[c0], *o1 = out[c0 + 1], *o2 = out[c0 + 2];
      float* o3 = c0 + 3 < nch ? out[c0 + 3] : nullptr;
      const uint8_t* s = src + c0;
      for (int f = 0; f < nv; f += 4, s += 4 * stride) {
        __m128i a = _mm_unpacklo_epi8(load4(s), load4(s + stride));
        __m128i b = _mm_unpacklo_epi8(load4(s + 2 * stride), load4(s + 3 * stride));
        __m128i v = _mm_unpacklo_epi16(a, b);  // c0 frames 0..3, c1, c2, c3
        __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
        _mm_storeu_ps(o0 + f, from_8bit_sse2(_mm_unpacklo_epi16(lo, zero)));
        _mm_storeu_ps(o1 + f, from_8bit_sse2(_mm_unpackhi_epi16(lo, zero)));
        _mm_storeu_ps(o2 + f, from_8bit_sse2(_mm_unpacklo_epi16(hi, zero)));
        if (o3) _mm_storeu_ps(o3 + f, from_8bit_sse2(_mm_unpackhi_epi16(hi, zero)));
      }
    }
  } else {
    decode_8bit_rect(src, nch, 0, nch, 0, n, out);
    return;
  }
  decode_8bit_rect(src, nch, 0, nch, nv, n, out);
}

const Kernels kSse2 = {"sse2",
                       encode_float,
                       encode_16bit,
                       encode_8bit,
                       decode_float<false>,
                       decode_float<true>,
                       decode_16bit<false>,
                       decode_16bit<true>,
                       decode_8bit};

}  // namespace

const Kernels* sse2_kernels() { return &kSse2; }

}  // namespace codec
}  // namespace vash

#else

namespace vash {
namespace codec {
const Kernels* sse2_kernels() { return nullptr; }
}  // namespace codec
}  // namespace vash

#endif
