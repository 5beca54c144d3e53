// vashrx~ with reset auto in the real Pd: the threshold on the info outlet, raised by an
// underflow, ended by a plain reset; and the line that explains recurring dropouts.
#include <gtest/gtest.h>

#include "vashrx_rig.h"

using namespace rxt;

namespace {

// One packet of the stream, numbered.
std::vector<Datagram> packets(int32_t& counter, int count) {
  std::vector<Datagram> out;
  for (int p = 0; p < count; p++) {
    Datagram pl(512, 0);
    out.push_back(header(vash::FORMAT_FLOAT, 1, 512, 1, counter++));
    out.push_back(std::move(pl));
  }
  return out;
}

// Every info line of one bang (the report and what follows it).
std::vector<std::string> report(PdProcess& pd) {
  const size_t mark = pd.line_count();
  pd.send("rx bang");
  if (!sync(pd)) return {};
  return pd.lines_matching("^info: ", mark);
}

}  // namespace

TEST(VashrxAuto, BangReportsTheThresholdUntilAPlainReset) {
  VashrxRig rig(1, 64, true, "16");
  ASSERT_TRUE(rig.start());
  PdProcess& pd = rig.pd();
  EXPECT_EQ(report(pd).size(), 8u);
  size_t mark = pd.line_count();
  pd.send("rx reset auto");
  ASSERT_TRUE(pd.wait_for("^vashrx~: set buffer to auto \\(2 frames\\)$", 5000ms, mark)) << pd.log();
  auto lines = report(pd);
  ASSERT_EQ(lines.size(), 9u) << pd.log();
  EXPECT_EQ(lines[7], "info: average 15") << "the threshold before the reset";
  EXPECT_EQ(lines[8], "info: threshold 2");
  // With resample, the ratio keeps its place after the report; the threshold follows it.
  pd.send("rx resample 1");
  lines = report(pd);
  ASSERT_EQ(lines.size(), 10u) << pd.log();
  EXPECT_EQ(lines[8].rfind("info: ratio ", 0), 0u) << lines[8];
  EXPECT_EQ(lines[9], "info: threshold 2");
  pd.send("rx resample 0");
  // A plain reset, or one with a number, ends it; anything else is refused and changes nothing.
  for (const char* m : {"reset", "reset 0.5"}) {
    SCOPED_TRACE(m);
    pd.send("rx reset auto");
    pd.send(std::string("rx ") + m);
    EXPECT_EQ(report(pd).size(), 8u) << pd.log();
  }
  pd.send("rx reset auto");
  mark = pd.line_count();
  pd.send("rx reset often");
  ASSERT_TRUE(pd.wait_for("^error: vashrx~: reset takes a number or auto, not 'often'$", 5000ms, mark))
      << pd.log();
  EXPECT_EQ(info_value(report(pd), "threshold"), "2");
}

// A sender that pauses: each pause empties the ring, and the threshold goes up by one at once;
// play-out waits for it before it plays again.
TEST(VashrxAuto, ThresholdRisesAfterEachUnderflow) {
  VashrxRig rig(1, 64, true, "16");
  ASSERT_TRUE(rig.start());
  PdProcess& pd = rig.pd();
  pd.send("rx reset auto");
  ASSERT_TRUE(sync(pd));
  int32_t counter = 1;
  for (int pause = 0; pause < 3; pause++) {
    SCOPED_TRACE(pause);
    const int t = 2 + pause;
    ASSERT_EQ(info_value(report(pd), "threshold"), std::to_string(t)) << pd.log();
    // One packet short of the threshold: play-out waits.
    rig.feed(packets(counter, t - 1));
    std::this_thread::sleep_for(60ms);
    auto waiting = report(pd);
    EXPECT_EQ(info_value(waiting, "queuesize"), std::to_string(t - 1)) << pd.log();
    const std::string under = info_value(waiting, "underflow");
    rig.feed(packets(counter, 1));
    std::this_thread::sleep_for(60ms);  // played, then dry
    auto dry = report(pd);
    EXPECT_EQ(info_value(dry, "queuesize"), "0");
    EXPECT_NE(info_value(dry, "underflow"), under);
  }
  EXPECT_EQ(info_value(report(pd), "threshold"), "5");
}

// Recurring dropouts get one line naming what was seen and what would help, no more than the
// repeat limit lets through.
TEST(VashrxAuto, RecurringDropoutsAreExplained) {
  struct Case {
    const char* name;
    const char* ring;  // the second creation argument
    int burst;         // packets sent at once
    Ms pause;          // between bursts
    const char* line;  // pattern of the explanation
  } cases[] = {
      {"stalls", "", 3, 300ms,
       "^vashrx~: the stream stopped for [0-9]+ ms \\(the sender paused, or the network held "
       "its packets\\); no threshold holds that$"},
      {"bursts", "8", 6, 12ms,
       "^vashrx~: packets arrive in bursts of up to 6; `reset auto` or a larger ring would hold "
       "them$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VashrxRig rig(1, 64, true, c.ring);
    ASSERT_TRUE(rig.start());
    PdProcess& pd = rig.pd();
    int32_t counter = 1;
    const auto end = Clock::now() + 4s;
    while (Clock::now() < end && pd.lines_matching(c.line).empty()) {
      rig.feed(packets(counter, c.burst));
      std::this_thread::sleep_for(c.pause);
    }
    EXPECT_EQ(pd.lines_matching(c.line).size(), 1u) << pd.log();
  }
}
