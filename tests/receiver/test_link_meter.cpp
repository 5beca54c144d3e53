// The link meter against simulated links: a sender that sends its packets in bursts of its
// audio period, a network that delays them, a receiver whose scheduler plays its blocks in
// bursts of its own period, driving a real jitter ring the way the receiving half does.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "jitter_ring.h"
#include "link_meter.h"
#include "ring_wire.h"

using namespace vash;
using rxt::Datagram;

namespace {

constexpr double kRate = 48000;

struct Link {
  int sender_period = 256;    // frames between the sender's bursts of packets
  int receiver_period = 256;  // frames between the receiver's bursts of blocks
  double sender_clock = 1.0;  // sender's clock / receiver's
  int jitter = 0;             // network delay of each burst, uniform 0..jitter frames
  int lose_every = 0;         // every n-th packet never arrives
  // The sender is silent over [from, to) seconds; its counter stops meanwhile.
  std::vector<std::pair<double, double>> pauses;
  // The network holds everything sent in [from, to) seconds and delivers it at `to`.
  std::vector<std::pair<double, double>> holds;
  double seconds = 40;
  int slots = 16;
};

struct Delivery {
  double at;  // frames of the receiver's clock
  int32_t counter;
};

std::vector<Delivery> deliveries(const Link& l) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> delay(0, l.jitter);
  std::vector<Delivery> out;
  const double end = l.seconds * kRate;
  const double step = l.sender_period / l.sender_clock;
  int32_t counter = 1;
  double last = 0;
  for (double t = 37; t < end; t += step) {  // the sender starts at an odd phase
    const double s = t / kRate;
    bool paused = false;
    for (auto& p : l.pauses) paused |= s >= p.first && s < p.second;
    if (paused) continue;
    double at = t + delay(rng);
    for (auto& h : l.holds)
      if (s >= h.first && s < h.second) at = h.second * kRate;
    at = std::max(at, last);  // one path: no reordering
    last = at;
    for (int k = 0; k < l.sender_period / 128; k++, counter++)
      if (!l.lose_every || counter % l.lose_every) out.push_back({at, counter});
  }
  return out;
}

// A [vashrx~ 1 S] on the link: reset auto (fixed 0), or a fixed threshold that play-out
// waits for again after each underflow, as it does for the auto one, so that both start from
// an empty ring each time and neither gains latency from its underflows.
struct LinkRun {
  JitterRing ring;
  LinkMeter meter;
  rxt::Wire wire;
  std::vector<LinkAdvice> advice;
  std::vector<int> rates;  // each rate the meter said, in Hz
  std::vector<std::pair<double, int>> threshold;  // (seconds, threshold) at each change
  int underflows_at_10 = 0;
  int overflows_at_10 = 0;

  static RingConfig config(int slots) {
    RingConfig c;
    c.slots = slots;
    c.default_threshold = slots - 1;
    return c;
  }
  static LinkMeterConfig meter_config(const JitterRing& r) {
    LinkMeterConfig c;
    c.max_threshold = r.max_threshold();
    c.samplerate = kRate;
    return c;
  }

  LinkRun(const Link& l, int fixed) : ring(config(l.slots)), meter(meter_config(ring)) {
    ring.reset(0);
    if (fixed) {
      ring.set_threshold(fixed, false);
    } else {
      meter.start_auto();
      ring.set_threshold(meter.threshold(), false);
    }
    note(0);
    const std::vector<Delivery> ds = deliveries(l);
    size_t next = 0;
    std::vector<float> buf(64);
    float* out[1] = {buf.data()};
    for (double t = 0; t < l.seconds * kRate; t += l.receiver_period) {
      for (; next < ds.size() && ds[next].at <= t; next++) intake(ds[next].counter, t);
      for (int b = 0; b < l.receiver_period / 64; b++) {
        const PlayResult r = ring.play(64, out);
        if (meter.tick(64, r.kind == PlayResult::kUnderflow)) {
          ring.set_threshold(meter.threshold(), true);
          note(t);
        } else if (fixed && r.kind == PlayResult::kUnderflow) {
          ring.set_threshold(fixed, true);
        }
      }
      if (t < 10 * kRate) {
        underflows_at_10 = ring.underflows();
        overflows_at_10 = ring.overflows();
      }
    }
  }

