// WAV files through libsndfile: the sender's source and the recorder's output.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vashcat {

// Reads a sound file as Pd's soundfiler does: float samples, integer formats scaled to
// -1..1 (16 bit by 1/32768).
class WavReader {
 public:
  // nullptr with `why` filled in when the file cannot be read.
  static std::unique_ptr<WavReader> open(const std::string& path, std::string* why);
  ~WavReader();

  int channels() const { return info_.channels; }
  int rate() const { return info_.samplerate; }
  int64_t frames() const { return info_.frames; }
  // Up to n frames, interleaved; returns the frames read (0 at the end).
  int64_t read(float* interleaved, int64_t n);

 private:
  WavReader() = default;
  SNDFILE* f_ = nullptr;
  SF_INFO info_{};
};

// Writes the samples of a stream in the stream's own encoding: a float stream as 32-bit
// float, a 16-bit stream as 16-bit PCM, an 8-bit stream as unsigned 8-bit PCM, so that a
// recording holds exactly what came over the wire. The header is brought up to date after
// every write: a recording that is cut short is still a valid file.
class WavWriter {
 public:
  static std::unique_ptr<WavWriter> create(const std::string& path, int channels, int rate,
                                           int wire_format, std::string* why);
  ~WavWriter();

  int channels() const { return channels_; }
  int wire_format() const { return format_; }
  int64_t frames_written() const { return frames_; }
  // n frames of decoded samples, one vector per channel; each is turned back into the
  // file's sample format by the inverse of the receiver's decoding (wire_sample_16bit,
  // wire_sample_8bit), so a sample that came as v is written as v.
  bool write(const float* const* chans, int n, std::string* why);
  bool close(std::string* why);

 private:
  WavWriter() = default;
  SNDFILE* f_ = nullptr;
  int channels_ = 0;
  int format_ = 0;
  int64_t frames_ = 0;
  std::vector<uint8_t> buf_;
};

// The wire value a decoded sample came from: exact for every value the decoder yields,
// nearest (saturating) for any other float.
int16_t wire_sample_16bit(float decoded);
uint8_t wire_sample_8bit(float decoded);

// libsndfile subtype of the file a stream of this format is recorded into.
int wav_subtype(int wire_format);

}  // namespace vashcat
