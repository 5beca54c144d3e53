/*
 * Builds the numbered signal inside a Pd patch and later sorts a recording of it block by block.
 * The sending half makes one ramp and offsets it per channel. The classing half takes a block
 * number from channel 0, checks every channel's samples against it, and compares successive clean
 * numbers for order.
 */
#include "numbered.h"

#include <cmath>
#include <cstdio>

namespace nf {

void add_numbered_signal(vt::Patch& p, int tx, int channels) {
  // A frame counter from 0, wrapped at 2^20: every step is exact in single precision.
  const int one = p.obj("sig~ 1");
  const int count = p.obj("rpole~ 1");
  // rpole~ outputs 1 on its first frame, so subtracting 1 starts the count at 0.
  const int from0 = p.obj("-~ 1");
  const int scale = p.obj("/~ " + std::to_string(kWrap));
  const int wrap = p.obj("wrap~");
  const int unscale = p.obj("*~ " + std::to_string(kWrap));
  p.connect(one, 0, count, 0);
  p.connect(count, 0, from0, 0);
  p.connect(from0, 0, scale, 0);
  p.connect(scale, 0, wrap, 0);
  p.connect(wrap, 0, unscale, 0);
  for (int c = 0; c < channels; c++) {
    const int mark = p.obj("+~ " + std::to_string(c * kWrap));
    p.connect(unscale, 0, mark, 0);
    p.connect(mark, 0, tx, c);
  }
}

namespace {

enum class Kind { kClean, kSilent, kWrong };

// The block at frame `at` of every channel: its class and, when clean, its block number.
Kind class_of(const std::vector<std::vector<float>>& cap, size_t at, long* number, std::string* why) {
  bool zero = true;
  for (auto& ch : cap)
    for (size_t i = 0; i < kBlock && zero; i++) zero = ch[at + i] == 0.0f;
  // Block 0 is not mistaken for silence: its frames 1 to 63 are nonzero.
  if (zero) return Kind::kSilent;
  const float v0 = cap[0][at];
  char b[160];
  // The range test comes first: it rejects NaN and keeps the casts to long defined.
  if (!(v0 >= 0 && v0 < kWrap) || v0 != std::floor(v0) || static_cast<long>(v0) % kBlock != 0) {
    std::snprintf(b, sizeof b, "channel 0 starts with %.9g, not a block start", v0);
    *why = b;
    return Kind::kWrong;
  }
  const long start = static_cast<long>(v0);
  for (size_t c = 0; c < cap.size(); c++)
    for (long i = 0; i < kBlock; i++) {
      const float want = numbered(static_cast<int>(c), start + i);
      const float got = cap[c][at + i];
      if (got != want) {
        std::snprintf(b, sizeof b, "block %ld: channel %zu frame %ld is %.9g, not %.9g", start / kBlock, c,
                      i, got, want);
        *why = b;
        return Kind::kWrong;
      }
    }
  *number = start / kBlock;
  return Kind::kClean;
}

}  // namespace

Tally classify(const std::vector<std::vector<float>>& capture) {
  Tally t;
  if (capture.empty()) return t;
  const size_t frames = capture[0].size();
  bool have_prev = false;
  long prev = 0;
  // A trailing partial block is not counted.
  for (size_t at = 0; at + kBlock <= frames; at += kBlock) {
    long number = 0;
    std::string why;
    switch (class_of(capture, at, &number, &why)) {
      case Kind::kSilent:
        t.silent++;
        break;
      case Kind::kWrong:
        t.wrong++;
        if (t.wrong_examples.size() < 5)
          t.wrong_examples.push_back("played block " + std::to_string(at / kBlock) + ": " + why);
        break;
      case Kind::kClean: {
        t.clean++;
        // Forward distance modulo 16384: 16383 to 0 gives 1, while 12 to 8 gives 16380, past half,
        // so it counts as backward.
        const long step = ((number - prev) % kBlockNumbers + kBlockNumbers) % kBlockNumbers;
        if (have_prev && (step == 0 || step > kBlockNumbers / 2)) t.out_of_order++;
        // Updated even after an older block, so 12, 8, 13 counts one disorder, not two.
        prev = number;
        have_prev = true;
        break;
      }
    }
  }
  return t;
}

}  // namespace nf