  void intake(int32_t counter, double t) {
    Datagram p(512, 0);
    wire.push(rxt::header(FORMAT_FLOAT, 1, 512, 1, counter));
    wire.push(std::move(p));
    while (!wire.queue.empty()) {
      const IntakeResult r = ring.intake(wire);
      if (r.kind != IntakeResult::kPacket) continue;
      if (meter.arrival(ring.newest_counter(), r.overflow)) {
        ring.set_threshold(meter.threshold(), false);
        note(t);
      }
      if (const int hz = meter.rate_mismatch()) rates.push_back(hz);
      const LinkAdvice a = meter.advice(ring.threshold());
      if (a.kind != LinkAdvice::kNone) advice.push_back(a);
    }
  }
  void note(double t) {
    if (threshold.empty() || threshold.back().second != ring.threshold())
      threshold.push_back({t / kRate, ring.threshold()});
  }
  int late_underflows() const { return ring.underflows() - underflows_at_10; }
  int late_overflows() const { return ring.overflows() - overflows_at_10; }
  // The threshold at `s` seconds.
  int threshold_at(double s) const {
    int v = threshold.front().second;
    for (auto& p : threshold)
      if (p.first <= s) v = p.second;
    return v;
  }
};

// The smallest fixed threshold that plays the link without an underflow or an overflow after
// its first 10 seconds, or 0.
int smallest_fixed(const Link& l) {
  for (int t = 1; t < l.slots; t++) {
    LinkRun r(l, t);
    if (r.late_underflows() == 0 && r.late_overflows() == 0) return t;
  }
  return 0;
}

}  // namespace

