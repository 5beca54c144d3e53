/*
 * Converts blocks of float samples to interleaved wire bytes and back through a table of kernels,
 * one function per format and byte order. The table is picked once, the first on offer of AVX2,
 * SSE2 and scalar. encode_block fetches it through a guarded static, decode_block through a
 * pointer filled at load. MP3 and AAC have only a name here: both block functions turn them down.
 */
#include "stream_format.h"

#include "codec_kernels.h"

namespace vash {

const char* format_symbol(int format) {
  switch (format) {
    case FORMAT_FLOAT: return "_float_";
    case FORMAT_16BIT: return "_16bit_";
    case FORMAT_8BIT: return "_8bit_";
    case FORMAT_MP3: return "_mp3_";
    case FORMAT_AAC: return "_aac_";
    default: return "_unknown_";
  }
}

float bitrate_kbps(int channels, int samplerate, int format) {
  // Unsigned, so a huge product wraps instead of being undefined: 32 channels of 32 bits reach
  // 2^32 at a samplerate of 4194304 and give 0. Ordinary case: 2 x 44100 x 16 = 1411200, reported
  // as 1411.2.
  uint32_t bits = static_cast<uint32_t>(channels) * static_cast<uint32_t>(samplerate) *
                  static_cast<uint32_t>(bits_per_sample(format));
  return static_cast<float>(bits / 1000.0);
}

namespace codec {
namespace {

// The scalar entries pass the full ranges, channels 0 to nch and frames 0 to n, to the rect
// kernels.
void scalar_encode_float(const float* const* in, int nch, int n, uint8_t* dst) {
  encode_float_rect(in, nch, 0, nch, 0, n, dst);
}
void scalar_encode_16bit(const float* const* in, int nch, int n, uint8_t* dst) {
  encode_16bit_rect(in, nch, 0, nch, 0, n, dst);
}
void scalar_encode_8bit(const float* const* in, int nch, int n, uint8_t* dst) {
  encode_8bit_rect(in, nch, 0, nch, 0, n, dst);
}
// The byte order is a template argument, so it is settled by the choice of table entry and not
// tested for each sample.
template <bool kSwap>
void scalar_decode_float(const uint8_t* src, int nch, int n, float* const* out) {
  decode_float_rect<kSwap>(src, nch, 0, nch, 0, n, out);
}
template <bool kSwap>
void scalar_decode_16bit(const uint8_t* src, int nch, int n, float* const* out) {
  decode_16bit_rect<kSwap>(src, nch, 0, nch, 0, n, out);
}
void scalar_decode_8bit(const uint8_t* src, int nch, int n, float* const* out) {
  decode_8bit_rect(src, nch, 0, nch, 0, n, out);
}

// Filled by position: native decoders come before swapped ones. Neighbours share a signature, so
// two entries exchanged by mistake would still compile.
const Kernels kScalar = {"scalar",
                         scalar_encode_float,
                         scalar_encode_16bit,
                         scalar_encode_8bit,
                         scalar_decode_float<false>,
                         scalar_decode_float<true>,
                         scalar_decode_16bit<false>,
                         scalar_decode_16bit<true>,
                         scalar_decode_8bit};

const Kernels& pick() {
  if (const Kernels* k = avx2_kernels()) return *k;
  if (const Kernels* k = sse2_kernels()) return *k;
  return kScalar;
}

}  // namespace

const Kernels& scalar_kernels() { return kScalar; }

const Kernels& chosen_kernels() {
  // The static's initialiser runs once, even if several threads arrive together; later calls pay
  // only its guard.
  static const Kernels& chosen = pick();
  return chosen;
}

namespace {
// Chosen when the plug-in is loaded, so that no perform routine is the first caller. The
// decoder reads it without the guard of chosen_kernels() (which would cost a small block more
// than its loop); a call before the load is done, from another file's static initialiser,
// finds it null and takes the scalar path, which gives the same values.
const Kernels* const chosen_at_load = &chosen_kernels();
}  // namespace

inline const Kernels& loaded_kernels() { return chosen_at_load ? *chosen_at_load : kScalar; }

}  // namespace codec

// dst must have room for the whole result, as no size is passed: 2 channels of 64 frames in 16 bit
// write 2 x 64 x 2 = 256 bytes.
size_t encode_block(int format, const float* const* in, int nch, int n, uint8_t* dst) {
  if (nch <= 0 || n <= 0) return 0;
  const codec::Kernels& k = codec::chosen_kernels();
  switch (format) {
    case FORMAT_FLOAT: k.encode_float(in, nch, n, dst); break;
    case FORMAT_16BIT: k.encode_16bit(in, nch, n, dst); break;
    case FORMAT_8BIT: k.encode_8bit(in, nch, n, dst); break;
    default: return 0;
  }
  return static_cast<size_t>(n) * nch * bytes_per_sample(format);
}

bool decode_block(int format, bool swap, const uint8_t* payload, int nch, int first, int n,
                  float* const* out) {
  // Tested before the empty block, so an unsupported format gives false even with no frames. It
  // also leaves 8 bit as the only format that can reach the default case below.
  if (format != FORMAT_FLOAT && format != FORMAT_16BIT && format != FORMAT_8BIT) return false;
  if (nch <= 0 || n <= 0) return true;
  const codec::Kernels& k = codec::loaded_kernels();
  // Skips the frames before first: with first = 64, 2 channels and 16 bit, 256 bytes. The
  // payload's length is not known here, so the caller must make sure it holds first + n frames.
  const uint8_t* src = payload + static_cast<size_t>(first) * nch * bytes_per_sample(format);
  switch (format) {
    case FORMAT_FLOAT: (swap ? k.decode_float_swapped : k.decode_float)(src, nch, n, out); break;
    case FORMAT_16BIT: (swap ? k.decode_16bit_swapped : k.decode_16bit)(src, nch, n, out); break;
    // One-byte samples have no byte order, so swap is ignored.
    default: k.decode_8bit(src, nch, n, out); break;
  }
  return true;
}

}  // namespace vash
