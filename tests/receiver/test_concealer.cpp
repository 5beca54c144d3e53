// The fill of a lost packet without the ring: blocks of a known signal played, a packet lost,
// the fill compared with what was sent.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "concealer.h"

using vash::Concealer;

namespace {

constexpr int kFpp = 128;
constexpr double kRate = 48000;

using Signal = std::function<float(long)>;

Signal sine(double hz, double amp) {
  return [=](long i) { return static_cast<float>(amp * std::sin(2 * M_PI * hz * i / kRate)); };
}
// Louder by half every packet: a fill that ran on the swell would be louder than the past.
Signal swell(double hz) {
  return [=](long i) {
    return static_cast<float>(1e-3 * std::exp(std::log(1.5) * i / kFpp) * std::sin(2 * M_PI * hz * i / kRate));
  };
}
// A voice-like buzz: every 300 frames a pulse rings two resonances down, so that a gap that
// falls on a pulse is not foretold by the audio just before it.
Signal buzz() {
  return [](long i) {
    const double t = static_cast<double>(i % 300) / kRate;
    return static_cast<float>(0.5 * std::exp(-900 * t) * std::sin(2 * M_PI * 700 * t) +
                              0.3 * std::exp(-1500 * t) * std::sin(2 * M_PI * 2300 * t));
  };
}
Signal chord() {
  return [](long i) {
    double v = 0;
    for (double hz : {261.63, 329.63, 392.0}) v += 0.25 * std::sin(2 * M_PI * hz * i / kRate);
    return static_cast<float>(v);
  };
}

// One channel through a concealer, n frames a block; out holds every frame that came out.
struct Channel {
  Concealer c{1, kFpp};
  Signal s;
  int n;
  long t = 0;
  std::vector<float> out;
  Channel(Signal s, int n) : s(std::move(s)), n(n) {}

