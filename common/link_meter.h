// How a stream's packets arrive, measured against the receiver's own play-out, and the
// start-up threshold that holds them: the core of the receiver's `reset auto`, free of Pd.
//
// The meter's clock is the play-out itself: every block played moves it on by its frames, and
// a packet that completes is stamped with the frames played so far. Packets that come with no
// block played between them are one burst (a sender that sends its audio period's packets at
// once, a receiver that plays a period's blocks in a row and none while the next period's
// packets come in). The lateness of a burst is its stamp less its place in the stream (its
// first counter times the packet's frames): a steady stream keeps one lateness whatever its
// bursts, and network jitter spreads it.
//
// The threshold: play-out that restarts after an underflow waits for threshold packets, so it
// starts again on the packets that came late, and holds as long as none comes later than
// those did. So the meter starts low (the smallest threshold and a packet's margin), adds one
// at once with each run of underflows (the half then makes the empty ring wait for it), and
// takes one off after each calm period without an underflow, which shows at the next start.
//
// What it measures also explains recurring underflows: stalls (a gap in arrivals longer than
// the ring could ever hold), packets lost on the way (gaps in the counters), a sender whose
// clock is slower, bursts larger than the ring holds, the lateness spread by jitter.
//
// Everything runs in one thread, with no allocation and no system call.
#pragma once

#include <cstdint>

namespace vash {

struct LinkMeterConfig {
  int frames_per_packet = 128;
  int max_threshold = 3;         // the ring's largest start-up threshold
  int window_packets = 512;      // packets per measuring window (the spread covers 1-2)
  int margin_frames = 64;        // added to the spread before it is rounded to packets
  int start_threshold = 2;       // of reset auto: the smallest, plus a packet's margin
  double samplerate = 48000;     // of the play-out, until set_samplerate
  double calm_seconds = 20;      // calm this long, the threshold steps down
  double advice_seconds = 10;    // underflow runs and overflows are counted over this long ...
  int advice_runs = 4;           // ... and this many make an explanation due
  double stall_seconds = 0.2;    // a gap in arrivals at least this long is a stall
  double rate_seconds = 5;       // the sender's rate is measured over windows this long
  double rate_tolerance = 0.005; // a rate further off than this (relative) is said once
};

// Why underflows recur, as far as the measurements tell.
struct LinkAdvice {
  enum Kind {
    kNone,
    kBursts,  // packets: the largest burst; threshold: the one in use; max: the ring's most
    kStall,   // ms: the longest gap in arrivals
    kLoss,    // packets: lost on the way, of: packets sent meanwhile
    kSlow,    // percent: how much slower packets arrive than they play
    kLate,    // none of those; ms: the lateness spread by jitter
  };
  Kind kind = kNone;
  int packets = 0;
  int of = 0;
  int threshold = 0;
  int max = 0;
  double ms = 0;
  double percent = 0;
};

class LinkMeter {
 public:
  explicit LinkMeter(const LinkMeterConfig& c = {});

  void set_samplerate(double sr);
  double samplerate() const { return samplerate_; }
  // Follow the link: the threshold starts at the config's start_threshold.
  void start_auto();
  void stop_auto() { auto_ = false; }
  bool automatic() const { return auto_; }
  // The threshold the meter decides (meaningful while automatic).
  int threshold() const { return held_; }
  // Packets a start at the earliest burst would need to hold the latest one (the lateness
  // spread of the last windows in packets, plus one and the margin).
  int need() const;

  // A new stream (a new port, a reset of the ring by a failed read): measurements forgotten.
  void new_stream();

  // A packet completed, with its counter; `overflow`: the ring had to drop packets for it.
  // True when the threshold changed.
  bool arrival(int32_t counter, bool overflow);
  // One play-out block of n frames; `underflow`: the ring was empty and played silence.
  // True when the threshold changed (the first block of a run of underflows raises it).
  bool tick(int n, bool underflow);

  // An explanation, once it is due (then counted again from zero; at most one per advice
  // period), or kind kNone; `in_use` is the ring's threshold when the meter does not decide it.
  LinkAdvice advice(int in_use);

  // The sender's sample rate, once per stream, when it is off from the play-out's: the
  // counters' advance against the frames played, over two windows in a row that agree
  // (rounded to a usual rate when near one, else to 100 Hz). 0 when there is nothing to say.
  int rate_mismatch();

 private:
  int64_t seconds_frames(double s) const { return static_cast<int64_t>(s * samplerate_); }
  void new_epoch(int32_t counter);
  void close_window();
  // The lateness of the first packet of a burst.
  void measure(int32_t counter, int64_t now, int64_t limit);
  int packets_of(int64_t spread_frames, int64_t margin) const;
  // Latest less earliest lateness over the windows kept, in frames.
  int64_t spread() const;
  void clamp_held();
  // Forgets what explains the underflows so far.
  void clear_advice();
  // The sender's rate is measured afresh from this packet on.
  void new_rate_window(int32_t counter);
  void measure_rate(int32_t counter);

  const LinkMeterConfig cfg_;
  double samplerate_;
  bool auto_ = false;
  int held_ = 1;

  int64_t frames_ = 0;  // played since creation
  // The current epoch: lateness is counted from its first packet.
  bool started_ = false;
  int32_t base_counter_ = 0;
  int32_t last_counter_ = 0;
  int64_t last_arrival_ = 0;
  // Lateness of the current window and of the one before it.
  int64_t cur_min_ = 0, cur_max_ = 0;
  int cur_count_ = 0;
  bool prev_valid_ = false;
  int64_t prev_min_ = 0, prev_max_ = 0;

  // Packets of the current burst (arrivals with no block played between them).
  int group_ = 0;
  bool ticked_ = false;
  // Calm (no underflow) since then.
  int64_t calm_since_ = 0;

  // Underflow runs and what explains them, since advice_start_.
  bool in_run_ = false;
  int runs_ = 0;
  int64_t advice_start_ = 0;
  int64_t longest_gap_ = 0;  // of the stalls
  int lost_ = 0;
  int sent_ = 0;          // packets the counters say were sent
  int64_t span_frames_ = 0;  // frames played while those arrived, stalls left out
  int worst_burst_ = 0;    // packets of the largest burst
  bool overflowed_ = false;
  bool advised_ = false;  // an explanation was given in this stream

  // The sender's rate: the current window's first counter and frame, the last window's ratio.
  bool rate_started_ = false;
  int32_t rate_counter_ = 0;
  int64_t rate_frames_ = 0;
  double rate_prev_ = 0;  // 0: no window before this one
  bool rate_said_ = false;  // in this stream
  int rate_due_ = 0;        // Hz, to be said
};

}  // namespace vash
