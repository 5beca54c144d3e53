// The figures of the fault bed: for each fault, the share of 64-frame blocks that vashrx~
// plays clean, silent or wrong, with follow off and on; then two clocks 208 ppm apart, with
// resample off and on. scripts/netfaults.sh runs this; see --help.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "fault_bed.h"

using namespace nf;

namespace {

struct Row {
  std::string name;
  Faults faults;
  int slots = 0;
  double reset = 0.5;
};

// f returns a copy with the mode and seed filled in. All rows share the seed, and a loss is a draw
// below its probability, so with the same order of arrival a datagram lost at 1 % is also lost at
// 5 % and 20 %.
std::vector<Row> rows(bool per_packet, uint64_t seed) {
  auto f = [&](Faults x) {
    x.per_packet = per_packet;
    x.seed = seed;
    return x;
  };
  Faults loss1, loss5, loss20, reorder5, dup5, delay;
  loss1.loss = 0.01;
  loss5.loss = 0.05;
  loss20.loss = 0.20;
  reorder5.reorder = 0.05;
  dup5.duplicate = 0.05;
  delay.delay_ms = 20;
  delay.jitter_ms = 5;
  return {
      {"none", f({}), 0, 0.5},
      {"loss 1 %", f(loss1), 0, 0.5},
      {"loss 5 %", f(loss5), 0, 0.5},
      {"loss 20 %", f(loss20), 0, 0.5},
      {"reorder 5 %", f(reorder5), 0, 0.5},
      {"duplicate 5 %", f(dup5), 0, 0.5},
      // Sixteen slots, half of them filled before play: 8 packets, 21 ms, cover the jitter.
      {"delay 20 \u00b1 5 ms with reordering", f(delay), 16, 0.5},
  };
}

// An empty direct selects the table and drift runs; otherwise main() does one direct run and
// ignores table and drift. slots, reset and follow serve only that direct run, as the table takes
// its ring and threshold from each Row.
struct Options {
  std::string plugins;
  double seconds = 10;
  uint64_t seed = 1;
  bool per_packet = false;
  bool table = true;
  bool drift = true;
  double drift_seconds = 60;
  double drift_every = 10;
  int drift_slots = 0;  // 0: the default ring of 4 slots
  // One run over a path made elsewhere (no proxy): --direct HOST.
  std::string direct, tx_netns, rx_netns, label = "kernel path";
  int slots = 0;
  double reset = 0.5;
  int follow = 0;
};

void usage() {
  std::puts(
      "usage: netfaults_table [options]\n"
      "  --plugins DIR        the plug-ins to load (default: this build's)\n"
      "  --seconds S          seconds classed per run (default 10)\n"
      "  --seed N             seed of the proxy's faults (default 1)\n"
      "  --packets            faults hit whole packets instead of single datagrams\n"
      "  --table-only, --drift-only\n"
      "  --drift-seconds S    length of each drift run (default 60)\n"
      "  --drift-every S      report interval of the drift runs (default 10)\n"
      "  --drift-slots S      ring of the drift runs' receivers (default 4; threshold half of it)\n"
      "one run over a path made elsewhere, without the proxy:\n"
      "  --direct HOST --tx-netns NS --rx-netns NS [--label TEXT] [--slots S] [--reset F] [--follow 0|1]");
}

// Returns false for an unknown option or an unusable duration, which main() turns into exit status
// 2. Help and a missing value end the process from in here.
bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // Reading a value advances the loop's own i, so the value is not looked at again as an option.
    auto val = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "netfaults_table: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--plugins") o.plugins = val();
    else if (a == "--seconds") o.seconds = std::atof(val());
    else if (a == "--seed") o.seed = std::strtoull(val(), nullptr, 10);
    else if (a == "--packets") o.per_packet = true;
    else if (a == "--table-only") o.drift = false;
    else if (a == "--drift-only") o.table = false;
    else if (a == "--drift-seconds") o.drift_seconds = std::atof(val());
    else if (a == "--drift-every") o.drift_every = std::atof(val());
    else if (a == "--drift-slots") o.drift_slots = std::atoi(val());
    else if (a == "--direct") o.direct = val();
    else if (a == "--tx-netns") o.tx_netns = val();
    else if (a == "--rx-netns") o.rx_netns = val();
    else if (a == "--label") o.label = val();
    else if (a == "--slots") o.slots = std::atoi(val());
    else if (a == "--reset") o.reset = std::atof(val());
    else if (a == "--follow") o.follow = std::atoi(val());
    else if (a == "--help" || a == "-h") {
      usage();
      std::exit(0);
    } else {
      std::fprintf(stderr, "netfaults_table: unknown option %s\n", a.c_str());
      usage();
      return false;
    }
  }
  // atof gives 0 for text that is not a number, so such a duration is refused here. An interval no
  // longer than the run leaves each drift run at least one sample to take.
  return o.seconds > 0 && o.drift_every > 0 && o.drift_seconds >= o.drift_every;
}

