// vashtx~ in one Pd process to vashrx~ in another, over loopback: what leaves the sender's
// inlets arrives on the receiver's outlets, channel for channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream_pieces.h"
#include "vashrx_rig.h"

using namespace rxt;

namespace {

constexpr int kCapture = 66150;      // what the receiver records: 1.5 s at 44100 Hz
constexpr int kSentCapture = 88200;  // what the sender records: 2 s, from 0.2 s earlier on

// A sender patch: channel c is its own noise~ scaled by (c + 1) / (channels + 1), so every
// channel differs from every other and stays inside -1..1. The inputs are captured as "tx".
struct SenderPatch {
  Patch p;
  SignalCapture capture;
  explicit SenderPatch(int channels) : capture(build(p, channels)) { p.dsp_on_load(); }
  static SignalCapture build(Patch& p, int channels);
};

SignalCapture SenderPatch::build(Patch& p, int channels) {
  int tx = p.obj("vashtx~ " + std::to_string(channels));
  p.print(tx, 0, "state");
  p.print(tx, 1, "txinfo");
  p.control("tx", tx);
  std::vector<std::pair<int, int>> sources;
  for (int c = 0; c < channels; c++) {
    int n = p.obj("noise~");
    char amp[32];
    std::snprintf(amp, sizeof amp, "*~ %.6f", (c + 1.0) / (channels + 1.0));
    int m = p.obj(amp);
    p.connect(n, 0, m, 0);
    p.connect(m, 0, tx, c);
    sources.push_back({m, 0});
  }
  return SignalCapture(p, sources, kSentCapture, "tx");
}

// How the received capture is made of the sent one (split_pieces): within a piece every
// channel matches the sent capture within one quantisation step; every break between pieces
// is an underflow or an overflow.
struct Result {
  size_t compared = 0;  // received frames that match the sent ones
  double worst = 0;     // largest |rx - tx| over all channels, in the pieces
  bool bit_exact = true;
  int pieces = 0;
  int silences = 0;  // breaks after which nothing sent is missing
  int losses = 0;    // breaks after which sent frames are missing
  std::string fault;
};

Result compare(const Channels& tx, const Channels& rx, float tol) {
  const Pieces p = split_pieces(tx, rx, tol);
  Result r;
  r.fault = p.fault;
  r.pieces = static_cast<int>(p.list.size());
  r.silences = p.silences;
  r.losses = p.losses;
  for (auto& piece : p.list)
    for (size_t i = piece.rx_from, t = piece.tx_from; i < piece.rx_to; i++, t++) {
      for (size_t c = 0; c < rx.size(); c++) {
        r.worst = std::max(r.worst, std::fabs(double(rx[c][i]) - double(tx[c][t])));
        if (std::memcmp(&rx[c][i], &tx[c][t], 4) != 0) r.bit_exact = false;
      }
      r.compared++;
    }
  return r;
}

// Real-time audio between two processes wants real-time scheduling: on a busy machine a Pd
// process that is preempted for a few milliseconds sends its packets in a burst, and the
// receiver underflows or overflows. Where the system allows it the test runs Pd under
// SCHED_FIFO (Pd's own -rt would also start its watchdog, which nobody pings headless).

PdOptions realtime() {
  PdOptions o;
  if (may_run_realtime()) o.prefix = {"chrt", "-f", "10"};
  return o;
}

struct Case {
  const char* name;
  int channels;
  const char* format;  // argument of the sender's format message
  const char* symbol;
  float tol;           // one quantisation step
  int mtu = 0;         // the sender's mtu (0: one datagram a payload)
  bool follow = false; // the receiver places packets by their counters
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(EndToEnd, ArrivesChannelForChannel) {
  const Case& c = GetParam();
  VashrxRig rig(c.channels, kCapture);
  SenderPatch sender(c.channels);
  ASSERT_TRUE(rig.start(realtime()));
  PdProcess& rx = rig.pd();
  PdProcess tx(sender.p, realtime());
  ASSERT_TRUE(tx.wait_ready()) << tx.log();
  const int port = rig.port();
  // Start with two packets of four: with three the ring starts full, and the first packet
  // that comes a little early overflows it.
  rx.send("rx reset 0.5");
  tx.send(std::string("tx format ") + c.format);
  if (c.mtu) {
    tx.send("tx mtu " + std::to_string(c.mtu));
    ASSERT_TRUE(tx.wait_for("^vashtx~: mtu " + std::to_string(c.mtu) + ": ")) << tx.log();
  }
  if (c.follow) rx.send("rx follow 1");
  tx.send("tx connect localhost " + std::to_string(port));
  ASSERT_TRUE(tx.wait_for("^state: 1")) << tx.log();
  std::this_thread::sleep_for(300ms);  // past the receiver's start-up
  auto at_start = rig.info();
  ASSERT_TRUE(sender.capture.start(tx));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(rig.capture.start(rx));
  std::this_thread::sleep_for(1900ms);  // both captures full
  auto i = rig.info();
  auto sent = sender.capture.save(tx);
  auto got = rig.capture.save(rx);
  ASSERT_EQ(sent.size(), static_cast<size_t>(c.channels));
  ASSERT_EQ(got.size(), static_cast<size_t>(c.channels));

  Result r = compare(sent, got, c.tol);
  ASSERT_TRUE(r.fault.empty()) << r.fault << "\n" << rx.log();
  EXPECT_GT(r.compared, 44100u) << "over at least a second";
  if (c.tol == 0)
    EXPECT_TRUE(r.bit_exact) << "worst difference " << r.worst;
  else
    EXPECT_LE(r.worst, c.tol) << "worst difference " << r.worst;
  // Every break in the stream is one the receiver counted. Under real-time scheduling the
  // link holds without any; without it, or in a Pd whose sockets go through wine's server, a
  // busy machine may hold up either Pd long enough.
  const int underflows = std::stoi(info_value(i, "underflow")) - std::stoi(info_value(at_start, "underflow"));
  const int overflows = std::stoi(info_value(i, "overflow")) - std::stoi(info_value(at_start, "overflow"));
  EXPECT_LE(r.losses, overflows) << "sent audio lost without an overflow";
  EXPECT_LE(r.silences, underflows + overflows) << "silence played without an underflow";
  if (may_run_realtime() && !pd_emulated()) {
    EXPECT_EQ(underflows, 0) << "after start-up";
    EXPECT_EQ(overflows, 0) << "after start-up";
  }
  std::printf("[ e2e      ] %s: start-up %s underflows, %s overflows; then %d underflows, %d overflows;"
              " %d pieces; average queue %s\n",
              c.name, info_value(at_start, "underflow").c_str(), info_value(at_start, "overflow").c_str(),
              underflows, overflows, r.pieces, info_value(i, "average").c_str());
  EXPECT_EQ(info_value(i, "format"), c.symbol);
  EXPECT_EQ(info_value(i, "channels"), std::to_string(c.channels));
  EXPECT_TRUE(rx.lines_matching("^error").empty()) << rx.log();
  std::printf("[ e2e      ] %s: %zu frames per channel compared, worst difference %.3g\n", c.name,
              r.compared, r.worst);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, EndToEnd,
    ::testing::Values(Case{"float8", 8, "float", "_float_", 0.0f},
                      Case{"s16x8", 8, "16bit", "_16bit_", 1.0f / 32767},
                      Case{"u8x8", 8, "8bit", "_8bit_", 1.0f / 128},
                      Case{"float32", 32, "float", "_float_", 0.0f},
                      // A payload in datagrams of at most an Ethernet frame's room (or less).
                      Case{"float32_mtu1472", 32, "float", "_float_", 0.0f, 1472},
                      Case{"float32_mtu1472_follow", 32, "float", "_float_", 0.0f, 1472, true},
                      Case{"s16x8_mtu1000_follow", 8, "16bit", "_16bit_", 1.0f / 32767, 1000, true},
                      Case{"u8x3_mtu100", 3, "8bit", "_8bit_", 1.0f / 128, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// A [vashtx~ 1] sending a 1 kHz sine at half scale, its state printed as "state", controlled
// as "tx", DSP on at load.
Patch sine_sender() {
  Patch sp;
  int osc = sp.obj("osc~ 1000");
  int half = sp.obj("*~ 0.5");
  int tx = sp.obj("vashtx~ 1");
  sp.connect(osc, 0, half, 0);
  sp.connect(half, 0, tx, 0);
  sp.print(tx, 0, "state");
  sp.control("tx", tx);
  sp.dsp_on_load();
  return sp;
}

}  // namespace

// Two clocks 208 ppm apart (Pd without a sound card paces its DSP by the system clock at its
// nominal rate): with resample 1 the receiver finds the ratio of the sender's clock to its
// own, reports it with bang, and holds its queue without the underflows that the drift makes
// without it.
TEST(Drift, ResampleFollowsASenderClock208ppmSlower) {
  Patch sp = sine_sender();
  PdOptions sopts = realtime();
  sopts.extra_args = {"-r", "48000"};
  VashrxRig rig(1, 4800, true, "8");
  PdOptions ropts = realtime();
  ropts.extra_args = {"-r", "48010"};
  ASSERT_TRUE(rig.start(ropts));
  PdProcess& rx = rig.pd();
  PdProcess sender(sp, sopts);
  ASSERT_TRUE(sender.wait_ready()) << sender.log();
  rx.send("rx reset 0.5");
  rx.send("rx resample 1");
  sender.send("tx connect localhost " + std::to_string(rig.port()));
  ASSERT_TRUE(sender.wait_for("^state: 1")) << sender.log();
  std::this_thread::sleep_for(10s);  // the clocks' estimates settle
  auto early = rig.info();
  std::this_thread::sleep_for(10s);
  auto late = rig.info();
  for (int i = 0; i < 5 && info_value(late, "ratio") == "?"; i++) late = rig.info();  // a busy Pd
  ASSERT_NE(info_value(late, "ratio"), "?") << "bang reports the ratio while resampling";
  const double ratio = std::stod(info_value(late, "ratio"));
  EXPECT_NEAR(ratio, 48000.0 / 48010.0, 30e-6);
  const int underflows = std::stoi(info_value(late, "underflow")) - std::stoi(info_value(early, "underflow"));
  const int overflows = std::stoi(info_value(late, "overflow")) - std::stoi(info_value(early, "overflow"));
  const int queue = std::stoi(info_value(late, "queuesize"));
  std::printf("[ drift    ] ratio %.6f, queue %d, %d underflows and %d overflows in the last 10 s\n",
              ratio, queue, underflows, overflows);
  if (may_run_realtime() && !pd_emulated()) {
    EXPECT_EQ(underflows, 0);
    EXPECT_EQ(overflows, 0);
  }
  EXPECT_TRUE(rx.lines_matching("^error").empty()) << rx.log();
  EXPECT_TRUE(rx.lines_matching("the stream arrives at").empty()) << "208 ppm is no mismatch\n"
                                                                  << rx.log();
}

// A 48 kHz stream into a 44.1 kHz Pd overflows and nothing else would say why: the receiver
// says it once.
TEST(Drift, AStreamAtAnotherRateIsSaidOnce) {
  Patch sp = sine_sender();
  PdOptions sopts = realtime();
  sopts.extra_args = {"-r", "48000"};
  VashrxRig rig(1, 4410, true);
  PdOptions ropts = realtime();
  ropts.extra_args = {"-r", "44100"};
  ASSERT_TRUE(rig.start(ropts));
  PdProcess& rx = rig.pd();
  PdProcess sender(sp, sopts);
  ASSERT_TRUE(sender.wait_ready()) << sender.log();
  sender.send("tx connect localhost " + std::to_string(rig.port()));
  ASSERT_TRUE(sender.wait_for("^state: 1")) << sender.log();
  const std::string line = "^vashrx~: the stream arrives at about 48000 Hz, this Pd runs at 44100 Hz$";
  ASSERT_TRUE(rx.wait_for(line, 25000ms)) << rx.log();
  std::this_thread::sleep_for(6s);  // another window or two
  EXPECT_EQ(rx.lines_matching(line).size(), 1u) << rx.log();
}
