// The link on real audio periods (two JACK dummy servers) and on busy -nosound Pds: one table
// of cases. CMake registers the ones named in its lists as tests (tests/jackbed/CMakeLists.txt);
// every case also runs by hand and prints a row of figures:
//
//   test_jackbed --table [--jobs N] [CASE...]    (no CASE: every case but those beyond the rings)
//
// With VASH_JACKBED_KEEP=<folder> the table keeps each case's capture there as <case>.wav.
//
// Each case streams a 997 Hz sine for start_s + window_s seconds and looks at the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "jack_bed.h"

using namespace jb;

namespace {

LinkSetup jack(int tx_period, int rx_period, std::string rx_args = "",
               std::vector<std::string> messages = {}) {
  LinkSetup s;
  s.tx_period = tx_period;
  s.rx_period = rx_period;
  s.rx_args = std::move(rx_args);
  s.rx_messages = std::move(messages);
  return s;
}

// Two -nosound Pds (DSP paced by the system clock) with half the machine's cores busy.
LinkSetup busy(std::string rx_args = "", std::vector<std::string> messages = {}) {
  LinkSetup s = jack(0, 0, std::move(rx_args), std::move(messages));
  s.jack = false;
  s.busy = half_the_cores();
  return s;
}

// The receiver's clock 10 Hz faster than the sender's, the window from 12 s to 42 s.
LinkSetup drifting(LinkSetup s) {
  s.rx_rate = 48010;
  s.start_s = 12;
  return s;
}

struct Case {
  const char* name;
  LinkSetup setup;
  // Limits over the window; a case without them only measures.
  std::optional<int> max_underflows, max_overflows;
  std::optional<int> max_threshold;  // of a receiver that reports one
  const char* what;                  // the row's label in the table
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // The figures of the rings as they are.
      {"jack_256_256_default", jack(256, 256), {}, {}, {}, "256 / 256, default ring"},
      {"jack_256_1024_default", jack(256, 1024), {}, {}, {}, "256 / 1024, default ring"},
      {"jack_256_256_s16_t3", jack(256, 256, "16", {"reset 0.1875"}), {}, {}, {},
       "256 / 256, [vashrx~ 1 16] reset 0.1875 (threshold 3)"},
      // The smallest fixed thresholds that hold, for what reset auto is to settle near.
      {"jack_256_256_s16_t1", jack(256, 256, "16", {"reset 0.0625"}), {}, {}, {},
       "256 / 256, [vashrx~ 1 16] reset 0.0625 (threshold 1)"},
      {"jack_256_256_s16_t2", jack(256, 256, "16", {"reset 0.125"}), {}, {}, {},
       "256 / 256, [vashrx~ 1 16] reset 0.125 (threshold 2)"},
      {"jack_256_1024_s16_t1", jack(256, 1024, "16", {"reset 0.0625"}), {}, {}, {},
       "256 / 1024, [vashrx~ 1 16] reset 0.0625 (threshold 1)"},
      {"jack_256_1024_s16_t2", jack(256, 1024, "16", {"reset 0.125"}), {}, {}, {},
       "256 / 1024, [vashrx~ 1 16] reset 0.125 (threshold 2)"},
      {"jack_256_1024_s16_t3", jack(256, 1024, "16", {"reset 0.1875"}), {}, {}, {},
       "256 / 1024, [vashrx~ 1 16] reset 0.1875 (threshold 3)"},
      {"jack_256_1024_s16_t4", jack(256, 1024, "16", {"reset 0.25"}), {}, {}, {},
       "256 / 1024, [vashrx~ 1 16] reset 0.25 (threshold 4)"},
      {"jack_256_1024_s16_t5", jack(256, 1024, "16", {"reset 0.3125"}), {}, {}, {},
       "256 / 1024, [vashrx~ 1 16] reset 0.3125 (threshold 5)"},
      {"jack_256_1024_s16_t6", jack(256, 1024, "16", {"reset 0.375"}), {}, {}, {},
       "256 / 1024, [vashrx~ 1 16] reset 0.375 (threshold 6)"},
      {"jack_256_1024_s16_t7", jack(256, 1024, "16", {"reset 0.4375"}), {}, {}, {},
       "256 / 1024, [vashrx~ 1 16] reset 0.4375 (threshold 7)"},
      {"jack_drift_default_resample", drifting(jack(256, 256, "", {"resample 1"})), {}, {}, {},
       "256 / 256, 48000 / 48010 Hz, default ring, resample 1"},
      {"busy_default", busy(), {}, {}, {}, "-nosound, busy, default ring"},
      {"busy_s16_t3", busy("16", {"reset 0.1875"}), {}, {}, {},
       "-nosound, busy, [vashrx~ 1 16] reset 0.1875 (threshold 3)"},
      {"busy_s16_t4", busy("16", {"reset 0.25"}), {}, {}, {},
       "-nosound, busy, [vashrx~ 1 16] reset 0.25 (threshold 4)"},
      {"busy_s16_t8", busy("16", {"reset 0.5"}), {}, {}, {},
       "-nosound, busy, [vashrx~ 1 16] reset 0.5 (threshold 8)"},
      {"busy_drift_default_resample", drifting(busy("", {"resample 1"})), {}, {}, {},
       "-nosound, busy, 48000 / 48010 Hz, default ring, resample 1"},