std::string pct(double p) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f %%", p);
  return b;
}

// Gives three cells joined by bars, without the outer ones, which the caller adds where it needs
// them. A failed run still fills three, so the columns stay in line.
std::string cells(const BedResult& r) {
  if (!r.failure.empty()) return "failed | | ";
  const Tally& t = r.tally;
  // No wrong block prints a bare 0. Otherwise the count follows the share, since one block in 7500
  // rounds to 0.0 % and would look the same as none.
  std::string wrong = t.wrong == 0 ? "0" : pct(t.percent(t.wrong)) + " (" + std::to_string(t.wrong) + ")";
  return pct(t.percent(t.clean)) + " | " + pct(t.percent(t.silent)) + " | " + wrong;
}

std::string details(const std::string& what, const BedResult& r) {
  std::string s = "  " + what + ": ";
  if (!r.failure.empty()) return s + "FAILED: " + r.failure + "\n" + r.logs;
  char b[512];
  std::snprintf(b, sizeof b, "%ld blocks, %ld out of order; threshold %d%s; %ld underflows, %ld overflows, %ld error lines",
                r.tally.blocks(), r.tally.out_of_order, r.threshold,
                r.slots_ok ? "" : " (ring size argument not taken)", r.underflows, r.overflows, r.rx_errors);
  s += b;
  const auto& p = r.path;
  if (p.in > 0) {
    std::snprintf(b, sizeof b, "; path: %llu datagrams, %llu dropped (%llu of %llu packets hit), %llu duplicated, %llu held back",
                  (unsigned long long)p.in, (unsigned long long)p.dropped, (unsigned long long)p.packets_hit,
                  (unsigned long long)p.packets, (unsigned long long)p.duplicated, (unsigned long long)p.held);
    s += b;
  }
  s += "\n";
  for (auto& e : r.rx_error_examples) s += "      " + e + "\n";
  for (auto& e : r.tally.wrong_examples) s += "      wrong: " + e + "\n";
  return s;
}

BedConfig base(const Options& o) {
  BedConfig c;
  c.plugin_dir = o.plugins;
  c.capture_s = o.seconds;
  return c;
}

