// A bed with real audio periods: two JACK servers on the dummy back end (no sound card, no
// root), each with a Pd on -jack, so that each Pd computes its DSP blocks in bursts of one
// period as it does on a sound card. A [vashtx~ 1] in one sends a 997 Hz sine to a
// [vashrx~ 1 ...] in the other; run_link() measures what the receiver counts and what it
// plays over a window of the stream. The same link also runs on two -nosound Pds, with part
// of the machine's cores kept busy.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "pd_harness.h"

namespace jb {

using namespace vt;

// One `jackd -n <unique name> -d dummy -r RATE -p PERIOD`, killed with its process group when
// the object goes (and when the process that started it dies).
class JackServer {
 public:
  JackServer(int rate, int period, Ms timeout = 8000ms);
  ~JackServer();
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  bool up() const { return up_; }
  // Not up because JACK has no room for another server on this machine (it keeps eight).
  bool full() const { return full_; }
  const std::string& name() const { return name_; }
  // Why it is not up (with what jackd said), empty when it is.
  const std::string& why() const { return why_; }
  // True once `jack_lsp -s NAME` lists a port whose name contains `port`.
  bool has_port(const std::string& port) const;

 private:
  void start(int rate, int period, Ms timeout);
  void stop();
  std::string name_, dir_, why_;
  pid_t pid_ = -1;
  bool up_ = false;
  bool full_ = false;
};

// Empty when a JACK server can start here; else why not (checked once per process).
std::string jack_unavailable();

// `n` processes that spin on a core each, ended with the object (and by themselves after
// `max` at the latest).
class BusyLoad {
 public:
  explicit BusyLoad(int n, std::chrono::seconds max = std::chrono::seconds(180));
  ~BusyLoad();
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

 private:
  std::vector<pid_t> pids_;
};
// The processors this process may run on, and half of them (at least 1).
int usable_cores();
int half_the_cores();

struct LinkSetup {
  bool jack = true;          // on two JACK servers; else two -nosound Pds
  int tx_period = 256;       // frames of a JACK period, sender's and receiver's side
  int rx_period = 256;
  int tx_rate = 48000;
  int rx_rate = 48000;
  std::string rx_args;       // after "vashrx~ 1", e.g. "16"
  std::vector<std::string> rx_messages;  // to the receiver before the stream, e.g. "reset 0.25"
  int start_s = 10;          // the window begins this long after the sender has connected
  int window_s = 30;         // and lasts this long
  int busy = 0;              // cores kept busy meanwhile (BusyLoad)
  std::string keep;          // where to copy the capture (a WAV file), if anywhere
};

// What the receiver counted and played over the window.
struct LinkResult {
  std::string error;         // set when the link could not be run; then nothing else holds
  std::string skipped;       // set when the bed cannot run here
  int startup_overflows = 0;   // before the window (since the receiver's reset)
  int startup_underflows = 0;  // (they raise the queue a small threshold starts with)
  std::string average;       // the receiver's average queue at the end, in packets
  int overflows = 0;
  int underflows = 0;        // blocks played as silence
  std::string threshold;     // the receiver's "threshold" report, when it gives one
  long frames = 0;           // frames captured
  long silent_frames = 0;    // in runs of silence (16 zeros or more)
  int silences = 0;          // such runs
  int jumps = 0;             // breaks in the sine with no silence: received audio skipped
  // The receiver resampled (resample 1). Its converter rings out into a moment the ring ran
  // dry and starts again with a transient of its own, so a dry moment shorter than a block
  // or two leaves no 16 zeros in a row: it shows as a skip, not a silence.
  bool resampled = false;
  // Every break the receiver counted: each silence needs an underflow or an overflow, each
  // skip an overflow (or, resampled, either).
  bool breaks_counted() const {
    return resampled ? silences + jumps <= underflows + overflows
                     : silences <= underflows + overflows && jumps <= overflows;
  }
  // The breaks of the ring running dry: its silences, and resampled the skips beyond the
  // overflows'.
  int dry_breaks() const { return silences + (resampled && jumps > overflows ? jumps - overflows : 0); }
  double lost() const { return frames ? double(silent_frames) / double(frames) : 0; }
  std::string log;           // both consoles, for failure messages
};

LinkResult run_link(const LinkSetup& s);

// Breaks in a captured 997 Hz sine at `rate`: runs of silence and jumps of its phase.
void find_breaks(const std::vector<float>& x, int rate, LinkResult& r);

}  // namespace jb
