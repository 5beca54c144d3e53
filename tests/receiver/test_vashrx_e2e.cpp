// vashtx~ in one Pd process to vashrx~ in another, over loopback: what leaves the sender's
// inlets arrives on the receiver's outlets, channel for channel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "vashrx_rig.h"

using namespace rxt;

namespace {

constexpr int kCapture = 66150;  // 1.5 s at 44100 Hz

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
  return SignalCapture(p, sources, kCapture, "tx");
}

struct Result {
  long offset = -1;  // tx frame index of rx frame 0
  size_t compared = 0;
  double worst = 0;  // largest |rx - tx| over all channels
  bool bit_exact = true;
};

// Finds where the received capture sits in the sent one and compares every channel there.
Result compare(const std::vector<std::vector<float>>& tx, const std::vector<std::vector<float>>& rx,
               float tol) {
  Result r;
  const auto& a = rx[0];
  size_t s = 0;
  while (s < a.size() && a[s] == 0.0f) s++;  // start-up silence, if the capture saw it
  s += 512;
  const size_t probe = 256;
  if (s + probe > a.size()) return r;
  for (size_t i = 0; i + probe <= tx[0].size() && r.offset < 0; i++) {
    size_t j = 0;
    while (j < probe && std::fabs(tx[0][i + j] - a[s + j]) <= tol) j++;
    if (j == probe) r.offset = static_cast<long>(i) - static_cast<long>(s);
  }
  if (r.offset < 0) return r;
  for (size_t c = 0; c < rx.size(); c++)
    for (size_t i = s; i < rx[c].size(); i++) {
      long t = static_cast<long>(i) + r.offset;
      if (t < 0 || t >= static_cast<long>(tx[c].size())) continue;
      double d = std::fabs(double(rx[c][i]) - double(tx[c][t]));
      if (d > r.worst) r.worst = d;
      if (std::memcmp(&rx[c][i], &tx[c][t], 4) != 0) r.bit_exact = false;
      if (c == 0) r.compared++;
    }
  return r;
}

// Real-time audio between two processes wants real-time scheduling: on a busy machine a Pd
// process that is preempted for a few milliseconds sends its packets in a burst. Where the
// system allows it the test runs Pd under SCHED_FIFO (Pd's own -rt would also start its
// watchdog, which nobody pings headless).
PdOptions realtime() {
  PdOptions o;
  if (std::system("chrt -f 10 true >/dev/null 2>&1") == 0) o.prefix = {"chrt", "-f", "10"};
  return o;
}

struct Case {
  const char* name;
  int channels;
  const char* format;  // argument of the sender's format message
  const char* symbol;
  float tol;           // one quantisation step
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
  tx.send("tx connect localhost " + std::to_string(port));
  ASSERT_TRUE(tx.wait_for("^state: 1")) << tx.log();
  std::this_thread::sleep_for(300ms);  // past the receiver's start-up
  auto at_start = rig.info();
  ASSERT_TRUE(sender.capture.start(tx));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(rig.capture.start(rx));
  std::this_thread::sleep_for(1600ms);  // both captures full
  auto i = rig.info();
  auto sent = sender.capture.save(tx);
  auto got = rig.capture.save(rx);
  ASSERT_EQ(sent.size(), static_cast<size_t>(c.channels));
  ASSERT_EQ(got.size(), static_cast<size_t>(c.channels));

  Result r = compare(sent, got, c.tol);
  ASSERT_GE(r.offset, 0) << "received audio not found in what was sent\n" << rx.log();
  EXPECT_GT(r.compared, 44100u) << "over at least a second";
  if (c.tol == 0)
    EXPECT_TRUE(r.bit_exact) << "worst difference " << r.worst;
  else
    EXPECT_LE(r.worst, c.tol) << "worst difference " << r.worst;
  EXPECT_EQ(info_value(i, "underflow"), info_value(at_start, "underflow")) << "after start-up";
  EXPECT_EQ(info_value(i, "overflow"), info_value(at_start, "overflow"));
  std::printf("[ e2e      ] %s: start-up %s underflows, %s overflows; average queue %s\n", c.name,
              info_value(at_start, "underflow").c_str(), info_value(at_start, "overflow").c_str(),
              info_value(i, "average").c_str());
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
                      Case{"float32", 32, "float", "_float_", 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