// Runs each row with follow off and then on, one run at a time. The notes are collected and
// printed after the last row, so that nothing breaks up the table.
int table(const Options& o) {
  std::printf("Faults on %s, seed %llu: vashtx~ 8 -> proxy -> vashrx~ 8, float, 48000 Hz, %g s (%ld blocks) "
              "classed per run\n\n",
              o.per_packet ? "whole packets" : "single datagrams", (unsigned long long)o.seed, o.seconds,
              std::lround(o.seconds * 48000 / kBlock));
  std::printf("| fault | follow 0: clean | silent | wrong | follow 1: clean | silent | wrong |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  std::string notes;
  bool follow = true;  // until the receiver refuses it
  for (const Row& row : rows(o.per_packet, o.seed)) {
    BedConfig c = base(o);
    c.faults = row.faults;
    c.slots = row.slots;
    c.reset = row.reset;
    const BedResult plain = run_bed(c);
    std::string second = "n/a | n/a | n/a";
    notes += details("follow 0, " + row.name, plain);
    if (follow) {
      // The same config goes again, seed and faults included, so the two halves of a row differ in
      // follow alone.
      c.follow = true;
      const BedResult f = run_bed(c);
      // A receiver without the method leaves n/a in this row and all later ones, as follow stays
      // false and the second run is skipped. A run that failed is not taken as a refusal and shows
      // as failed.
      if (f.failure.empty() && !f.follow_ok) {
        follow = false;
        notes += "  follow 1: vashrx~ has no method for 'follow' yet\n";
      } else {
        second = cells(f);
        notes += details("follow 1, " + row.name, f);
      }
    }
    std::printf("| %s | %s | %s |\n", row.name.c_str(), cells(plain).c_str(), second.c_str());
    std::fflush(stdout);
  }
  std::printf("\nPer run:\n%s\n", notes.c_str());
  return 0;
}

int drift(const Options& o) {
  struct Run {
    int rx_rate;
    bool resample;
    std::future<DriftResult> result;
  };
  std::vector<Run> runs;
  // The nesting fixes the order: 48010 off, 48010 on, 47990 off, 47990 on. The printing loop
  // relies on it, taking k as the run with resample off and k + 1 as the one with it on.
  for (int rate : {48010, 47990})
    for (bool rs : {false, true}) {
      BedConfig c = base(o);
      c.rx_rate = rate;
      c.resample = rs;
      c.slots = o.drift_slots;
      // launch::async gives each run its own thread; the default policy could put a run off until
      // get(). c is copied because it ends with this pass of the loop, while o outlives the
      // futures, which are all waited for below.
      runs.push_back({rate, rs, std::async(std::launch::async, [c, &o] {
                        return run_drift(c, o.drift_seconds, o.drift_every);
                      })});
    }
  // The threshold printed is half the ring because these runs keep the default reset of 0.5: 4
  // slots give 2, 16 give 8.
  const int slots = o.drift_slots ? o.drift_slots : 4;
  std::printf("Two clocks: sender -r 48000, receiver -r 48010 (+208 ppm) or -r 47990 (-208 ppm); threshold %d "
              "of %d slots; all four runs at once, %g s each\n",
              slots / 2, slots, o.drift_seconds);
  std::vector<DriftResult> res;
  for (auto& r : runs) res.push_back(r.result.get());
  for (size_t k = 0; k < runs.size(); k += 2) {
    const DriftResult& off = res[k];
    const DriftResult& on = res[k + 1];
    std::printf("\nreceiver -r %d\n\n", runs[k].rx_rate);
    std::printf("| t (s) | resample 0: queue | average | underflows | overflows | resample 1: queue | average | "
                "underflows | overflows | ratio |\n|---|---|---|---|---|---|---|---|---|---|\n");
    if (!off.failure.empty()) std::printf("resample 0 FAILED: %s\n%s", off.failure.c_str(), off.logs.c_str());
    if (!on.failure.empty()) std::printf("resample 1 FAILED: %s\n%s", on.failure.c_str(), on.logs.c_str());
    const bool on_ok = on.failure.empty() && on.resample_ok;
    // Rows follow the run without resample. The other run's cells are n/a when it failed, refused
    // the message or has fewer samples.
    for (size_t i = 0; i < off.samples.size(); i++) {
      const DriftSample& a = off.samples[i];
      std::printf("| %.0f | %ld | %.1f | %ld | %ld | ", a.t, a.queue, a.average, a.underflows, a.overflows);
      if (on_ok && i < on.samples.size()) {
        const DriftSample& b = on.samples[i];
        std::printf("%ld | %.1f | %ld | %ld | %s |\n", b.queue, b.average, b.underflows, b.overflows,
                    b.ratio.empty() ? "?" : b.ratio.c_str());
      } else {
        std::printf("n/a | n/a | n/a | n/a | n/a |\n");
      }
    }
    if (on.failure.empty() && !on.resample_ok) std::printf("(resample 1: vashrx~ has no method for 'resample' yet)\n");
  }
  std::fflush(stdout);
  return 0;
}

// Leaves the proxy out, so the sender connects to the given host itself. Each namespace is passed
// on twice: in the command prefix that starts the process, and by name for its control socket.
int direct(const Options& o) {
  BedConfig c = base(o);
  c.proxy = false;
  c.rx_address = o.direct;
  c.tx_netns = o.tx_netns;
  c.rx_netns = o.rx_netns;
  if (!o.tx_netns.empty()) c.tx_prefix = {"ip", "netns", "exec", o.tx_netns};
  if (!o.rx_netns.empty()) c.rx_prefix = {"ip", "netns", "exec", o.rx_netns};
  c.slots = o.slots;
  c.reset = o.reset;
  c.follow = o.follow != 0;
  const BedResult r = run_bed(c);
  // First line: the three cells, for a table the caller assembles; then the run's details.
  if (c.follow && r.failure.empty() && !r.follow_ok) {
    std::printf("n/a | n/a | n/a\n  follow 1, %s: vashrx~ has no method for 'follow' yet\n", o.label.c_str());
    return 0;
  }
  std::printf("%s\n%s", cells(r).c_str(), details("follow " + std::to_string(o.follow) + ", " + o.label, r).c_str());
  std::fflush(stdout);
  // Only a failed run gives 1; wrong blocks show in the output but not in the exit status.
  return r.failure.empty() ? 0 : 1;
}

}  // namespace

// Exit status 2 means bad options. A direct run passes on its own status; after the table and
// drift runs it is 0, and their failures show only in the printed text.
int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return 2;
  if (!o.direct.empty()) return direct(o);
  if (o.table) table(o);
  if (o.table && o.drift) std::printf("\n");
  if (o.drift) drift(o);
  return 0;
}
