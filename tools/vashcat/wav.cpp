/*
 * Reads sound files as float frames and writes received blocks back in their wire encoding, both
 * through libsndfile. WavWriter::create() fixes the sample format, write() converts each block to
 * raw bytes in that format, and close() reports whether the file was finished properly. The open
 * functions return null and fill in the reason on failure.
 */
#include "wav.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "stream_format.h"

namespace vashcat {

std::unique_ptr<WavReader> WavReader::open(const std::string& path, std::string* why) {
  std::unique_ptr<WavReader> r(new WavReader);
  // libsndfile words a missing or unreadable file as its own "System error": the system's
  // reason is told plainly, and libsndfile's only for a file it cannot make sense of.
  if (access(path.c_str(), R_OK) != 0) {
    *why = "cannot read '" + path + "': " + std::strerror(errno);
    return nullptr;
  }
  r->f_ = sf_open(path.c_str(), SFM_READ, &r->info_);
  if (!r->f_) {
    *why = "cannot read '" + path + "' as a sound file: " + sf_strerror(nullptr);
    return nullptr;
  }
  if (r->info_.channels < 1) {
    *why = "'" + path + "' has no channels";
    return nullptr;
  }
  return r;
}

WavReader::~WavReader() {
  if (f_) sf_close(f_);
}

// The count is in frames, so the buffer must hold n times channels() floats.
int64_t WavReader::read(float* interleaved, int64_t n) { return sf_readf_float(f_, interleaved, n); }

int16_t wire_sample_16bit(float decoded) {
  double v = std::nearbyint(static_cast<double>(decoded) / 3.05185e-05);
  // NaN fails to equal itself and becomes 0. It has to be caught before the cast, as does an
  // out-of-range value: 2.0 scales to about 65534 and is held at 32767.
  if (!(v == v)) return 0;
  return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

uint8_t wire_sample_8bit(float decoded) {
  // Zero maps to 128, the midpoint, which also stands in for NaN. An input of 1.0 gives 256 and is
  // held at 255.
  double v = std::nearbyint((static_cast<double>(decoded) + 1.0) * 128.0);
  if (!(v == v)) return 128;
  return static_cast<uint8_t>(v > 255 ? 255 : v < 0 ? 0 : v);
}

int wav_subtype(int wire_format) {
  switch (wire_format) {
    case vash::FORMAT_16BIT:
      return SF_FORMAT_PCM_16;
    case vash::FORMAT_8BIT:
      return SF_FORMAT_PCM_U8;
    default:
      return SF_FORMAT_FLOAT;
  }
}

std::unique_ptr<WavWriter> WavWriter::create(const std::string& path, int channels, int rate,
                                             int wire_format, std::string* why) {
  std::unique_ptr<WavWriter> w(new WavWriter);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | wav_subtype(wire_format);
  w->f_ = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!w->f_) {
    *why = "cannot write '" + path + "': " + sf_strerror(nullptr);
    return nullptr;
  }
  sf_command(w->f_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  w->channels_ = channels;
  // This must agree with wav_subtype(), which also falls back to float: write() sends raw bytes
  // that libsndfile does not convert, so a mismatch would garble the file.
  w->format_ = wire_format == vash::FORMAT_16BIT || wire_format == vash::FORMAT_8BIT
                   ? wire_format
                   : vash::FORMAT_FLOAT;
  return w;
}

WavWriter::~WavWriter() {
  std::string ignored;
  // A failure at this point is lost, so a caller that wants to know must call close() first; the
  // second call then does nothing.
  close(&ignored);
}

bool WavWriter::write(const float* const* chans, int n, std::string* why) {
  // The data chunk of a WAV file holds little-endian samples interleaved frame by frame:
  // the payload layout of the stream.
  const int bps = vash::bytes_per_sample(format_);
  // For 128 frames of 2 channels at 2 bytes this is 512 bytes.
  const size_t bytes = static_cast<size_t>(n) * channels_ * bps;
  buf_.resize(bytes);
  uint8_t* p = buf_.data();
  for (int f = 0; f < n; f++)
    for (int c = 0; c < channels_; c++, p += bps) {
      const float x = chans[c][f];
      if (format_ == vash::FORMAT_16BIT) {
        int16_t v = wire_sample_16bit(x);
        std::memcpy(p, &v, 2);
      } else if (format_ == vash::FORMAT_8BIT) {
        *p = wire_sample_8bit(x);
      } else {
        std::memcpy(p, &x, 4);
      }
    }
  if (sf_write_raw(f_, buf_.data(), static_cast<sf_count_t>(bytes)) != static_cast<sf_count_t>(bytes)) {
    *why = std::string("writing the recording failed: ") + sf_strerror(f_);
    return false;
  }
  // Frames are counted after a complete write, so a failed block adds nothing.
  frames_ += n;
  return true;
}

bool WavWriter::close(std::string* why) {
  if (!f_) return true;
  int r = sf_close(f_);
  // The handle is gone whatever sf_close() returned, so it is cleared before the check to prevent
  // a second close, and the message is looked up by error number.
  f_ = nullptr;
  if (r != 0) {
    *why = std::string("closing the recording failed: ") + sf_error_number(r);
    return false;
  }
  return true;
}

}  // namespace vashcat
