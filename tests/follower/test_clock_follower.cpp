// The clock follower without Pd: a sender whose clock runs off ours, a jittery path, the real
// ring, and the follower playing it, all in simulated time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <stdexcept>

#include "drift_sim.h"

using fsim::Outcome;
using fsim::Link;
using vash::ClockFollower;
using vash::FollowerConfig;

// ---- every allocation of the program is counted while `counting` is set ----
#include "counting_malloc.h"

namespace {

constexpr int kFpp = 128;

double truth(const Link& s) { return 1 + s.ppm * 1e-6; }

struct Windows {
  double worst_sinad = 1e9;
  double mean_freq_error = 0;  // fitted frequency / expected - 1
  double min_amplitude = 1e9, max_amplitude = 0;
  int count = 0;
  std::vector<double> sinad;  // of every window, lowest first
};

// Sine fits over one-second windows of `y` from `from` seconds on; `hz` is what the output
// should carry.
Windows sine_windows(const std::vector<float>& y, double from, double hz, double rate = 48000) {
  Windows w;
  const int len = static_cast<int>(rate);
  for (size_t at = static_cast<size_t>(from * rate); at + len <= y.size(); at += len) {
    const auto f = fsim::fit_sine(y.data() + at, len, hz / rate);
    w.worst_sinad = std::min(w.worst_sinad, f.sinad_db);
    w.sinad.push_back(f.sinad_db);
    w.mean_freq_error += f.cycles_per_sample * rate / hz - 1;
    w.min_amplitude = std::min(w.min_amplitude, f.amplitude);
    w.max_amplitude = std::max(w.max_amplitude, f.amplitude);
    w.count++;
  }
  if (w.count) w.mean_freq_error /= w.count;
  std::sort(w.sinad.begin(), w.sinad.end());
  return w;
}

// ---- five minutes on two clocks ----

struct DriftCase {
  const char* name;
  double ppm;
  double jitter_ms;
  int slots, threshold;
  int dsp_burst;
  unsigned seed;
  int send_burst = 0;  // the sender's period in frames (0: none)
};

void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

Link link_of(const DriftCase& c) {
  Link s;
  s.ppm = c.ppm;
  s.jitter_ms = c.jitter_ms;
  s.slots = c.slots;
  s.threshold = c.threshold;
  s.dsp_burst = c.dsp_burst;
  s.send_burst = c.send_burst;
  s.seed = c.seed;
  return s;
}

class Drift : public ::testing::TestWithParam<DriftCase> {
 protected:
  Link link() const { return link_of(GetParam()); }
};

TEST_P(Drift, FiveMinutesWithoutUnderOrOverflowTheQueueAtItsThresholdTheRatioKnown) {
  Link s = link();
  s.seconds = 300;
  const Outcome o = fsim::run(s);
  std::printf("[ figures  ] %s: queue %d..%d (threshold %d), ratio error %.2f ppm after %g s, "
              "%.2f ppm after %g s\n",
              GetParam().name, o.queue_min, o.queue_max, s.threshold, o.ratio_error_max * 1e6,
              s.settle_seconds, o.ratio_error_late * 1e6, s.late_seconds);
  EXPECT_EQ(o.underflows_settled, 0);
  EXPECT_EQ(o.overflows_settled, 0);
  // A burst of DSP blocks takes its packets at once: the queue swings by that much more.
  const int burst_slack = (s.dsp_burst - s.block) / kFpp;
  EXPECT_GE(o.queue_min, s.threshold - 1 - burst_slack);
  EXPECT_LE(o.queue_max, s.threshold + 1 + burst_slack);
  EXPECT_LT(o.ratio_error_max, 6e-6);
  EXPECT_LT(o.ratio_error_late, 1.5e-6);
}

TEST_P(Drift, ThePlainRingOnTheSameLinkRunsOutOrOver) {
  // The same link without the follower: what it saves us from. Long enough for the drift to
  // fill the room a ring holds above its threshold (twice its slots) or to empty it.
  Link s = link();
  s.seconds = 600;
  s.plain = true;
  const Outcome o = fsim::run(s);
  EXPECT_GT(o.underflows_settled + o.overflows_settled, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Follower, Drift,
    ::testing::Values(DriftCase{"fast_sender", 208, 2, 8, 4, 64, 1},
                      DriftCase{"slow_sender", -208, 2, 8, 4, 64, 2},
                      DriftCase{"fast_sender_four_slots", 208, 2, 4, 2, 64, 3},
                      DriftCase{"slow_sender_four_slots", -208, 2, 4, 2, 64, 4},
                      DriftCase{"fast_sender_card_periods", 208, 2, 16, 6, 256, 5},
                      DriftCase{"slow_sender_card_periods", -208, 2, 16, 6, 256, 6}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- audio quality ----

struct QualityCase {
  const char* name;
  double jitter_ms;
  FollowerConfig::Converter converter;
  double from;     // seconds not judged while the clock estimate settles
  double seconds;
  double frequency_tolerance;  // of the output's frequency against 1000 Hz x the true ratio
};

void PrintTo(const QualityCase& c, std::ostream* os) { *os << c.name; }

class Quality : public ::testing::TestWithParam<QualityCase> {};

TEST_P(Quality, OneKilohertzAtMinusSixDBFSKeepsNinetyDBSinadAtTheSendersFrequencyScaled) {
  const QualityCase& c = GetParam();
  Link s;
  s.ppm = 208;
  s.jitter_ms = c.jitter_ms;
  s.converter = c.converter;
  s.channels = 1;
  s.seconds = c.seconds;
  s.record = true;
  const Outcome o = fsim::run(s);
  ASSERT_EQ(o.underflows_total, 0);
  // The sender's 1 kHz is 1 kHz of its own clock: here it is that times the ratio.
  const double hz = s.sine_hz * truth(s);
  const Windows w = sine_windows(o.out[0], c.from, hz);
  // The ratio the converter played at over the same stretch (the estimate and the level
  // correction): the output's frequency is the sender's times that.
  const size_t first = static_cast<size_t>(c.from * 48000 / s.block);
  double applied = 0;
  for (size_t i = first; i < o.applied.size(); i++) applied += o.applied[i];
  applied /= static_cast<double>(o.applied.size() - first);
  const double played_error = (1 + w.mean_freq_error) * truth(s) / applied - 1;
  std::printf("[ figures  ] %s: SINAD >= %.1f dB over %d one-second windows, frequency %+.3f ppm "
              "off 1000 Hz x the true ratio, %+.3f ppm off 1000 Hz x the applied one, "
              "amplitude %.6f..%.6f\n",
              c.name, w.worst_sinad, w.count, w.mean_freq_error * 1e6, played_error * 1e6,
              w.min_amplitude, w.max_amplitude);
  ASSERT_GT(w.count, 0);
  EXPECT_GE(w.worst_sinad, 90.0);
  EXPECT_NEAR(played_error, 0, 0.2e-6);
  // The level correction may still be working off what the young estimate left behind: a
  // few ppm, against the 208 of the two clocks.
  EXPECT_NEAR(w.mean_freq_error, 0, c.frequency_tolerance);
  EXPECT_NEAR(w.min_amplitude, s.amplitude, s.amplitude * 1e-3);  // 0.01 dB
  EXPECT_NEAR(w.max_amplitude, s.amplitude, s.amplitude * 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Follower, Quality,
    ::testing::Values(QualityCase{"clean_path", 0, FollowerConfig::kMedium, 2, 30, 0.5e-6},
                      QualityCase{"clean_path_fastest", 0, FollowerConfig::kFastest, 2, 30, 0.5e-6},
                      QualityCase{"jittery_path", 2, FollowerConfig::kMedium, 30, 90, 10e-6}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- any DSP block size, any channel ----

class BlockSize : public ::testing::TestWithParam<int> {};

TEST_P(BlockSize, PlaysBlocksOfAnySizeWithoutLossOfQuality) {
  Link s;
  s.ppm = 208;
  s.block = GetParam();
  s.dsp_burst = std::max(s.block, 64);
  s.slots = 16;
  s.threshold = std::max(2, (s.block + kFpp - 1) / kFpp + 2);
  s.channels = 1;
  s.seconds = 20;
  s.settle_seconds = 2;
  s.record = true;
  const Outcome o = fsim::run(s);
  EXPECT_EQ(o.underflows_settled, 0);
  EXPECT_EQ(o.overflows_settled, 0);
  ASSERT_EQ(o.out[0].size(), static_cast<size_t>(20 * 48000 / s.block) * s.block);
  const Windows w = sine_windows(o.out[0], 5, s.sine_hz * truth(s));
  EXPECT_GE(w.worst_sinad, 90.0);
}

INSTANTIATE_TEST_SUITE_P(Follower, BlockSize, ::testing::Values(1, 32, 64, 128, 256, 300, 1024));

TEST(Channels, EachOutletCarriesItsOwnChannel) {
  Link s;
  s.ppm = -208;
  s.channels = 3;
  s.seconds = 10;
  s.record = true;
  const Outcome o = fsim::run(s);
  const double hz = s.sine_hz * truth(s);
  const size_t at = 8 * 48000;
  const auto f0 = fsim::fit_sine(o.out[0].data() + at, 48000, hz / 48000);
  for (int c = 1; c < s.channels; c++) {
    // The sender shifts channel c by c radians.
    const auto f = fsim::fit_sine(o.out[c].data() + at, 48000, hz / 48000);
    EXPECT_GE(f.sinad_db, 90.0) << c;
    EXPECT_NEAR(std::remainder(f.phase - f0.phase - c, 2 * M_PI), 0, 1e-4) << c;
  }
}

// ---- start-up, dropouts, stalls ----

// A ring and a follower fed by hand: packets of a constant value.
struct Rig {
  vash::JitterRing ring;
  fsim::RingSource source{ring};
  ClockFollower follower;
  rxt::Wire wire;
  double now = 0;
  std::vector<float> out = std::vector<float>(64);
  float* outp[1] = {out.data()};

  static vash::RingConfig ring_config() {
    vash::RingConfig c;
    c.slots = 8;
    c.default_threshold = 3;
    return c;
  }
  Rig() : ring(ring_config()), follower(FollowerConfig{}) {
    follower.set_threshold(ring.threshold());
  }
  void packet(float value) {
    wire.push_packet(vash::FORMAT_FLOAT, 1, kFpp, [&](int, int) { return rxt::float_bits(value); });
    while (!wire.queue.empty())
      if (ring.intake(wire).kind == vash::IntakeResult::kPacket) follower.arrival(now);
  }
  ClockFollower::PlayResult play() {
    const auto r = follower.play(64, outp, now, source.queued_frames(), source);
    now += 64 / 48000.0;
    return r;
  }
};

TEST(Startup, SilentAndUntouchedUntilTheRingHoldsItsThresholdThenTheStream) {
  Rig r;
  r.packet(0.25f);
  r.packet(0.25f);
  for (int i = 0; i < 5; i++) {
    std::fill(r.out.begin(), r.out.end(), 9.0f);
    EXPECT_EQ(r.play(), ClockFollower::kWaiting);
    for (float v : r.out) ASSERT_EQ(v, 0.0f);
  }
  EXPECT_EQ(r.source.pulls, 0);
  EXPECT_EQ(r.ring.queue_size(), 2);
  EXPECT_EQ(r.ring.underflows(), 0);
  EXPECT_FALSE(r.follower.running());

  r.packet(0.25f);
  EXPECT_EQ(r.play(), ClockFollower::kPlayed);
  EXPECT_TRUE(r.follower.running());
  // Feed it at its pace for a while: the value comes through whole.
  for (int i = 0; i < 200; i++) {
    if (i % 2 == 0) r.packet(0.25f);
    ASSERT_NE(r.play(), ClockFollower::kUnderflow) << i;
  }
  for (float v : r.out) EXPECT_NEAR(v, 0.25f, 1e-4f);
}

TEST(Startup, RunDryItWaitsForTheThresholdAgain) {
  Rig r;
  for (int i = 0; i < 3; i++) r.packet(0.5f);
  ClockFollower::PlayResult last = ClockFollower::kPlayed;
  for (int i = 0; i < 20 && last != ClockFollower::kUnderflow; i++) last = r.play();
  EXPECT_EQ(last, ClockFollower::kUnderflow);
  EXPECT_FALSE(r.follower.running());
  const int underflows = r.ring.underflows();
  EXPECT_GE(underflows, 1);
  // Waiting again: silence, and the ring is not asked (nor are more underflows counted)
  // until it holds the threshold.
  r.packet(0.5f);
  const int pulls = r.source.pulls;
  for (int i = 0; i < 5; i++) EXPECT_EQ(r.play(), ClockFollower::kWaiting);
  EXPECT_EQ(r.source.pulls, pulls);
  EXPECT_EQ(r.ring.underflows(), underflows);
  r.packet(0.5f);
  r.packet(0.5f);
  EXPECT_EQ(r.play(), ClockFollower::kPlayed);
}

TEST(Dropout, AfterALostStretchItRefillsToTheThresholdAndStaysThere) {
  Link s;
  s.ppm = 208;
  s.jitter_ms = 2;
  s.seconds = 150;
  s.gap_at = 60;
  s.gap_seconds = 0.3;
  s.settle_seconds = 61;  // judged from just after the gap
  s.late_seconds = 61;
  const Outcome o = fsim::run(s);
  EXPECT_GE(o.follower_underflows, 1);  // it did run dry
  EXPECT_EQ(o.underflows_settled, 0);
  EXPECT_EQ(o.overflows_settled, 0);
  EXPECT_GE(o.queue_min, s.threshold - 1);
  EXPECT_LE(o.queue_max, s.threshold + 1);
  // The counters told it which packets never came: the estimate is not disturbed.
  EXPECT_LT(o.ratio_error_late, 1.5e-6);
}

// A receiver whose sound card takes four packets at once, from a sender whose card sends two:
// the follower sees both bursts and holds the level above them from the start, though the
// threshold of three is less than they take.
TEST(Dropout, ARhythmOfBurstsIsHeldFromTheStart) {
  Link s;
  s.slots = 4;
  s.threshold = 3;
  s.dsp_burst = 512;
  s.send_burst = 256;
  s.jitter_ms = 1;
  s.seconds = 90;
  s.settle_seconds = 0;
  const Outcome o = fsim::run(s);
  EXPECT_EQ(o.follower_underflows, 0);
  EXPECT_EQ(o.underflows_settled, 0);
  EXPECT_EQ(o.overflows_settled, 0);
}

// A rhythm that shows in no burst: the path stalls for 7 ms every 4 s and the packets then
// come at once. Each time the ring runs dry for a moment only, soon after the last time, the
// follower holds a packet more above the threshold, until the stalls fit.
TEST(Dropout, ARhythmThatTakesMoreThanTheThresholdRaisesTheLevelUntilItFits) {
  Link s;
  s.slots = 4;
  s.threshold = 3;
  s.jitter_ms = 0.5;
  s.spike_at = 20;
  s.spike_seconds = 0.001;
  s.spike_ms = 7;
  s.spike_count = 15;
  s.spike_every = 4;
  s.seconds = 90;
  s.settle_seconds = 12;
  s.late_seconds = 50;
  const Outcome o = fsim::run(s);
  EXPECT_GE(o.follower_underflows, 1);  // it did run dry at first
  EXPECT_GT(o.margin, 0);
  EXPECT_EQ(o.follower_underflows_late, 0);
  EXPECT_EQ(o.overflows_settled, 0);
}

// Two sound cards' periods of 256 frames, the sender's clock 208 ppm slow: the receiving Pd
// reads the socket once a period, after the first of its four blocks, and finds the pair of
// packets the sender's period made. At `at` the sender loses two periods (its card stalls,
// and its periods go on a stretch later). The ring runs dry once; what comes then is not
// thrown away as a surplus, though it comes as a pair on top of what waits and the sender's
// clock still counts the missing packets as on their way: starting again, the follower plays
// on and does not run dry again.
class LostPeriods : public ::testing::TestWithParam<double> {};

TEST_P(LostPeriods, OnBurstyPeriodsTheRingRunsDryOnceAndPlaysOn) {
  const double at = GetParam();
  vash::RingConfig rc;
  rc.slots = 4;
  rc.default_threshold = 3;
  vash::JitterRing ring(rc);
  ring.widen(rc.held() + 8);  // as a resampling receiver's ring
  ClockFollower f(FollowerConfig{});
  f.set_threshold(ring.threshold());
  f.set_capacity(ring.max_threshold());
  fsim::RingSource source{ring};
  rxt::Wire wire;
  std::vector<float> out(64);
  float* outp[1] = {out.data()};
  const double period = 256 / 48000.0, sender_period = period / (1 - 208e-6);
  long pairs = 0;
  int dry_before = 0, dry_after = 0;
  for (long k = 0; k * period < at + 20; k++) {
    const double t = k * period;
    for (int b = 0; b < 4; b++) {
      const double now = t + b * 2e-5;  // a burst of blocks
      if (f.play(64, outp, now, source.queued_frames(), source) == ClockFollower::kUnderflow)
        (t < at ? dry_before : dry_after)++;
      if (b != 0) continue;
      const long made = static_cast<long>(std::floor((t < at ? t : t - 2 * sender_period) / sender_period));
      for (; pairs < made; pairs++)
        for (int q = 0; q < 2; q++) {
          wire.push_packet(vash::FORMAT_FLOAT, 1, kFpp, [](int, int) { return rxt::float_bits(0.25f); });
          while (!wire.queue.empty())
            if (ring.intake(wire).kind == vash::IntakeResult::kPacket) f.arrival(now + 5e-5);
        }
    }
  }
  EXPECT_EQ(dry_before, 0);
  EXPECT_EQ(dry_after, 1);
  EXPECT_EQ(ring.overflows(), 0);
}

// While the clocks are young (20 s) and once they are locked.
INSTANTIATE_TEST_SUITE_P(Follower, LostPeriods, ::testing::Values(20.0, 40.0));

struct StallCase {
  const char* name;
  double at, seconds;  // the packets made then are held 30 ms longer, then come at once
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class Stall : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stall, AStalledPathDoesNotPullTheEstimate) {
  Link s;
  s.ppm = -208;
  s.jitter_ms = 1;
  s.slots = 32;
  s.threshold = 16;  // enough to ride it out
  s.seconds = 150;
  s.spike_at = GetParam().at;
  s.spike_seconds = GetParam().seconds;
  s.spike_ms = 30;
  s.late_seconds = s.spike_at;
  const Outcome o = fsim::run(s);
  EXPECT_EQ(o.underflows_settled, 0);
  EXPECT_EQ(o.overflows_settled, 0);
  EXPECT_LT(o.ratio_error_late, 2e-6);
}

INSTANTIATE_TEST_SUITE_P(Follower, Stall,
                         ::testing::Values(StallCase{"while_the_line_runs", 10, 0.3},
                                           StallCase{"while_the_loop_runs", 60, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Duplicates, ALevelFarAboveTheTargetIsSetAgainAtOnce) {
  // Each of the packets of 20 ms comes twice (a path that duplicates): the ring holds eight
  // packets more than it should, which no slow correction would work off in time.
  Link s;
  s.ppm = 208;
  s.jitter_ms = 1;
  s.slots = 16;
  s.threshold = 4;
  s.seconds = 90;
  s.dup_at = 60;
  s.dup_seconds = 0.02;
  s.settle_seconds = 63;
  const Outcome o = fsim::run(s);
  EXPECT_EQ(o.overflows_total, 0);
  EXPECT_EQ(o.underflows_settled, 0);
  EXPECT_GE(o.queue_min, s.threshold - 1);
  EXPECT_LE(o.queue_max, s.threshold + 1);
  EXPECT_LT(o.ratio_error_late, 1.5e-6);  // the counters said they were copies
}

struct PauseCase {
  const char* name;
  bool sender;  // the sender pauses and starts again; or else our DSP is off for a while
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class Pause : public ::testing::TestWithParam<PauseCase> {};

TEST_P(Pause, AClockLostForASecondIsTakenUpAgainWhereItWas) {
  Link s;
  s.ppm = -208;
  s.jitter_ms = 2;
  s.seconds = 120;
  if (GetParam().sender) {
    s.gap_at = 60;
    s.gap_seconds = 1;
    s.gap_counted = false;  // no counter says what was missed: its clock has to start again
  } else {
    s.dsp_off_at = 60;
    s.dsp_off_seconds = 1;
  }
  s.settle_seconds = 62;
  s.late_seconds = 61;
  const Outcome o = fsim::run(s);
  EXPECT_EQ(o.underflows_settled, 0);
  EXPECT_EQ(o.overflows_settled, 0);
  EXPECT_GE(o.queue_min, s.threshold - 1);
  EXPECT_LE(o.queue_max, s.threshold + 1);
  // The clock is taken up again with the period it had.
  EXPECT_LT(o.ratio_error_late, 1.5e-6);
}

INSTANTIATE_TEST_SUITE_P(Follower, Pause,
                         ::testing::Values(PauseCase{"sender_starts_again", true},
                                           PauseCase{"dsp_off_and_on", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the rest of the interface ----

TEST(Ratio, OneUntilBothClocksAreSeenForgottenByResetKeptByStop) {
  ClockFollower f(FollowerConfig{});
  EXPECT_EQ(f.ratio(), 1.0);
  double t = 0;
  auto pull = [](float* const* p, int frames) {
    std::fill(p[0], p[0] + frames, 0.0f);
    return true;
  };
  float buf[64];
  float* out[1] = {buf};
  for (int i = 0; i < 48000 * 30 / 64; i++, t += 64 / 48000.0) {
    if (i % 2 == 0) f.arrival(t * 1.0);
    f.play(64, out, t * (1 + 208e-6), 4 * 128, pull);
  }
  // Our blocks came 208 ppm slow against the packets: the sender is 208 ppm fast.
  EXPECT_NEAR(f.ratio(), 1 + 208e-6, 1e-6);
  f.stop();
  EXPECT_FALSE(f.running());
  EXPECT_NEAR(f.ratio(), 1 + 208e-6, 1e-6);
  f.reset();
  EXPECT_EQ(f.ratio(), 1.0);
}

TEST(Config, RefusesWhatItCannotPlay) {
  struct Bad {
    int channels, frames;
    double rate;
  };
  for (const Bad& b : {Bad{0, 128, 48000}, Bad{33, 128, 48000}, Bad{2, 0, 48000},
                       Bad{2, 128, 0}, Bad{2, 128, -44100}, Bad{2, 128, NAN}}) {
    FollowerConfig c;
    c.channels = b.channels;
    c.frames_per_packet = b.frames;
    c.samplerate = b.rate;
    EXPECT_THROW(ClockFollower{c}, std::invalid_argument) << b.channels << " " << b.frames << " " << b.rate;
  }
  FollowerConfig c;
  c.channels = 32;
  EXPECT_NO_THROW(ClockFollower{c});
}

TEST(RealTime, ArrivalAndPlayAllocateNothing) {
#if VASH_COUNT_ALLOCATIONS
  Link s;
  s.ppm = 208;
  s.jitter_ms = 2;
  s.seconds = 40;
  s.block = 64;
  s.gap_at = 20;  // through a dropout and a restart too
  s.gap_seconds = 0.2;
  s.spike_at = 30;
  s.spike_seconds = 0.05;
  s.spike_ms = 10;
  s.enter = [] { counting = true; };
  s.leave = [] { counting = false; };
  allocations = 0;
  const Outcome o = fsim::run(s);
  EXPECT_GE(o.follower_underflows, 1);
  EXPECT_EQ(allocations, 0);
#else
  GTEST_SKIP() << VASH_UNCOUNTED_BECAUSE;
#endif
}

// ---- a steady pitch on the links of real schedulers ----

class Smooth : public ::testing::TestWithParam<DriftCase> {};

TEST_P(Smooth, TheRatioStaysStillEnoughForNinetyDBInEveryWindowAfterThirtySeconds) {
  const DriftCase& c = GetParam();
  Link s = link_of(c);
  s.channels = 1;
  s.seconds = 120;
  s.settle_seconds = 12;
  s.record = true;
  const Outcome o = fsim::run(s);
  const Windows w = sine_windows(o.out[0], 30, s.sine_hz * truth(s));
  ASSERT_GT(w.count, 0);
  std::printf("[ figures  ] %s: SINAD median %.1f dB, min %.1f dB over %d windows; %d underflows, "
              "%d overflows after %g s; queue %d..%d\n",
              c.name, w.sinad[w.sinad.size() / 2], w.worst_sinad, w.count, o.underflows_settled,
              o.overflows_settled, s.settle_seconds, o.queue_min, o.queue_max);
  EXPECT_GE(w.worst_sinad, 90.0);
  EXPECT_EQ(o.underflows_settled, 0);
  EXPECT_EQ(o.overflows_settled, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Follower, Smooth,
    // name, ppm, jitter (ms), slots, threshold, our period, seed, the sender's period
    ::testing::Values(DriftCase{"no_periods_threshold_3", 208, 1, 8, 3, 64, 11},
                      // Four slots, threshold 3: no room above the threshold, where a packet
                      // that comes early overflows the ring unless the level is held lower.
                      DriftCase{"no_room_above_the_threshold", 208, 1.5, 4, 3, 64, 17},
                      DriftCase{"no_room_slow_sender", -208, 1.5, 4, 3, 64, 18},
                      DriftCase{"no_periods_slow_sender", -208, 1, 8, 3, 64, 12},
                      DriftCase{"periods_256_256", 208, 0.5, 8, 4, 256, 13, 256},
                      DriftCase{"periods_256_256_slow_sender", -208, 0.5, 8, 4, 256, 14, 256},
                      DriftCase{"periods_256_1024", 208, 0.5, 24, 12, 1024, 15, 256},
                      DriftCase{"periods_1024_256", -208, 0.5, 24, 12, 256, 16, 1024}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- DSP started again at another rate ----

// Both sides at `rate` for `seconds` (the sender's packets on time, our blocks of 64 on time)
// through the given ring and follower, from `t` on. Underflows the ring counted meanwhile,
// after the first `settle` seconds.
int run_at(vash::JitterRing& ring, ClockFollower& f, double& t, double rate, double seconds,
           double settle) {
  rxt::Wire wire;
  fsim::RingSource source{ring};
  std::vector<float> out(64);
  float* outp[1] = {out.data()};
  const double end = t + seconds;
  double next_packet = t + kFpp / rate;
  int underflows = 0;
  while (t < end) {
    while (next_packet <= t) {
      wire.push_packet(vash::FORMAT_FLOAT, 1, kFpp, [](int, int) { return rxt::float_bits(0.25f); });
      while (!wire.queue.empty())
        if (ring.intake(wire).kind == vash::IntakeResult::kPacket) f.arrival(next_packet);
      next_packet += kFpp / rate;
    }
    const int before = ring.underflows();
    f.play(64, outp, t, source.queued_frames(), source);
    if (t >= end - seconds + settle) underflows += ring.underflows() - before;
    t += 64 / rate;
  }
  return underflows;
}

TEST(Samplerate, ARateChangeRetunesTheFollowerAndItPlaysOnAtTheNewRate) {
  for (const bool retune : {true, false}) {
    vash::RingConfig rc;
    rc.slots = 8;
    rc.default_threshold = 3;
    vash::JitterRing ring(rc);
    ClockFollower f(FollowerConfig{});
    f.set_threshold(ring.threshold());
    double t = 0;
    EXPECT_EQ(run_at(ring, f, t, 48000, 30, 2), 0);
    EXPECT_NEAR(f.ratio(), 1.0, 1e-6);
    // Both Pds restarted their DSP at 44100 (the ring is emptied as by a reset).
    ring.reset(0);
    f.stop();
    if (retune) f.set_samplerate(44100);
    const int underflows = run_at(ring, f, t, 44100, 60, 5);
    if (retune) {
      EXPECT_EQ(f.config().samplerate, 44100);
      EXPECT_EQ(underflows, 0);
      EXPECT_NEAR(f.ratio(), 1.0, 2e-6);
    } else {
      // Not retuned, both clocks are measured against the old nominal rate, 8 % off, and
      // both estimates sit at the bound of what is followed: whether the level correction
      // then keeps the ring where it belongs is left to chance (here it does; built for ARM64
      // it runs dry hundreds of times), and the follower still takes itself to run at 48000.
      EXPECT_EQ(f.config().samplerate, 48000);
      std::printf("[ figures  ] not retuned: %d underflows in 55 s\n", underflows);
    }
  }
  // A rate out of range changes nothing.
  ClockFollower f(FollowerConfig{});
  f.set_samplerate(0);
  f.set_samplerate(NAN);
  EXPECT_EQ(f.config().samplerate, 48000);
}

}  // namespace
