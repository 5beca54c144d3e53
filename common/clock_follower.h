// Following the sender's sample clock, free of Pd: a resampler between the jitter ring and the
// outlets that plays the stream at the rate it arrives, so the ring neither runs dry nor
// overflows when the sender's sound card runs a little faster or slower than ours.
//
// Two clock estimators turn noisy time stamps into clean periods: one on the arrival times of
// the packets, one on the times of our own DSP blocks; their quotient is the ratio of the
// sender's sample clock to ours. Each starts as a least-squares line through all its time
// stamps (the best estimate while the history is short) and after 20 s hands over to a
// second-order delay-locked loop (F. Adriaensen, "Using a DLL to filter time") of 0.003 Hz,
// which follows a clock that wanders and keeps the ratio still enough for the audio. A slow
// correction from the fill level (the ring plus what the converter holds, read against the
// smoothed clocks so that neither the packet sawtooth nor the jitter gets in) is added, so
// that the level sits at its target whatever the residual error of the estimate.
// libsamplerate's sinc converter plays the audio at that ratio. When the ring runs dry the
// follower ends the block on silence and waits, as at start-up, until the ring holds its
// threshold again.
//
// Use, all in one thread (Pd's):
//   ClockFollower f({channels, 128, samplerate});
//   f.set_threshold(ring.threshold()); f.set_capacity(packets the ring holds);
//   DSP (re)started at rate sr:    f.set_samplerate(sr);  (a change of rate retunes it)
//   intake, per completed packet:  f.arrival(now);  (or arrival(now, k) when the header's
//                                  counter says k packets were sent since the last one)
//   perform, per DSP block:        f.play(n, out, now, queued_frames, pull);
// where `now` is a monotonic time in seconds, queued_frames what the ring holds as the block
// starts (its queue_size() packets less the frames already played of the first: count the
// frames pulled since read_index() last moved), and pull(planar, frames) plays `frames`
// (config().pull_frames, a divisor of the packet) planar frames from the ring, one
// ring.play(frames, planar) call, and returns false when nothing waited there and it filled
// silence instead (start-up or underflow). When the ring is reset, call stop() (and start the
// count of played frames again); for a new stream, reset(). A pause of the sender or of our
// DSP needs nothing: the clock is taken up again where it was and the level set again from
// the threshold, as it is when the level is ever more than 1.5 packets off its target.
//
// The ring then holds on average what it holds without the follower (threshold - 1/2
// packets; capacity - 1 when that is lower, see set_capacity), or more where either side
// computes in bursts (a sound card's period) that take more than that; the follower adds its
// converter's look-ahead (46 frames for the medium sinc, 19
// for the fastest) and half a pull of delay. With a few milliseconds of jitter the ring's
// queue stays within threshold +- 1.
//
// The constructor allocates everything; arrival() and play() allocate nothing, take no lock
// and make no system call (libsamplerate's processing calls none either).
#pragma once

#include <memory>

struct SRC_STATE_tag;

namespace vash {

struct FollowerConfig {
  int channels = 1;             // 1..32
  int frames_per_packet = 128;  // sender frames in one packet
  double samplerate = 48000;    // our nominal rate; the sender is taken to have the same one
  // libsamplerate's sinc converters: SRC_SINC_MEDIUM_QUALITY (flat to 0.9 x Nyquist, the
  // default) or SRC_SINC_FASTEST (about half the cost, -6 dB at 0.83 x Nyquist).
  enum Converter { kMedium, kFastest } converter = kMedium;
  int pull_frames = 32;         // frames taken from the ring at a time; divides the packet
};

class ClockFollower {
 public:
  // How far the ratio is followed: sound cards at one nominal rate differ by far less.
  static constexpr double kMaxDeviation = 0.01;
  // Largest share of the ratio the level correction may add or take.
  static constexpr double kMaxCorrection = 0.001;

  // Plays `frames` planar frames of the follower's channels from the ring; false: nothing
  // waited and it filled silence.
  using PullFn = bool (*)(void* ctx, float* const* planar, int frames);

  enum PlayResult {
    kWaiting,    // not started (the ring is filling): silence, the ring left alone
    kPlayed,     // n frames resampled from the stream
    kUnderflow,  // the ring ran dry in this block: it ends on silence, and the follower
                 // waits for the threshold again
  };

  // Throws std::invalid_argument for a bad configuration and std::runtime_error when
  // libsamplerate cannot make its converter.
  explicit ClockFollower(const FollowerConfig& cfg);
  ~ClockFollower();
  ClockFollower(const ClockFollower&) = delete;
  ClockFollower& operator=(const ClockFollower&) = delete;

  const FollowerConfig& config() const { return cfg_; }

  // Where the ring's queue should sit, in packets: its start-up threshold. When the ring runs
  // dry under the follower for a moment only, and did so before within 10 s (the packets keep
  // coming, but the bursts of a sound card's period take more than the threshold at once),
  // one packet more is held above it, up to kMaxMargin packets; a new threshold or a new
  // stream starts without it.
  void set_threshold(int packets) noexcept;
  static constexpr double kMaxMargin = 2;
  double margin() const { return margin_; }
  int threshold() const { return threshold_; }
  // The most complete packets the ring holds before the next one overflows it (0: no
  // limit). A ring with no room above its threshold would overflow at every packet that
  // comes a little early while the level sits there: then the level is held half a packet
  // lower, so that a packet arrives with a packet's room above it at the worst.
  void set_capacity(int packets) noexcept { capacity_ = packets < 0 ? 0 : packets; }