// Bursts of both schedulers and network jitter: after its first 10 s the auto threshold plays
// without underflow or overflow, and sits close to the smallest fixed threshold that does
// (each played with the same wait after an underflow).
TEST(LinkMeter, SettlesNearTheSmallestThresholdThatHolds) {
  struct Case {
    const char* name;
    Link link;
    int within;  // packets above the smallest fixed threshold
  };
  std::vector<Case> cases;
  {
    Link l;  // bursts of 2 against a receiver of the same period
    cases.push_back({"256/256", l, 1});
    l.receiver_period = 1024;  // bursts of 8 in the receiver's time
    cases.push_back({"256/1024", l, 2});
    l = Link();
    l.sender_period = 128;
    l.receiver_period = 64;
    cases.push_back({"smooth", l, 1});
    l.jitter = 400;  // about three packets of network jitter
    cases.push_back({"jitter", l, 1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fixed = smallest_fixed(c.link);
    ASSERT_GT(fixed, 0);
    LinkRun a(c.link, 0);
    EXPECT_EQ(a.late_underflows(), 0);
    EXPECT_EQ(a.late_overflows(), 0);
    const int t = a.ring.threshold();
    EXPECT_LE(t, fixed + c.within) << "smallest fixed " << fixed;
    EXPECT_GE(t, fixed - 1) << "smallest fixed " << fixed;
    for (auto& p : a.threshold) {
      if (p.first > 10) {
        EXPECT_LT(p.second, a.threshold_at(10)) << "after 10 s only calm steps down";
      }
    }
  }
}

// It rises at once with an underflow, and falls one packet per calm period (20 s).
TEST(LinkMeter, RisesAtOnceAndFallsSlowly) {
  Link l;
  l.sender_period = 128;
  l.receiver_period = 64;
  l.holds = {{10.0, 10.05}};  // the network holds 50 ms of packets, then lets them go
  l.seconds = 80;
  LinkRun a(l, 0);
  EXPECT_EQ(a.threshold_at(9.9), 2) << "a smooth link keeps the start's";
  EXPECT_EQ(a.threshold_at(10.02), 3) << "raised in the underflow, before the packets came";
  EXPECT_EQ(a.threshold_at(29.9), 3) << "no step down within a calm period";
  EXPECT_EQ(a.threshold_at(30.2), 2);
  EXPECT_EQ(a.threshold_at(50.2), 1);
  EXPECT_EQ(a.ring.threshold(), 1) << "never below 1";
  EXPECT_EQ(a.threshold.size(), 4u) << "no other change";
}

// With underflows recurring, the meter tells which cause it saw.
TEST(LinkMeter, ExplainsRecurringUnderflows) {
  struct Case {
    const char* name;
    Link link;
    int fixed;  // 0: reset auto
    LinkAdvice::Kind kind;
  };
  std::vector<Case> cases;
  {
    Link l;
    l.receiver_period = 1024;
    l.seconds = 12;
    l.slots = 4;  // the default ring: a burst of 8 overflows it
    cases.push_back({"bursts", l, 3, LinkAdvice::kBursts});
    l = Link();
    l.seconds = 12;
    l.sender_period = 128;
    l.receiver_period = 64;
    l.pauses = {{1, 1.3}, {2, 2.3}, {3, 3.3}, {4, 4.3}, {5, 5.3}};
    cases.push_back({"sender pauses", l, 0, LinkAdvice::kStall});
    l.pauses.clear();
    l.lose_every = 40;
    cases.push_back({"loss", l, 2, LinkAdvice::kLoss});
    l.lose_every = 0;
    l.sender_clock = 0.997;
    cases.push_back({"slow sender", l, 3, LinkAdvice::kSlow});
    l.sender_clock = 1;
    l.jitter = 1200;  // up to 25 ms
    cases.push_back({"jitter", l, 1, LinkAdvice::kLate});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRun a(c.link, c.fixed);
    ASSERT_FALSE(a.advice.empty()) << a.ring.underflows() << " underflows";
    EXPECT_LE(a.advice.size(), 2u) << "one explanation per 10 s at most";
    const LinkAdvice& first = a.advice.front();
    EXPECT_EQ(first.kind, c.kind);
    if (c.kind == LinkAdvice::kBursts) {
      EXPECT_GE(first.packets, 8);
      EXPECT_LE(first.packets, 9);
      EXPECT_EQ(first.threshold, 3);
    }
    if (c.kind == LinkAdvice::kStall) {
      EXPECT_NEAR(first.ms, 300, 10);
    }
    if (c.kind == LinkAdvice::kLate) {
      EXPECT_GE(first.ms, 5);
    }
    if (c.kind == LinkAdvice::kLoss) {
      EXPECT_NEAR(first.packets * 40.0, first.of, 80);
    }
    if (c.kind == LinkAdvice::kSlow) {
      EXPECT_NEAR(first.percent, 0.3, 0.05);
    }
  }
  // A link that holds says nothing.
  Link calm;
  calm.seconds = 20;
  LinkRun quiet(calm, 0);
  EXPECT_TRUE(quiet.advice.empty());
}

// A sender whose rate is off from the play-out's by more than half a percent is said once per
// stream, as the usual rate it is near (or to 100 Hz); one within it, or a link that is only
// bursty, lossy, paused or held, says nothing.
TEST(LinkMeter, SaysASendersRateThatIsOff) {
  struct Case {
    const char* name;
    double sender_clock;
    int hz;      // 0: nothing said
    int within;  // Hz: a rate that is not a usual one comes to 100 Hz
    void (*more)(Link&);
  };
  const Case cases[] = {
      {"44100 into 48000", 44100.0 / 48000, 44100, 0, nullptr},
      {"96000 into 48000", 2.0, 96000, 0, nullptr},
      {"2 % fast", 1.02, 48960, 100, nullptr},
      {"0.3 % fast", 1.003, 0, 0, nullptr},
      {"the same, card periods", 1.0, 0, 0, [](Link& l) { l.receiver_period = 1024; }},
      {"the same, jitter and loss", 1.0, 0, 0, [](Link& l) { l.jitter = 1200, l.lose_every = 20; }},
      {"1 % slow with loss", 0.99, 47520, 100, [](Link& l) { l.lose_every = 10; }},
      {"the same, sender pauses", 1.0, 0, 0, [](Link& l) { l.pauses = {{3, 6}, {12, 13}}; }},
      {"the same, network holds", 1.0, 0, 0, [](Link& l) { l.holds = {{3, 4}, {12, 12.5}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    l.seconds = 30;
    l.sender_clock = c.sender_clock;
    if (c.more) c.more(l);
    LinkRun r(l, 3);
    if (c.hz) {
      ASSERT_EQ(r.rates.size(), 1u);
      EXPECT_NEAR(r.rates[0], c.hz, c.within);
    } else {
      EXPECT_TRUE(r.rates.empty()) << r.rates[0];
    }
  }
}
