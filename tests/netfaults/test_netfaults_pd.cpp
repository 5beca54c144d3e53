// vashtx~ 8 -> fault proxy -> vashrx~ 8 in two real Pd processes, the receiver's outlets
// classed block by block against the numbered signal (see fault_bed.h).
//
// The key invariant: whatever the path does to single datagrams, every block the receiver
// plays is exactly a block that was sent, or silence.
#include <gtest/gtest.h>

#include "fault_bed.h"

using namespace nf;

namespace {

constexpr double kCapture = 4;  // seconds classed per run: 3000 blocks

struct Row {
  const char* name;
  Faults faults;
  int slots;  // [vashrx~ 8 slots], 0 for the default ring
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name << " (" << r.faults.describe() << ")"; }

Faults loss(double p) {
  Faults f;
  f.loss = p;
  return f;
}
Faults reorder(double p) {
  Faults f;
  f.reorder = p;
  return f;
}
Faults duplicate(double p) {
  Faults f;
  f.duplicate = p;
  return f;
}
Faults jitter(double delay, double jitter) {
  Faults f;
  f.delay_ms = delay;
  f.jitter_ms = jitter;
  return f;
}

std::string explain(const BedResult& r) {
  std::string s = r.failure;
  for (auto& e : r.tally.wrong_examples) s += "\n  " + e;
  for (auto& e : r.rx_error_examples) s += "\n  " + e;
  return s + "\n" + r.logs;
}

BedResult run(const Row& row, bool follow) {
  BedConfig c;
  c.faults = row.faults;
  c.slots = row.slots;
  c.reset = 0.5;  // half the ring before play: 2 of 4 slots, 8 of 16
  c.follow = follow;
  c.capture_s = kCapture;
  c.settle_s = 1;
  return run_bed(c);
}

class NoWrongBlock : public ::testing::TestWithParam<Row> {};

// Each lost, repeated or displaced datagram may cost the packet it belonged to, never more:
// no block played with shifted channels or foreign bytes, and the console is not flooded
// (repeated lines of one cause at most once a second).
void expect_sound(const BedResult& r, const Row& row) {
  ASSERT_TRUE(r.failure.empty()) << explain(r);
  EXPECT_EQ(r.tally.blocks(), static_cast<long>(kCapture * 48000 / kBlock));
  EXPECT_EQ(r.tally.wrong, 0) << row.name << ": " << r.tally.clean << " clean, " << r.tally.silent
                              << " silent" << explain(r);
  EXPECT_LE(r.rx_errors, static_cast<long>(5 * (kCapture + 1)))
      << "error lines in " << kCapture << " s" << explain(r);
  EXPECT_GT(r.tally.clean, 0) << explain(r);
}

TEST_P(NoWrongBlock, FollowOff) {
  const BedResult r = run(GetParam(), false);
  expect_sound(r, GetParam());
}

// The same with the ring placing packets by their counters; skipped while the receiver has
// no "follow" method (or, for a ring size, no second argument).
TEST_P(NoWrongBlock, FollowOn) {
  const BedResult r = run(GetParam(), true);
  if (r.failure.empty() && !r.follow_ok) GTEST_SKIP() << "vashrx~ has no method for 'follow' yet";
  if (r.failure.empty() && !r.slots_ok) GTEST_SKIP() << "vashrx~ takes no ring size yet";
  expect_sound(r, GetParam());
}

const Row kClean{"none", {}, 0};
const Row kLoss5{"loss_5", loss(0.05), 0};
const Row kReorder5{"reorder_5", reorder(0.05), 0};
const Row kDuplicate5{"duplicate_5", duplicate(0.05), 0};
// 8 of 16 slots (21 ms) before play cover a jitter of 10 ms from end to end; a datagram's
// delay is its own, so headers and payloads overtake one another too.
const Row kJitter{"delay_20_jitter_5", jitter(20, 5), 16};

auto row_name = [](const auto& info) { return std::string(info.param.name); };

// The faulty rows played wrong blocks before the receiver paired headers and payloads
// soundly: a lost, repeated or displaced datagram made the next payload's first 24 bytes a
// header, or the next header 24 bytes of payload.
INSTANTIATE_TEST_SUITE_P(Faults, NoWrongBlock,
                         ::testing::Values(kClean, kLoss5, kReorder5, kDuplicate5, kJitter),
                         row_name);

// With follow off, a lost datagram costs at most the packet it belonged to: 1 % of the
// datagrams lost (2 % of the packets) leaves at least 97 % of the blocks clean. (Before the
// pairing was sound a lost header restarted the stream: about 95 % clean.)
TEST(Loss, OnePercentLeavesNinetySevenPercentClean) {
  const Row row{"loss_1", loss(0.01), 0};
  const BedResult r = run(row, false);
  ASSERT_TRUE(r.failure.empty()) << explain(r);
  EXPECT_GE(r.tally.percent(r.tally.clean), 97.0)
      << r.tally.clean << " clean, " << r.tally.silent << " silent, " << r.tally.wrong << " wrong; "
      << r.path.packets_hit << " of " << r.path.packets << " packets lost a datagram" << explain(r);
}

// What following the counters gains, with faults on whole packets: a lost packet costs its
// own two blocks and no more (loss p % -> at least (100 - 1.5 p) % clean), a repeated one is
// dropped and a late one still in the ring is played in its place (>= 98 % clean), and 8 of
// 16 slots cover a jitter of 10 ms from end to end (>= 95 %). On single datagrams these
// shares cannot be reached by any receiver: losing either datagram of a packet loses the
// packet, so loss of p % of the datagrams costs about 2p % of the packets, and a header
// displaced past its payload cannot be paired. Skipped while vashrx~ has no "follow".
struct Goal {
  Row row;
  double clean_percent;
};
void PrintTo(const Goal& g, std::ostream* os) { PrintTo(g.row, os); }

class FollowGoal : public ::testing::TestWithParam<Goal> {};

TEST_P(FollowGoal, CleanShare) {
  const Goal& g = GetParam();
  Row row = g.row;
  row.faults.per_packet = true;
  const BedResult r = run(row, true);
  if (r.failure.empty() && !r.follow_ok) GTEST_SKIP() << "vashrx~ has no method for 'follow' yet";
  if (r.failure.empty() && !r.slots_ok) GTEST_SKIP() << "vashrx~ takes no ring size yet";
  ASSERT_TRUE(r.failure.empty()) << explain(r);
  EXPECT_EQ(r.tally.wrong, 0) << explain(r);
  EXPECT_GE(r.tally.percent(r.tally.clean), g.clean_percent)
      << row.name << ": " << r.tally.clean << " clean, " << r.tally.silent << " silent; "
      << r.underflows << " underflows, " << r.overflows << " overflows; " << r.path.packets_hit << " of "
      << r.path.packets << " packets lost" << explain(r);
}

INSTANTIATE_TEST_SUITE_P(Packets, FollowGoal,
                         ::testing::Values(Goal{{"loss_1", loss(0.01), 0}, 98.5},
                                           Goal{{"reorder_5", reorder(0.05), 0}, 98},
                                           Goal{{"duplicate_5", duplicate(0.05), 0}, 98},
                                           Goal{{"delay_20_jitter_5", jitter(20, 5), 16}, 95}),
                         [](const auto& info) { return std::string(info.param.row.name); });

}  // namespace
