// One-way delay of a vashtx~ -> loopback UDP -> vashrx~ link, in frames, for the start-up
// thresholds 1, 2 and 3. Sender and receivers share one Pd process, so the input impulse and
// the outputs are captured on the same sample clock.
//
// Prints one line per threshold:
//   [ latency  ] threshold B: delay min..max frames over K impulses (least possible 128 x B)
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "vashrx_rig.h"

using namespace rxt;

namespace {

// One Pd with a one-frame impulse source and three vashtx~ 1 -> vashrx~ 1 links fed by it, the
// source and the three receivers' outlets captured together.
struct ImpulseLinks {
  Patch p;
  std::vector<std::pair<int, int>> sources;
  std::unique_ptr<SignalCapture> capture;
  std::unique_ptr<PdProcess> pd;

  ImpulseLinks() {
    p.obj("table imp 1");
    p.control("imp-set", p.obj("s imp"));
    int play = p.obj("tabplay~ imp");
    p.control("imp", play);
    sources.push_back({play, 0});
    for (int k = 0; k < 3; k++) {
      std::string n = std::to_string(k);
      int tx = p.obj("vashtx~ 1");
      p.connect(play, 0, tx, 0);
      p.print(tx, 0, "state" + n);
      p.control("tx" + n, tx);
      int rx = p.obj("vashrx~ 1");
      p.print(rx, 2, "info" + n);
      p.control("rx" + n, rx);
      sources.push_back({rx, 0});
    }
    capture = std::make_unique<SignalCapture>(p, sources, 44100 * 3, "lat");
    p.dsp_on_load();
  }

  // Runs Pd; each link k gets its receiver's `setup[k]` messages after its port opened.
  ::testing::AssertionResult start(const std::vector<std::vector<std::string>>& setup) {
    pd = std::make_unique<PdProcess>(p);
    if (!pd->wait_ready()) return ::testing::AssertionFailure() << pd->log();
    pd->send("imp-set 0 1");  // the table holds a single 1: tabplay~ gives a one-frame impulse
    for (int k = 0; k < 3; k++) {
      std::string n = std::to_string(k);
      const int port = free_udp_port();
      size_t mark = pd->line_count();
      if (!open_port(*pd, "rx" + n, port)) return ::testing::AssertionFailure() << "port " << n;
      for (const std::string& m : setup[k]) pd->send("rx" + n + " " + m);
      pd->send("tx" + n + " connect localhost " + std::to_string(port));
      if (!pd->wait_for("^state" + n + ": 1", 5000ms, mark))
        return ::testing::AssertionFailure() << pd->log();
    }
    return ::testing::AssertionSuccess();
  }

  // Captures `impulses` impulses that land anywhere in a packet; one vector per source.
  std::vector<std::vector<float>> record(int impulses) {
    if (!capture->start(*pd)) return {};
    for (int i = 0; i < impulses; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150 + 17 * i));
      pd->send("imp bang");
    }
    std::this_thread::sleep_for(3200ms - std::chrono::milliseconds(150 * impulses + 17 * 45));
    return capture->save(*pd);
  }
};

// Frames where the source played its impulse.
std::vector<long> impulse_times(const std::vector<float>& in) {
  std::vector<long> t;
  for (size_t i = 0; i < in.size(); i++)
    if (in[i] == 1.0f) t.push_back(static_cast<long>(i));
  return t;
}

}  // namespace

