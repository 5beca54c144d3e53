#include "stream_format.h"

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
  uint32_t bits = static_cast<uint32_t>(channels) * static_cast<uint32_t>(samplerate) *
                  static_cast<uint32_t>(bits_per_sample(format));
  return static_cast<float>(bits / 1000.0);
}

size_t encode_block(int format, const float* const* in, int nch, int n, uint8_t* dst) {
  uint8_t* p = dst;
  switch (format) {
    case FORMAT_FLOAT:
      for (int i = 0; i < n; i++)
        for (int c = 0; c < nch; c++, p += 4) put_float(in[c][i], p);
      break;
    case FORMAT_16BIT:
      for (int i = 0; i < n; i++)
        for (int c = 0; c < nch; c++, p += 2) {
          int16_t v = encode_16bit(in[c][i]);
          std::memcpy(p, &v, 2);
        }
      break;
    case FORMAT_8BIT:
      for (int i = 0; i < n; i++)
        for (int c = 0; c < nch; c++) *p++ = encode_8bit(in[c][i]);
      break;
    default:
      break;
  }
  return static_cast<size_t>(p - dst);
}

bool decode_block(int format, bool swap, const uint8_t* payload, int nch, int first, int n,
                  float* const* out) {
  switch (format) {
    case FORMAT_FLOAT: {
      const uint8_t* p = payload + static_cast<size_t>(first) * nch * 4;
      for (int i = 0; i < n; i++)
        for (int c = 0; c < nch; c++, p += 4) {
          uint32_t bits;
          std::memcpy(&bits, p, 4);
          if (swap) bits = bswap32(bits);
          std::memcpy(&out[c][i], &bits, 4);
        }
      return true;
    }
    case FORMAT_16BIT: {
      const uint8_t* p = payload + static_cast<size_t>(first) * nch * 2;
      for (int i = 0; i < n; i++)
        for (int c = 0; c < nch; c++, p += 2) {
          uint16_t bits;
          std::memcpy(&bits, p, 2);
          if (swap) bits = bswap16(bits);
          out[c][i] = decode_16bit(static_cast<int16_t>(bits));
        }
      return true;
    }
    case FORMAT_8BIT: {
      const uint8_t* p = payload + static_cast<size_t>(first) * nch;
      for (int i = 0; i < n; i++)
        for (int c = 0; c < nch; c++) out[c][i] = decode_8bit(*p++);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace vash