  // ---- intake: `packets` sender packets completed at `now` (1, or the counter's step;
  // 0 changes nothing) ----
  void arrival(double now, int packets = 1) noexcept;

  // ---- play-out: n frames onto config().channels vectors at our DSP time `now`;
  // `queued_frames` is what the ring holds as the block starts ----
  PlayResult play(int n, float* const* out, double now, int queued_frames, PullFn pull,
                  void* ctx) noexcept;
  template <typename F>
  PlayResult play(int n, float* const* out, double now, int queued_frames, F& pull) noexcept {
    return play(
        n, out, now, queued_frames,
        [](void* c, float* const* p, int frames) -> bool { return (*static_cast<F*>(c))(p, frames); },
        &pull);
  }

  // Back to waiting for the ring's threshold (after the ring was reset); the clock estimates
  // stay, since the sender's clock did not change.
  void stop() noexcept;
  // Everything forgotten, the clock estimates too: a new stream, perhaps from another sender
  // (a pause of the same sender needs nothing: its clock is taken up again where it was).
  void reset() noexcept;
  // Our DSP runs at another nominal rate now (it was started again at it): both clocks are
  // measured afresh against it, as for a new stream. Rates out of range are ignored.
  void set_samplerate(double samplerate) noexcept;

  // ---- reports ----
  // Estimated sender clock / own clock; 1 until both clocks have been seen.
  double ratio() const;
  // The ratio the converter plays at: the estimate plus the level correction, smoothed.
  double applied_ratio() const { return applied_; }
  // Fill level in frames as the last block started: the ring's and the converter's.
  double level_frames() const { return level_; }
  // The level as the correction sees it: read against the smoothed clocks and low-passed.
  double filtered_level() const { return level_filtered_; }
  // The mean level the follower holds.
  double target_frames() const;
  bool running() const { return running_; }

 private:
  // The period of one frame of a clock, in seconds, from the times of events that each stand
  // for a known number of frames. For the first seconds a least-squares line through every
  // event so far; from then on a second-order delay-locked loop.
  struct Clock {
    bool started = false;
    bool locked = false;  // the loop has taken over from the line
    double t0 = 0;        // time of the first event
    double x = 0;         // frames counted since then, in nominal seconds
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;  // sums of the line's fit
    double next = 0;      // predicted time of the next event
    double period = 0;    // seconds per frame
    double prior = 1;     // the period the line starts from, over the nominal one
    double spread = 0;    // mean distance of the events from their predictions
    double seen = 0;      // events since the start
    double rephasing = 0; // events since the phase was taken again after a pause (0: none)
    int run = 0;          // events in a row off to one side of their predictions
    double run_sum = 0;   // and how far, in all
    void start(double now, double frame_period, int frames, double nominal_period);
    // After a pause: the phase again from `now`, keeping what is known of the period.
    void restart(double now, int frames, double nominal_period);
    // An event at `now`; `skipped` frames passed unseen before it, `frames` follow it.
    // False: it was too far off its prediction (a pause), and the clock's phase, or a young
    // line, started again from it.
    bool update(double now, int frames, double skipped, double nominal_period);
  };

  // A pulled piece to the converter's input, after `silence_before` frames of silence.
  void take(int silence_before);
  // The fill level read against the smoothed clocks.
  double smooth_level(int n) const;
  void update_ratio(int n);
  // Starts playing with the ring at its threshold: false if the ring had nothing after all.
  bool begin(int n, int queued_frames, PullFn pull, void* ctx);

  FollowerConfig cfg_;
  const int fpp_;
  const int pull_;
  const int nch_;
  SRC_STATE_tag* src_ = nullptr;
  std::unique_ptr<float[]> planar_;   // one pulled piece, planar
  std::unique_ptr<float*[]> planes_;  // pointers into planar_
  std::unique_ptr<float[]> in_;       // that piece interleaved for the converter, with room
                                      // for a packet of silence before it
  std::unique_ptr<float[]> out_;      // converter output, interleaved
  int in_left_ = 0;                   // frames of in_ the converter has not taken yet
  int in_pos_ = 0;

  int threshold_ = 3;
  int capacity_ = 0;
  double margin_ = 0;  // packets held above the threshold, learnt from underflows
  double dry_since_ = -1e300;  // when the ring last ran dry under the follower
  double rhythm_dry_ = -1e300;  // when it last came back after running dry for a moment
  bool running_ = false;
  Clock sender_;
  Clock own_;
  // How the two sides come in bursts: packets arriving together, frames computed together.
  static double burst_mean(double mean, double burst, double& count);
  double last_arrival_ = -1e300, last_block_ = -1e300;
  double packets_per_burst_ = 1, frames_per_burst_ = 0;
  double burst_packets_ = 0, burst_frames_ = 0;
  double arrival_bursts_ = 0, block_bursts_ = 0;
  int own_block_ = 0;      // block size the own clock runs at
  double pipeline_ = 0;    // frames taken from the ring and not yet played
  double lookahead_ = 0;   // frames the converter holds when it asks for more
  double level_ = 0;
  double level_filtered_ = 0;
  double applied_ = 1;     // input frames per output frame
  double smooth_ = 1;      // first stage of the smoothing towards it
  bool smoothing_ = false; // the smoothing has a start value
  double last_src_ratio_ = 1;
};

}  // namespace vash