  void play(int packets) {
    std::vector<float> b(n);
    float* o[1] = {b.data()};
    for (int k = 0; k < packets * kFpp / n; k++) {
      for (int i = 0; i < n; i++) b[i] = s(t + i);
      c.played(o, 1, (k * n) % kFpp, n);
      out.insert(out.end(), b.begin(), b.end());
      t += n;
    }
  }
  // next_known: the packet after the lost ones is handed over, as the ring does when it has it
  // (gap packets on from the first of them; 0: right after them).
  void lose(int packets, bool next_known = false, int gap = 0) {
    std::vector<float> b(n, -7.0f);
    float* o[1] = {b.data()};
    if (gap == 0) gap = packets;
    if (next_known)
      for (int i = 0; i < kFpp; i++) c.next_packet()[0][i] = s(t + gap * kFpp + i);
    for (int k = 0; k < packets * kFpp / n; k++) {
      c.conceal(o, 1, (k * n) % kFpp, n, next_known, gap - k * n / kFpp);
      out.insert(out.end(), b.begin(), b.end());
      t += n;
    }
  }
  // Error of what came out against what was sent over [from, to), in dB of the signal there.
  double error_db(long from, long to) const {
    double es = 0, ee = 0;
    for (long i = from; i < to; i++) {
      es += static_cast<double>(s(i)) * s(i);
      ee += (static_cast<double>(s(i)) - out[i]) * (s(i) - out[i]);
    }
    return 10 * std::log10(ee / es);
  }
  float peak(long from, long to, bool sent) const {
    float p = 0;
    for (long i = from; i < to; i++) p = std::max(p, std::fabs(sent ? s(i) : out[i]));
    return p;
  }
  // The largest step from one frame to the next over [from, to).
  float step(long from, long to, bool sent) const {
    float m = 0;
    for (long i = from; i + 1 < to; i++)
      m = std::max(m, std::fabs(sent ? s(i + 1) - s(i) : out[i + 1] - out[i]));
    return m;
  }
};

struct FillCase {
  const char* name;
  Signal s;
  int block;
  double max_error_db;  // of the filled packet against the one that was lost
  bool next_known = false;  // the packet after the gap is here: the fill is bridged to it
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class Fill : public ::testing::TestWithParam<FillCase> {};

// A lost packet is filled close to what was sent, no louder than the audio before, and runs
// into the packet after it without a jump, whatever the block size.
TEST_P(Fill, ALostPacketIsFilledCloseToTheSignal) {
  const FillCase& c = GetParam();
  Channel r(c.s, c.block);
  r.play(20);
  const long gap = r.t;
  r.lose(1, c.next_known);
  r.play(2);
  EXPECT_LT(r.error_db(gap, gap + kFpp), c.max_error_db);
  // The fill no louder than the audio before it (a bridge: than that or the packet after);
  // the cross-fade no louder than that or the packet it fades into.
  const float before = r.peak(gap - Concealer::kLevelFrames, gap, true);
  const float after = r.peak(gap + kFpp, gap + 2 * kFpp, true);
  EXPECT_LE(r.peak(gap, gap + kFpp, false), c.next_known ? std::max(before, after) : before);
  EXPECT_LE(r.peak(gap + kFpp, gap + kFpp + Concealer::kCrossfade, false), std::max(before, after));
  // Into the fill and out of it, no step larger than the signal's own (with a little room).
  const float own = r.step(gap - kFpp, gap + 2 * kFpp, true);
  EXPECT_LE(r.step(gap - 2, gap + 2 * kFpp, false), 1.5f * own);
  // From the end of the cross-fade on (a bridge has none), the packet plays as it came.
  const long as_sent = gap + kFpp + (c.next_known ? 0 : Concealer::kCrossfade);
  for (long i = as_sent; i < r.t; i++) ASSERT_EQ(r.out[i], r.s(i)) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Fill,
    ::testing::Values(FillCase{"sine_blocks_of_64", sine(440, 0.5), 64, -25},
                      FillCase{"sine_blocks_of_16", sine(1000, 0.8), 16, -25},
                      FillCase{"sine_one_block_a_packet", sine(97, 0.3), 128, -25},
                      FillCase{"chord", chord(), 64, -15},
                      FillCase{"swell", swell(440), 64, 0},
                      FillCase{"chord_bridged", chord(), 64, -25, true},
                      FillCase{"swell_bridged", swell(440), 32, -3, true},
                      FillCase{"buzz_bridged", buzz(), 64, -20, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two lost packets in a row, the packet after them at hand for the second (as the ring has it):
// the second is bridged into it, close to what was sent, without a step and no louder than the
// audio around, and the packet after plays as it came.
TEST(Concealer, TheLastOfARunIsBridgedIntoThePacketAfter) {
  for (const auto& s : {sine(440, 0.5), chord()}) {
    Channel r(s, 64);
    r.play(20);
    const long gap = r.t;
    r.lose(1);
    r.lose(1, true);
    r.play(2);
    const long second = gap + kFpp, back = gap + 2 * kFpp;
    EXPECT_LT(r.error_db(second, back), -20);
    const float around = std::max(r.peak(gap - Concealer::kLevelFrames, gap, true), r.peak(back, back + kFpp, true));
    EXPECT_LE(r.peak(gap, back, false), around);
    EXPECT_LE(r.step(back - 8, back + 8, false), 1.5f * r.step(gap - kFpp, back + kFpp, true));
    for (long i = back; i < r.t; i++) ASSERT_EQ(r.out[i], r.s(i)) << i;
  }
}

// Two lost packets with the packet after them at hand from the first (the ring has it when
// only the next is missing too): both are filled at once, close to what was sent, no louder
// than the audio around, into the packet after without a step, which plays as it came.
TEST(Concealer, TwoLostPacketsAreFilledAtOnceIntoThePacketAfter) {
  struct Case {
    const char* name;
    Signal s;
    double max_error_db;
  } cases[] = {{"sine", sine(440, 0.5), -28}, {"chord", chord(), -28}, {"buzz", buzz(), -40}};
  for (const Case& c : cases) {
    Channel r(c.s, 64);
    r.play(20);
    const long gap = r.t, back = gap + 2 * kFpp;
    r.lose(1, true, 2);
    r.lose(1, true);
    r.play(2);
    EXPECT_LT(r.error_db(gap, back), c.max_error_db) << c.name;
    const float around = std::max(r.peak(gap - Concealer::kLevelFrames, gap, true), r.peak(back, back + kFpp, true));
    EXPECT_LE(r.peak(gap, back, false), around) << c.name;
    EXPECT_LE(r.step(gap - 2, back + 8, false), 1.5f * r.step(gap - kFpp, back + kFpp, true)) << c.name;
    for (long i = back; i < r.t; i++) ASSERT_EQ(r.out[i], r.s(i)) << c.name << " " << i;
  }
}

// A packet after the gap that does not go on from the fill (a new note, a phase turned) is
// faded in over the cross-fade, not jumped to.
TEST(Concealer, CrossFadesIntoAPacketThatDoesNotContinueTheFill) {
  constexpr long kGap = 20 * kFpp, kBack = kGap + kFpp;
  // 433.03 Hz is at its peak where the packet after the gap starts: the turned phase would jump
  // by twice the amplitude there.
  const Signal s = [](long i) {
    const float v = static_cast<float>(0.5 * std::sin(2 * M_PI * 433.03 * i / kRate));
    return i < kBack ? v : -v;
  };
  Channel r(s, 64);
  r.play(20);
  r.lose(1);
  r.play(2);
  const float own = r.step(kGap - kFpp, kGap, true);
  EXPECT_GT(std::fabs(r.s(kBack) - r.s(kBack - 1)), 20 * own) << "the sent signal jumps";
  EXPECT_LE(r.step(kBack - 8, kBack + Concealer::kCrossfade + 8, false), 3 * own);
}

// A run of lost packets fades: each packet quieter than the one before, silence from the
// kFadePackets-th on, and what follows plays as it came.
TEST(Concealer, ARunOfLostPacketsFadesToSilence) {
  Channel r(sine(440, 0.5), 64);
  r.play(20);
  const long gap = r.t;
  r.lose(Concealer::kFadePackets + 2);
  float before = r.peak(gap - kFpp, gap, true);
  for (int k = 0; k < Concealer::kFadePackets + 2; k++) {
    const long a = gap + k * kFpp;
    const float p = r.peak(a, a + kFpp, false);
    if (k >= Concealer::kFadePackets) {
      EXPECT_EQ(p, 0.0f) << "packet " << k;
    } else {
      EXPECT_GT(p, 0.0f) << "packet " << k;
      EXPECT_LE(p, before) << "packet " << k;
    }
    before = p;
  }
  EXPECT_EQ(r.c.run(), Concealer::kFadePackets + 2);
  r.play(1);
  EXPECT_EQ(r.c.run(), 0);
  for (long i = r.t - kFpp; i < r.t; i++) ASSERT_EQ(r.out[i], r.s(i));
}

// Silence stays silence, and nothing is made up from too little or from a stream before.
TEST(Concealer, FillsOnlyFromEnoughAudioOfThisStream) {
  struct Case {
    const char* name;
    Signal s;
    int packets_before;
    std::function<void(Concealer&)> then;
  } cases[] = {
      {"silence", [](long) { return 0.0f; }, 20, [](Concealer&) {}},
      {"too little played", sine(440, 0.5), Concealer::kHistory / kFpp - 1, [](Concealer&) {}},
      {"a new stream", sine(440, 0.5), 20, [](Concealer& c) { c.reset(); }},
      {"a break in the audio", sine(440, 0.5), 20, [](Concealer& c) { c.interrupt(); }},
  };
  for (const Case& c : cases) {
    Channel r(c.s, 64);
    r.play(c.packets_before);
    c.then(r.c);
    const long gap = r.t;
    r.lose(1);
    EXPECT_EQ(r.peak(gap, gap + kFpp, false), 0.0f) << c.name;
    r.play(1);
    for (long i = r.t - kFpp; i < r.t; i++) ASSERT_EQ(r.out[i], r.s(i)) << c.name;
  }
}

// Channels are filled each from its own past; outlets past the stream's channels stay silent.
TEST(Concealer, EachChannelFromItsOwnPast) {
  Concealer c(4, kFpp);
  const Signal s[2] = {sine(440, 0.5), sine(700, 0.2)};
  std::vector<std::vector<float>> b(4, std::vector<float>(64));
  float* o[4] = {b[0].data(), b[1].data(), b[2].data(), b[3].data()};
  long t = 0;
  for (int k = 0; k < 40; k++, t += 64) {
    for (int ch = 0; ch < 2; ch++)
      for (int i = 0; i < 64; i++) b[ch][i] = s[ch](t + i);
    c.played(o, 2, (k * 64) % kFpp, 64);
  }
  for (auto& v : b) std::fill(v.begin(), v.end(), -7.0f);
  c.conceal(o, 4, 0, 64);
  for (int ch = 0; ch < 2; ch++) {
    double es = 0, ee = 0;
    for (int i = 0; i < 64; i++) {
      es += s[ch](t + i) * s[ch](t + i);
      ee += (s[ch](t + i) - b[ch][i]) * (s[ch](t + i) - b[ch][i]);
    }
    EXPECT_LT(10 * std::log10(ee / es), -25) << "channel " << ch;
  }
  for (int ch = 2; ch < 4; ch++)
    for (float v : b[ch]) ASSERT_EQ(v, 0.0f);
}

}  // namespace