TEST(VashrxLatency, ImpulseDelayPerThreshold) {
  const int thresholds[] = {1, 2, 3};
  const char* reset_arg[] = {"0.25", "0.5", "0"};
  ImpulseLinks links;
  ASSERT_TRUE(links.start({{std::string("reset ") + reset_arg[0]},
                           {std::string("reset ") + reset_arg[1]},
                           {std::string("reset ") + reset_arg[2]}}));
  PdProcess& pd = *links.pd;
  std::this_thread::sleep_for(300ms);
  const int impulses = 10;
  auto got = links.record(impulses);
  ASSERT_EQ(got.size(), 4u);
  size_t mark = pd.line_count();
  for (int k = 0; k < 3; k++) pd.send("rx" + std::to_string(k) + " bang");
  ASSERT_TRUE(sync(pd));
  auto counts = pd.lines_matching("^info[0-9]: (underflow|overflow|average)", mark);
  for (auto& l : counts) std::printf("[ latency  ] %s\n", l.c_str());

  const std::vector<long> in = impulse_times(got[0]);
  ASSERT_GE(in.size(), static_cast<size_t>(impulses) - 1) << "impulses captured";
  for (int k = 0; k < 3; k++) {
    std::vector<long> out;
    for (size_t i = 0; i < got[k + 1].size(); i++) {
      if (got[k + 1][i] == 1.0f) out.push_back(static_cast<long>(i));
      else ASSERT_EQ(got[k + 1][i], 0.0f) << "only the impulse arrives";
    }
    std::vector<long> delays;
    for (long t : in) {
      auto it = std::lower_bound(out.begin(), out.end(), t);
      if (it != out.end()) delays.push_back(*it - t);
    }
    // The last impulse may still be on its way when the capture ends.
    ASSERT_GE(delays.size(), in.size() - 1) << "threshold " << thresholds[k];
    auto [lo, hi] = std::minmax_element(delays.begin(), delays.end());
    const long least = 128L * thresholds[k];
    std::printf("[ latency  ] threshold %d: delay %ld..%ld frames over %zu impulses (least possible %ld)\n",
                thresholds[k], *lo, *hi, delays.size(), least);
    // Play can start only once the threshold's packets are in; only an overflow, which
    // throws packets away, could bring the delay below that.
    const std::string n = std::to_string(k);
    if (std::find(counts.begin(), counts.end(), "info" + n + ": overflow 0") != counts.end()) {
      EXPECT_GE(*lo, least) << "threshold " << thresholds[k];
    }
  }
}

// Following the counters adds nothing to the delay, and the resampler at most a packet: three
// receivers at threshold 2 on the same impulses, plain, follow 1 and resample 1.
TEST(VashrxLatency, FollowAndResampleAddAtMostAPacket) {
  const char* modes[] = {"", "follow 1", "resample 1"};
  ImpulseLinks links;
  ASSERT_TRUE(links.start({{"reset 0.5"}, {"reset 0.5", modes[1]}, {"reset 0.5", modes[2]}}));
  std::this_thread::sleep_for(500ms);
  const int impulses = 10;
  auto got = links.record(impulses);
  ASSERT_EQ(got.size(), 4u);
  const std::vector<long> in = impulse_times(got[0]);
  ASSERT_GE(in.size(), static_cast<size_t>(impulses) - 1);
  long median[3] = {0, 0, 0};
  for (int k = 0; k < 3; k++) {
    // The resampler spreads an impulse over its filter: its peak marks the arrival.
    std::vector<long> delays;
    for (size_t j = 0; j < in.size(); j++) {
      const long from = in[j], to = j + 1 < in.size() ? in[j + 1] : static_cast<long>(got[k + 1].size());
      long peak = -1;
      for (long i = from; i < to; i++)
        if (got[k + 1][i] > 0.5f && (peak < 0 || got[k + 1][i] > got[k + 1][peak])) peak = i;
      if (peak >= 0) delays.push_back(peak - from);
    }
    ASSERT_GE(delays.size(), in.size() - 1) << (*modes[k] ? modes[k] : "plain");
    std::sort(delays.begin(), delays.end());
    median[k] = delays[delays.size() / 2];
    std::printf("[ latency  ] threshold 2, %s: median delay %ld frames (%ld..%ld)\n",
                *modes[k] ? modes[k] : "plain ring", median[k], delays.front(), delays.back());
  }
  EXPECT_LE(median[1], median[0] + 128) << "follow 1";
  EXPECT_LE(median[2], median[0] + 128) << "resample 1";
}