      // What holds: a ring with room for the bursts, the default ring (room above its
      // threshold, an overflow drops one packet), reset auto, resampling on the default ring.
      {"jack_256_256_s16_t4", jack(256, 256, "16", {"reset 0.25"}), 0, 0, {},
       "256 / 256, [vashrx~ 1 16] reset 0.25 (threshold 4)"},
      {"jack_256_1024_s16_t8", jack(256, 1024, "16", {"reset 0.5"}), 0, 0, {},
       "256 / 1024, [vashrx~ 1 16] reset 0.5 (threshold 8)"},
      {"holds_jack_256_256_default", jack(256, 256), 0, 0, {}, "256 / 256, default ring"},
      // The smallest fixed threshold with no underflow in the window is 1 at both period
      // pairs (jack_*_s16_t1: the underflows of its first seconds raise its queue): reset auto
      // is to settle within 2 packets of it at 256 / 1024, within 1 at 256 / 256.
      {"holds_jack_256_1024_auto", jack(256, 1024, "16", {"reset auto"}), 0, 0, 3,
       "256 / 1024, [vashrx~ 1 16], reset auto"},
      {"holds_jack_256_256_auto", jack(256, 256, "", {"reset auto"}), 0, 0, 2,
       "256 / 256, default ring, reset auto"},
      {"holds_jack_drift_resample", drifting(jack(256, 256, "", {"resample 1"})), 0, 0, {},
       "256 / 256, 48000 / 48010 Hz, default ring, resample 1"},
      {"holds_busy_drift_resample", drifting(busy("", {"resample 1"})), 0, 0, {},
       "-nosound, busy, 48000 / 48010 Hz, default ring, resample 1"},

      // Beyond the default ring: a period of 1024 frames takes 8 packets at once, and its 8
      // slots hold 7 waiting. The receiver says so ("... more than this ring holds").
      {"beyond_jack_256_1024_default", jack(256, 1024), 0, 0, {}, "256 / 1024, default ring"},
  };
  return all;
}

const Case* find_case(const std::string& name) {
  for (auto& c : cases())
    if (name == c.name) return &c;
  return nullptr;
}

std::string describe(const Case& c, const LinkResult& r) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "%d overflows, %d underflow blocks, %.2f %% played as silence (%d silences), %d skips%s%s"
                " over %d s from %d s (before: %d overflows, %d underflow blocks); average queue %s",
                r.overflows, r.underflows, 100 * r.lost(), r.silences, r.jumps,
                r.threshold.empty() ? "" : ", threshold ", r.threshold.c_str(), c.setup.window_s,
                c.setup.start_s, r.startup_overflows, r.startup_underflows, r.average.c_str());
  return buf;
}

constexpr int kStallBlocks = 16;
constexpr int kBusyCores = 4;
constexpr int kStallPackets = 2;

class Link : public ::testing::TestWithParam<Case> {};

