// A numbered test signal and the classing of what a receiver played.
//
// Channel c, frame n (frames counted from 0 at the sender's first DSP block) carries the
// integer c * 2^20 + (n mod 2^20). Every value is exactly representable in a float and the
// float format carries it bit for bit, so each 64-frame block a receiver plays tells which
// block of the sender it is, in which channel, or that it is none.
#pragma once

#include <string>
#include <vector>

#include "pd_harness.h"

namespace nf {

constexpr int kBlock = 64;
constexpr long kWrap = 1L << 20;                // frames before the numbering starts over
constexpr long kBlockNumbers = kWrap / kBlock;  // block numbers, modulo this

inline float numbered(int channel, long frame) {
  return static_cast<float>(channel * kWrap + frame % kWrap);
}

// Adds the signal's generator to `p` and feeds inlets 0..channels-1 of object `tx` with it.
// rpole~ counts exactly up to 2^24 frames: a run must not last longer than that (349 s at
// 48 kHz).
void add_numbered_signal(vt::Patch& p, int tx, int channels);

struct Tally {
  long clean = 0;   // exactly a block that was sent, every channel in its place
  long silent = 0;  // zeros on every channel
  long wrong = 0;   // anything else
  // Clean blocks whose number is not past the previous clean block's: played twice, or an
  // older block after a newer one.
  long out_of_order = 0;
  std::vector<std::string> wrong_examples;  // the first few wrong blocks, described

  long blocks() const { return clean + silent + wrong; }
  double percent(long n) const { return blocks() ? 100.0 * n / blocks() : 0; }
};

// Classes each whole 64-frame block of a capture (one vector per channel, all of one length,
// block boundaries at multiples of 64 as a capture that starts at a DSP block has them).
Tally classify(const std::vector<std::vector<float>>& capture);

}  // namespace nf
