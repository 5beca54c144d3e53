// resample 1 in real Pd processes: a sender at -r 48000 and a receiver at -r 48010 (Pd
// without a sound card paces its DSP by the system clock, so the two run 208 ppm apart), the
// default [vashrx~ 1], half the machine's cores kept busy. The receiver's outlet is recorded
// and judged in one-second windows; its counters between 12 and 42 s. A second case starts
// both DSPs again at another rate.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "drift_sim.h"
#include "vashrx_rig.h"

using namespace rxt;

namespace {

PdOptions at_rate(int rate) {
  PdOptions o;
  if (may_run_realtime()) o.prefix = {"chrt", "-f", "10"};
  o.extra_args = {"-r", std::to_string(rate)};
  return o;
}

// Busy loops on half the cores, each ended by its own alarm at the latest.
struct Load {
  std::vector<pid_t> pids;
  explicit Load(int seconds) {
    const long n = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN) / 2);
    for (long i = 0; i < n; i++) {
      const pid_t p = fork();
      if (p == 0) {
        alarm(static_cast<unsigned>(seconds));
        volatile unsigned long x = 0;
        for (;;) x = x + 1;
      }
      if (p > 0) pids.push_back(p);
    }
  }
  ~Load() {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
  }
};

// A sender of a 1 kHz sine at -6 dBFS; "rate" restarts its DSP at 44100.
Patch sender_patch() {
  Patch p;
  const int osc = p.obj("osc~ 1000");
  const int half = p.obj("*~ 0.5");
  const int tx = p.obj("vashtx~ 1");
  p.connect(osc, 0, half, 0);
  p.connect(half, 0, tx, 0);
  p.print(tx, 0, "state");
  p.control("tx", tx);
  p.control("rate", p.msg("; pd audio-dialog 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 44100 50 0 64"));
  p.dsp_on_load();
  return p;
}

int counter(const std::vector<std::string>& info, const char* name) {
  const std::string v = info_value(info, name);
  return v == "?" ? -1 : std::stoi(v);
}

struct RingCase {
  const char* name;
  const char* slots;  // the creation argument, "" for the default ring
  const char* reset;  // a reset message before resample 1, or ""
  bool judge_counts;  // false: the ring has no room above its threshold, and a packet that
                      // comes early overflows it whatever plays it: counted, not judged
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class ResamplePd : public ::testing::TestWithParam<RingCase> {};

TEST_P(ResamplePd, TwoClocksUnderLoadNoUnderOrOverflowAndNinetyDBInEveryWindow) {
  // With half the cores busy, a Pd without real-time priority misses ticks now and then: those
  // stalls, not the follower, would break the stream (the rate-change case below and the
  // simulation in test_clock_follower judge the follower without it).
  if (!may_run_realtime()) GTEST_SKIP() << "needs real-time priority (chrt) to hold under load";
  const RingCase& c = GetParam();
  Load load(60);
  VashrxRig rig(1, 10 * 48010, true, c.slots);
  ASSERT_TRUE(rig.start(at_rate(48010)));
  PdProcess& rx = rig.pd();
  PdProcess tx(sender_patch(), at_rate(48000));
  ASSERT_TRUE(tx.wait_ready()) << tx.log();
  if (*c.reset) rx.send(std::string("rx ") + c.reset);
  rx.send("rx resample 1");
  const auto t0 = Clock::now();
  tx.send("tx connect localhost " + std::to_string(rig.port()));
  ASSERT_TRUE(tx.wait_for("^state: 1")) << tx.log();
  std::this_thread::sleep_until(t0 + 12s);
  const auto early = rig.info();
  std::this_thread::sleep_until(t0 + 32s);
  ASSERT_TRUE(rig.capture.start(rx));
  std::this_thread::sleep_until(t0 + 42s);
  const auto late = rig.info();
  std::this_thread::sleep_until(t0 + 43s);  // the recording is full
  const auto rec = rig.capture.save(rx);
  ASSERT_EQ(rec.size(), 1u);
  const int under = counter(late, "underflow") - counter(early, "underflow");
  const int over = counter(late, "overflow") - counter(early, "overflow");
  std::vector<double> w;
  for (size_t at = 0; at + 48010 <= rec[0].size(); at += 48010)
    w.push_back(fsim::fit_sine(rec[0].data() + at, 48010, 1000.0 / 48010).sinad_db);
  std::sort(w.begin(), w.end());
  ASSERT_FALSE(w.empty());
  std::printf("[ figures  ] %s, 12..42 s: %d underflows, %d overflows, ratio %s; SINAD median "
              "%.1f dB, min %.1f dB over %zu windows from 32 s\n",
              c.name, under, over, info_value(late, "ratio").c_str(), w[w.size() / 2], w.front(),
              w.size());
  if (c.judge_counts) {
    EXPECT_EQ(under, 0);
    EXPECT_EQ(over, 0);
  }
  EXPECT_GE(w.front(), 90.0);
}

INSTANTIATE_TEST_SUITE_P(
    Follower, ResamplePd,
    ::testing::Values(RingCase{"default_ring", "", "", false},
                      RingCase{"eight_slots_threshold_3", "8", "reset 0.375", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Both Pds restart DSP at another rate: the follower is retuned to it and plays on. Left at
// the old rate it ran dry again and again (85 to 118 times in 120 s). The ring has a packet
// above what a loaded -nosound Pd needs: with a threshold of two packets its arrivals, late
// by a millisecond or two now and then, ran it dry a few times before the follower's margin
// rose (2 or 3 times in about one run of six), with the rate followed all along.
TEST(ResampleRate, DspStartedAgainAtAnotherRateRetunesTheFollower) {
  VashrxRig rig(1, 4800, true, "8");
  rig.patch.control("rate", rig.patch.msg("; pd audio-dialog 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 44100 50 0 64"));
  ASSERT_TRUE(rig.start(at_rate(48000)));
  PdProcess& rx = rig.pd();
  PdProcess tx(sender_patch(), at_rate(48000));
  ASSERT_TRUE(tx.wait_ready()) << tx.log();
  rx.send("rx reset 0.375");  // a threshold of 3 packets
  rx.send("rx resample 1");
  tx.send("tx connect localhost " + std::to_string(rig.port()));
  ASSERT_TRUE(tx.wait_for("^state: 1")) << tx.log();
  std::this_thread::sleep_for(5s);
  rx.send("rate bang");
  tx.send("rate bang");
  std::this_thread::sleep_for(10s);
  const auto early = rig.info();
  std::this_thread::sleep_for(20s);
  auto late = rig.info();
  for (int i = 0; i < 5 && info_value(late, "ratio") == "?"; i++) late = rig.info();  // a busy Pd
  ASSERT_NE(info_value(late, "ratio"), "?") << "bang reports the ratio while resampling\n" << rx.log();
  const int under = counter(late, "underflow") - counter(early, "underflow");
  const double ratio = std::stod(info_value(late, "ratio"));
  std::printf("[ figures  ] after the change to 44100: %d underflows in 20 s, ratio %.6f\n", under,
              ratio);
  EXPECT_EQ(under, 0);
  EXPECT_NEAR(ratio, 1.0, 30e-6);
}

}  // namespace