TEST_P(Link, Holds) {
  const Case& c = GetParam();
  // Two Pds at real-time priority beside a load of half the processors: with fewer than four,
  // the load leaves them a processor or less, and the case would measure that, not the link.
  if (c.setup.busy > 0 && usable_cores() < kBusyCores)
    GTEST_SKIP() << "a busy case needs " << kBusyCores << " processors, this run has "
                 << usable_cores();
  // A JACK server runs its periods, and Pd's DSP with them, at real-time priority where the
  // system gives it (jackd's default); without it the case measures how the machine
  // schedules them, not the link.
  if (c.setup.jack && !may_run_realtime())
    GTEST_SKIP() << "needs real-time priority (as root, or a user with rtprio) to hold the link";
  const LinkResult r = run_link(c.setup);
  if (!r.skipped.empty()) GTEST_SKIP() << "the JACK bed cannot run here: " << r.skipped;
  ASSERT_TRUE(r.error.empty()) << r.error;
  std::printf("[ jackbed  ] %s: %s\n", c.name, describe(c, r).c_str());
  EXPECT_GT(r.frames, 0);
  EXPECT_TRUE(r.breaks_counted()) << "a break the receiver did not count: " << describe(c, r);
  // The bed shares the machine with the rest of the suite (and with a sanitizer's slowdown):
  // one stall of a Pd or a JACK server may cost one short break, a silence of up to 16 blocks
  // or two packets dropped. A ring that cannot hold the link breaks every few seconds (the
  // table, --table, gives the real figures).
  if (c.max_underflows) {
    EXPECT_LE(r.underflows, *c.max_underflows + kStallBlocks) << describe(c, r);
    EXPECT_LE(r.dry_breaks(), 1) << describe(c, r);
  }
  if (c.max_overflows) {
    EXPECT_LE(r.overflows, *c.max_overflows + kStallPackets) << describe(c, r);
  }
  if (c.max_threshold) {
    ASSERT_FALSE(r.threshold.empty()) << "no threshold in the report\n" << r.log;
    EXPECT_LE(std::stoi(r.threshold), *c.max_threshold);
  }
}

INSTANTIATE_TEST_SUITE_P(Bed, Link, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --table: the cases named (or all but those beyond the rings), `jobs` at a time, busy ones together
// under one load after the others.
int table(const std::vector<std::string>& names, int jobs) {
  std::vector<const Case*> todo;
  for (auto& n : names) {
    const Case* c = find_case(n);
    if (!c) {
      std::fprintf(stderr, "no case %s\n", n.c_str());
      return 2;
    }
    todo.push_back(c);
  }
  if (todo.empty())
    for (auto& c : cases())
      if (std::strncmp(c.name, "beyond_", 7) != 0) todo.push_back(&c);
  std::stable_partition(todo.begin(), todo.end(), [](const Case* c) { return c->setup.busy == 0; });

  std::printf("| case | sender / receiver | start-up overflows / underflow blocks | overflows | underflow blocks"
              " | played as silence (silences) | skips | average queue | threshold |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  int failed = 0;
  for (size_t i = 0; i < todo.size();) {
    // One batch: up to `jobs` cases of the same kind; a busy batch shares one load.
    const bool loaded = todo[i]->setup.busy > 0;
    std::vector<const Case*> batch;
    while (i < todo.size() && (todo[i]->setup.busy > 0) == loaded && batch.size() < static_cast<size_t>(jobs))
      batch.push_back(todo[i++]);
    std::optional<BusyLoad> load;
    if (loaded) load.emplace(half_the_cores());
    std::vector<std::future<LinkResult>> runs;
    for (auto* c : batch) {
      LinkSetup s = c->setup;
      s.busy = 0;  // the batch's load
      if (const char* keep = getenv("VASH_JACKBED_KEEP")) s.keep = std::string(keep) + "/" + c->name + ".wav";
      runs.push_back(std::async(std::launch::async, [s] { return run_link(s); }));
    }
    for (size_t k = 0; k < batch.size(); k++) {
      const LinkResult r = runs[k].get();
      const Case& c = *batch[k];
      if (!r.skipped.empty() || !r.error.empty()) {
        const std::string why = r.skipped.empty() ? r.error : r.skipped;
        std::printf("| %s | %s | not run: %s |\n", c.name, c.what, why.substr(0, why.find('\n')).c_str());
        std::fprintf(stderr, "%s: %s\n", c.name, (r.skipped + r.error).c_str());
        failed++;
        continue;
      }
      std::printf("| %s | %s | %d / %d | %d | %d | %.2f %% (%d) | %d | %s | %s |\n", c.name, c.what,
                  r.startup_overflows, r.startup_underflows, r.overflows, r.underflows, 100 * r.lost(),
                  r.silences, r.jumps, r.average.c_str(), r.threshold.c_str());
      if (!r.breaks_counted()) {
        std::fprintf(stderr, "%s: a break the receiver did not count\n", c.name);
        failed++;
      }
    }
    std::fflush(stdout);
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--table") == 0) {
    int jobs = 3;  // JACK links beyond three wait for a slot anyway
    std::vector<std::string> names;
    for (int i = 2; i < argc; i++) {
      if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc)
        jobs = std::max(1, std::atoi(argv[++i]));
      else
        names.push_back(argv[i]);
    }
    if (const std::string why = jack_unavailable(); !why.empty())
      std::fprintf(stderr, "note: the JACK cases cannot run here: %s\n", why.c_str());
    return table(names, jobs);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
