// The block kernels behind encode_block and decode_block: a scalar path, which defines every
// wire value through the one-sample codecs of stream_format.h, and vector paths that must
// give the same bytes. None of them allocates: they run in DSP perform routines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stream_format.h"

namespace vash {
namespace codec {

// Encodes frames [0, n) of the channels in[0..nch-1] into dst, interleaved.
using EncodeFn = void (*)(const float* const* in, int nch, int n, uint8_t* dst);
// Decodes n frames of an interleaved payload of nch channels, starting at src (the first frame
// wanted), into out[c][0..n).
using DecodeFn = void (*)(const uint8_t* src, int nch, int n, float* const* out);

struct Kernels {
  const char* name;
  EncodeFn encode_float, encode_16bit, encode_8bit;
  // "swapped": the payload's byte order is not the host's.
  DecodeFn decode_float, decode_float_swapped, decode_16bit, decode_16bit_swapped, decode_8bit;
};

const Kernels& scalar_kernels();
// The vector paths: null where they are not built, or (AVX2) where the processor lacks AVX2
// or FMA.
const Kernels* sse2_kernels();
const Kernels* avx2_kernels();
// The fastest path this processor runs, chosen once.
const Kernels& chosen_kernels();

// ---- scalar loops over a rectangle of channels [c0, c1) and frames [f0, f1) ----
// The scalar path is these over the whole block; the vector paths use them for the edges
// their loops leave. Channel by channel, so each channel's pointer stays in a register.

inline void encode_float_rect(const float* const* in, int nch, int c0, int c1, int f0, int f1,
                              uint8_t* dst) {
  const size_t stride = static_cast<size_t>(nch) * 4;
  for (int c = c0; c < c1; c++) {
    const float* p = in[c];
    uint8_t* d = dst + static_cast<size_t>(f0) * stride + static_cast<size_t>(c) * 4;
    for (int f = f0; f < f1; f++, d += stride) put_float(p[f], d);
  }
}

inline void encode_16bit_rect(const float* const* in, int nch, int c0, int c1, int f0, int f1,
                              uint8_t* dst) {
  const size_t stride = static_cast<size_t>(nch) * 2;
  for (int c = c0; c < c1; c++) {
    const float* p = in[c];
    uint8_t* d = dst + static_cast<size_t>(f0) * stride + static_cast<size_t>(c) * 2;
    for (int f = f0; f < f1; f++, d += stride) {
      int16_t v = encode_16bit(p[f]);
      std::memcpy(d, &v, 2);
    }
  }
}

inline void encode_8bit_rect(const float* const* in, int nch, int c0, int c1, int f0, int f1,
                             uint8_t* dst) {
  const size_t stride = static_cast<size_t>(nch);
  for (int c = c0; c < c1; c++) {
    const float* p = in[c];
    uint8_t* d = dst + static_cast<size_t>(f0) * stride + static_cast<size_t>(c);
    for (int f = f0; f < f1; f++, d += stride) *d = encode_8bit(p[f]);
  }
}

template <bool kSwap>
inline void decode_float_rect(const uint8_t* src, int nch, int c0, int c1, int f0, int f1,
                              float* const* out) {
  const size_t stride = static_cast<size_t>(nch) * 4;
  for (int c = c0; c < c1; c++) {
    float* o = out[c];
    const uint8_t* s = src + static_cast<size_t>(f0) * stride + static_cast<size_t>(c) * 4;
    for (int f = f0; f < f1; f++, s += stride) {
      uint32_t bits;
      std::memcpy(&bits, s, 4);
      if (kSwap) bits = bswap32(bits);
      std::memcpy(&o[f], &bits, 4);
    }
  }
}

template <bool kSwap>
inline void decode_16bit_rect(const uint8_t* src, int nch, int c0, int c1, int f0, int f1,
                              float* const* out) {
  const size_t stride = static_cast<size_t>(nch) * 2;
  for (int c = c0; c < c1; c++) {
    float* o = out[c];
    const uint8_t* s = src + static_cast<size_t>(f0) * stride + static_cast<size_t>(c) * 2;
    for (int f = f0; f < f1; f++, s += stride) {
      uint16_t bits;
      std::memcpy(&bits, s, 2);
      if (kSwap) bits = bswap16(bits);
      o[f] = decode_16bit(static_cast<int16_t>(bits));
    }
  }
}

inline void decode_8bit_rect(const uint8_t* src, int nch, int c0, int c1, int f0, int f1,
                             float* const* out) {
  const size_t stride = static_cast<size_t>(nch);
  for (int c = c0; c < c1; c++) {
    float* o = out[c];
    const uint8_t* s = src + static_cast<size_t>(f0) * stride + static_cast<size_t>(c);
    for (int f = f0; f < f1; f++, s += stride) o[f] = decode_8bit(*s);
  }
}

}  // namespace codec
}  // namespace vash
