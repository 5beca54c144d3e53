// Reader of the 32-bit float WAV files that Pd's soundfiler writes ("write -wave -bytes 4"):
// the tests read their signal captures with it, and so does scripts/demo_compare.cpp, which
// the demo compiles on its own (so this header needs nothing but the standard library).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace vt {

// One vector per channel. Throws std::runtime_error when the file is missing, is not a WAV
// file, is not 32-bit or has no data chunk.
inline std::vector<std::vector<float>> read_wav_float(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  const std::vector<char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(&d[8], "WAVE", 4) != 0)
    throw std::runtime_error("not a WAV file: " + path);
  size_t pos = 12;
  int channels = 0, bits = 0;
  while (pos + 8 <= d.size()) {
    uint32_t len;
    std::memcpy(&len, &d[pos + 4], 4);
    const size_t body = pos + 8;
    if (std::memcmp(&d[pos], "fmt ", 4) == 0) {
      if (len < 16 || body + 16 > d.size()) throw std::runtime_error("short fmt chunk: " + path);
      uint16_t ch, bps;
      std::memcpy(&ch, &d[body + 2], 2);
      std::memcpy(&bps, &d[body + 14], 2);
      channels = ch;
      bits = bps;
    } else if (std::memcmp(&d[pos], "data", 4) == 0) {
      if (bits != 32 || channels <= 0) throw std::runtime_error("WAV is not 32-bit float: " + path);
      const size_t frames = std::min<size_t>(len, d.size() - body) / (4 * static_cast<size_t>(channels));
      std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
      const char* p = &d[body];
      for (size_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++, p += 4) std::memcpy(&out[c][i], p, 4);
      return out;
    }
    pos = body + len + (len & 1);
  }
  throw std::runtime_error("WAV without data: " + path);
}

}  // namespace vt
