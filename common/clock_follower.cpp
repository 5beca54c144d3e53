#include "clock_follower.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vash {

namespace {

constexpr int kOutFrames = 256;  // converter output per call; longer blocks go in pieces
constexpr double kTwoPi = 6.283185307179586;

// An event this far from its prediction means the clock was not followed for a while (the
// sender paused, DSP was off): its phase is taken again from there.
constexpr double kLostSeconds = 0.5;

// How long the least-squares line runs before the loop takes over, and the loop's bandwidth:
// by then the line is good to a few ppm, and at 0.003 Hz a few milliseconds of arrival
// jitter leave a fraction of a ppm of noise in the loop's period, slow enough not to be
// heard as a wavering phase.
constexpr double kLineSeconds = 20.0;
constexpr double kLoopHz = 0.003;
// How far from nominal (or, starting again, from the period it had) a clock is expected to
// be: while the line is short its slope is trusted only as far as its own standard error is
// small against this.
constexpr double kExpectedDeviation = 2e-4;

// The level correction works an error off with this time constant: slow, so that it moves the
// ratio too little to be heard; the error it has to work off is small, since each start sets
// the level and the clock estimates keep it.
constexpr double kLevelSeconds = 120.0;
// What is far off the target is worked off with this one.
constexpr double kFarLevelSeconds = 10.0;
// An underflow this soon after the last arrival (in packets' time) comes from the rhythm of
// the arrivals, a later one from a pause of the stream.
constexpr double kRhythmPackets = 12;
constexpr double kRhythmSeconds = 10;
// Beyond this many packets off the target the level is not corrected but set again.
constexpr double kResyncPackets = 1.5;

// Frames the converter needs beyond the one it is playing, until it has been measured.
double initial_lookahead(FollowerConfig::Converter c) {
  return c == FollowerConfig::kFastest ? 19.0 : 46.0;
}

FollowerConfig checked(const FollowerConfig& c) {
  if (c.channels < 1 || c.channels > 32 || c.frames_per_packet < 1 ||
      c.frames_per_packet > 65536 || !(c.samplerate >= 1 && c.samplerate <= 1e7) ||
      c.pull_frames < 1 || c.frames_per_packet % c.pull_frames != 0)
    throw std::invalid_argument("ClockFollower: bad configuration");
  return c;
}

}  // namespace

void ClockFollower::Clock::start(double now, double frame_period, int frames,
                                 double nominal_period) {
  started = true;
  locked = false;
  t0 = now;
  n = sx = sy = sxx = sxy = syy = 0;
  n = 1;  // the first point is (0, 0)
  spread = 1e-3;
  seen = 0;
  rephasing = 0;
  run = 0;
  run_sum = 0;
  x = frames * nominal_period;
  period = frame_period;
  prior = frame_period / nominal_period;
  next = now + frame_period * frames;
}

void ClockFollower::Clock::restart(double now, int frames, double nominal_period) {
  // The loop's period is good: only its phase is taken again. A line that had not run its
  // time yet starts again from the period it had.
  run = 0;
  run_sum = 0;
  if (locked) {
    next = now + period * frames;
    rephasing = 1;
  } else {
    start(now, period, frames, nominal_period);
  }
}

bool ClockFollower::Clock::update(double now, int frames, double skipped, double nominal_period) {
  x += skipped * nominal_period;
  next += skipped * period;
  double e = now - next;
  if (!(std::fabs(e) < kLostSeconds)) {
    restart(now, frames, nominal_period);
    return false;
  }
  const double most = 2 * kMaxDeviation * nominal_period;
  constexpr double kLearn = 256;
  // Once the loop runs, a run of events all to one side of the prediction, by more than twice
  // their usual scatter, is a step of the clock's phase: a period the scheduler lost or
  // computed twice, a path whose delay changed. The phase moves by it and the period is left
  // alone; followed as an error, the step would pull the period for a minute and leave the
  // phase behind the events meanwhile. (The line leaves such events out instead.)
  const double off = 2 * spread + 0.5e-3;
  if (locked && std::fabs(e) > off && (run == 0 || (e > 0) == (run_sum > 0))) {
    run++;
    run_sum += e;
  } else {
    run = 0;
    run_sum = 0;
  }
  // A stall of the path or of the scheduler also puts a few events to one side, but its
  // events then come at once and are back where they belong: only a run longer than that
  // is taken as a step.
  constexpr int kStepEvents = 16;
  if (run >= kStepEvents) {
    const double step = run_sum / run;
    next += step;
    e -= step;
    run = 0;
    run_sum = 0;
    rephasing = 1;
  }
  // A time stamp far off the usual scatter (a stall of the network or of the scheduler)
  // would pull the estimate for a long while: the line leaves it out, the loop takes it only
  // as far as the limit. The scatter is the median distance from the prediction, learnt as
  // it goes: a stall moves it little, a path that has become noisier soon widens it. Until
  // it has seen enough events to know, everything counts.
  const double limit = 4 * spread + 1e-3;
  const bool outlier = seen >= kLearn && std::fabs(e) > limit;
  seen++;
  const double rate = seen < kLearn ? 1.0 / 32 : 1.0 / 256;
  spread *= std::fabs(e) > spread ? 1 + rate : 1 - rate;
  if (!locked) {
    if (outlier) {
      x += frames * nominal_period;
      next += period * frames;
      return true;
    }
    const double y = now - t0;
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
    x += frames * nominal_period;
    const double cxx = sxx - sx * sx / n, cxy = sxy - sx * sy / n, cyy = syy - sy * sy / n;
    if (n >= 3 && cxx > 0) {
      // The slope, and its standard error from the scatter about the line.
      const double slope = cxy / cxx;
      const double scatter = std::max(cyy - slope * cxy, 0.0) / (n - 2);
      const double se2 = scatter / cxx;
      const double prior2 = kExpectedDeviation * kExpectedDeviation;
      const double trusted = prior + (slope - prior) * prior2 / (prior2 + se2);
      period = std::clamp(trusted * nominal_period, nominal_period - most, nominal_period + most);
      next = t0 + (sy + trusted * (x * n - sx)) / n;
    } else {
      next = now + period * frames;
    }
    locked = y >= kLineSeconds;
    return true;
  }
  const double event = period * frames;
  const double ec = std::clamp(e, -limit, limit);
  if (rephasing > 0) {
    // The phase taken from one event after a pause is off by that event's jitter: for a
    // while the phase is the mean of what follows, and the period is left alone, so that the
    // offset does not pull it.
    next += ec / ++rephasing + event;
    if (rephasing > kLearn) rephasing = 0;
    return true;
  }
  const double w = kTwoPi * kLoopHz * event;
  next += std::sqrt(2.0) * w * ec + event;
  period += w * w * ec / frames;
  period = std::clamp(period, nominal_period - most, nominal_period + most);
  return true;
}

double ClockFollower::burst_mean(double mean, double burst, double& count) {
  // The first bursts are averaged alike, then the mean follows the last few dozen.
  if (burst <= 0) return mean;
  count = std::min(count + 1, 32.0);
  return mean + (burst - mean) / count;
}

ClockFollower::ClockFollower(const FollowerConfig& cfg)
    : cfg_(checked(cfg)),
      fpp_(cfg_.frames_per_packet),
      pull_(cfg_.pull_frames),
      nch_(cfg_.channels),
      planar_(new float[static_cast<size_t>(pull_) * nch_]()),
      planes_(new float*[nch_]),
      in_(new float[static_cast<size_t>(fpp_ + pull_) * nch_]()),
      out_(new float[static_cast<size_t>(kOutFrames) * nch_]()) {
  for (int k = 0; k < nch_; k++) planes_[k] = planar_.get() + static_cast<size_t>(k) * pull_;
  int err = 0;
  src_ = src_new(cfg_.converter == FollowerConfig::kFastest ? SRC_SINC_FASTEST
                                                           : SRC_SINC_MEDIUM_QUALITY,
                 nch_, &err);
  if (!src_) throw std::runtime_error(std::string("ClockFollower: ") + src_strerror(err));
  lookahead_ = initial_lookahead(cfg_.converter);
}

ClockFollower::~ClockFollower() { src_delete(src_); }

void ClockFollower::set_threshold(int packets) noexcept {
  packets = packets < 0 ? 0 : packets;
  if (packets != threshold_) margin_ = 0;
  threshold_ = packets;
}

double ClockFollower::target_frames() const {
  // The ring's mean without the follower, threshold - 1/2 packets (lower on a ring without
  // room above its threshold, see set_capacity); plus the converter's
  // look-ahead and the mean of the piece it is working through.
  double ring = threshold_ - 0.5;
  // Where either side computes in bursts, the ring sits lowest just after our burst of blocks
  // while the sender's burst of packets is still to come: about half of the two bursts below
  // its mean, whatever the phase of the two periods, and at the worst phase of their beat
  // once a little drift has brought it round. The level is then held a packet and a half
  // above that, whatever the threshold; it comes in as the bursts grow beyond the packet and
  // the block or two that a smooth scheduler shows together.
  const double bursts = packets_per_burst_ + frames_per_burst_ / fpp_;
  if (bursts > 2) ring = std::max(ring, std::min(bursts - 2, 1.0) * (0.5 * bursts + 1.5));
  if (capacity_ > 0) {
    // The margin lifts the level at most to the middle of the ring, which leaves as much room
    // for bursts above it as below.
    ring = std::max(ring, std::min(ring + margin_, 0.5 * capacity_));
    ring = std::min(ring, capacity_ - 1.0);
  } else {
    ring += margin_;
  }
  return ring * fpp_ + 0.5 * pull_ + lookahead_;
}

double ClockFollower::ratio() const {
  if (!sender_.started || !own_.started) return 1.0;
  return std::clamp(own_.period / sender_.period, 1 - kMaxDeviation, 1 + kMaxDeviation);
}

void ClockFollower::arrival(double now, int packets) noexcept {
  if (packets <= 0 || !std::isfinite(now)) return;
  const double nominal = 1.0 / cfg_.samplerate;
  // Packets that come within a quarter of a packet's time of each other came in one burst.
  if (now - last_arrival_ < 0.25 * fpp_ * nominal) {
    burst_packets_++;
  } else {
    packets_per_burst_ = burst_mean(packets_per_burst_, burst_packets_, arrival_bursts_);
    burst_packets_ = 1;
  }
  last_arrival_ = now;
  if (!sender_.started) {
    sender_.start(now, nominal, fpp_, nominal);
    return;
  }
  // Packets the caller knows were sent but never came: their place in time passed.
  sender_.update(now, fpp_, static_cast<double>(std::min(packets - 1, 1 << 20)) * fpp_, nominal);
}

void ClockFollower::stop() noexcept {
  running_ = false;
  src_reset(src_);
  in_left_ = in_pos_ = 0;
  pipeline_ = 0;
  level_ = level_filtered_ = 0;
  last_src_ratio_ = 1;
}

void ClockFollower::reset() noexcept {
  stop();
  sender_ = Clock{};
  own_ = Clock{};
  own_block_ = 0;
  lookahead_ = initial_lookahead(cfg_.converter);
  margin_ = 0;
  dry_since_ = rhythm_dry_ = -1e300;
  last_arrival_ = last_block_ = -1e300;
  packets_per_burst_ = 1;
  frames_per_burst_ = burst_frames_ = 0;
  burst_packets_ = 0;
  arrival_bursts_ = block_bursts_ = 0;
  applied_ = smooth_ = 1;
  smoothing_ = false;
}

void ClockFollower::set_samplerate(double samplerate) noexcept {
  if (samplerate == cfg_.samplerate || !(samplerate >= 1 && samplerate <= 1e7)) return;
  cfg_.samplerate = samplerate;
  reset();
}

void ClockFollower::take(int silence_before) {
  float* d = in_.get();
  std::fill(d, d + static_cast<size_t>(silence_before) * nch_, 0.0f);
  d += static_cast<size_t>(silence_before) * nch_;
  for (int f = 0; f < pull_; f++)
    for (int k = 0; k < nch_; k++) *d++ = planes_[k][f];
  in_left_ = silence_before + pull_;
  in_pos_ = 0;
  pipeline_ += in_left_;
}

double ClockFollower::smooth_level(int n) const {
  // The level measured as the block starts jumps by a packet at each arrival and carries the
  // network's jitter. Both are taken out by reading it against the smoothed clocks: the
  // sender's clock says where its stream should be by the smoothed time of this block, and
  // the frames of the packet still on its way count as far as that. What is left follows the
  // mean of the measured level and is as smooth as the clocks.
  if (!sender_.started || !own_.started) return level_;
  const double block_time = own_.next - own_.period * n;
  // The span must take in the bursts of both schedulers: a sound card's period of 1024
  // frames on either side puts the block up to 8 packets either way of the stream's smoothed
  // position, and a narrower bound lets the beat of the two periods into the level.
  const double late =
      std::clamp((block_time - sender_.next) / sender_.period, -16.0 * fpp_, 16.0 * fpp_);
  return level_ + 0.5 * fpp_ + late;
}

void ClockFollower::update_ratio(int n) {
  const double level = smooth_level(n);
  // A low-pass over a couple of seconds, and the correction works the difference off slowly.
  constexpr double kFilterSeconds = 2.0;
  const double a = std::min(1.0, n / (cfg_.samplerate * kFilterSeconds));
  level_filtered_ += (level - level_filtered_) * a;
  // What is more than half a packet off (a quarter while either clock is young) is worked
  // off faster: a young estimate (a line through a few seconds of a scheduler's bursts can
  // be tens of ppm off) or a step of either clock would let the level run far enough to
  // empty or fill the ring long before the slow correction got there.
  const bool young = !sender_.locked || !own_.locked;
  const double error = level_filtered_ - target_frames();
  const double far = std::max(std::fabs(error) - (young ? 0.25 : 0.5) * fpp_, 0.0);
  const double correction = std::clamp(
      (error / kLevelSeconds + std::copysign(far, error) / kFarLevelSeconds) / cfg_.samplerate,
      -kMaxCorrection, kMaxCorrection);
  // Every step of the ratio bends the phase of what we play: two more low-passes keep the
  // noise of the estimates out of the audio band.
  constexpr double kSmoothSeconds = 1.0;
  const double want = ratio() * (1 + correction);
  if (!smoothing_) {
    smooth_ = applied_ = want;
    smoothing_ = true;
  }
  const double b = std::min(1.0, n / (cfg_.samplerate * kSmoothSeconds));
  smooth_ += (want - smooth_) * b;
  applied_ += (smooth_ - applied_) * b;
}

bool ClockFollower::begin(int n, int queued_frames, PullFn pull, void* ctx) {
  double ring = queued_frames;
  if (!pull(ctx, planes_.get(), pull_)) return false;
  ring -= pull_;
  // The ring may hold more than the level to hold (a long DSP block saw several packets
  // arrive at once): the surplus is dropped, whole pieces of it, here at the start, and what
  // is then missing is made up with silence before the first piece, so that the correction
  // starts from nothing.
  level_ = ring + pull_;
  double excess = smooth_level(n) - target_frames();
  // Only what the ring itself holds above the level is surplus, not the frames the sender's
  // clock counts as on their way: after running dry those may be just what is missing (a
  // period the sender's sound card lost, a step of its phase the loop has not taken yet).
  double surplus = std::min(excess, level_ - target_frames());
  while (surplus > 0 && ring >= pull_) {
    if (!pull(ctx, planes_.get(), pull_)) break;
    ring -= pull_;
    excess -= pull_;
    surplus -= pull_;
  }
  const int lead = static_cast<int>(std::lround(std::clamp(-excess, 0.0, static_cast<double>(fpp_))));
  take(lead);
  running_ = true;
  level_ = ring + pipeline_;
  level_filtered_ = smooth_level(n);
  return true;
}

ClockFollower::PlayResult ClockFollower::play(int n, float* const* out, double now,
                                              int queued_frames, PullFn pull,
                                              void* ctx) noexcept {
  if (n <= 0) return kWaiting;
  const double nominal = 1.0 / cfg_.samplerate;
  if (std::isfinite(now)) {
    // Blocks computed within a quarter of a block's time of each other are one burst.
    if (now - last_block_ < 0.25 * n * nominal) {
      burst_frames_ += n;
    } else {
      frames_per_burst_ = burst_mean(frames_per_burst_, burst_frames_, block_bursts_);
      burst_frames_ = n;
    }
    last_block_ = now;
  }
  if (!std::isfinite(now)) {
    // A broken time stamp tells nothing about our clock: the block plays as the last did.
  } else if (!own_.started) {
    own_.start(now, nominal, n, nominal);
    own_block_ = n;
  } else if (n != own_block_) {
    // DSP started again with another block size: the ring has moved on meanwhile.
    if (running_) stop();
    own_.restart(now, n, nominal);
    own_block_ = n;
  } else if (!own_.update(now, n, 0, nominal) && running_) {
    // DSP was off for a while (or Pd stalled): the ring filled or overflowed meanwhile, so
    // the level is taken again from the threshold.
    stop();
  }
  queued_frames = std::max(queued_frames, 0);

  if (running_ && std::fabs(level_filtered_ - target_frames()) > kResyncPackets * fpp_) {
    // Far from the target (the ring overflowed, a burst of packets after a long stall): no
    // correction brings that back in time. Start again from the threshold, dropping what is
    // too much at once or waiting for what is missing.
    stop();
  }
  if (!running_) {
    // Start (and start again after running dry) only once the ring holds its threshold (its
    // last packet may be under way already, after an overflow), so that the level is where
    // it belongs at once.
    if (queued_frames <= (std::max(threshold_, 1) - 1) * fpp_ ||
        !begin(n, queued_frames, pull, ctx)) {
      for (int k = 0; k < nch_; k++) std::fill(out[k], out[k] + n, 0.0f);
      return kWaiting;
    }
    // Dry for a moment only, and again within kRhythmSeconds: the packets keep coming, in a
    // rhythm (a sound card's period on either side) that takes more than the level held. Dry
    // for longer: the stream paused or lost a stretch, which says nothing about its rhythm;
    // dry once: a hiccup of the start.
    if (now - dry_since_ < kRhythmPackets * fpp_ / cfg_.samplerate) {
      if (now - rhythm_dry_ < kRhythmSeconds) margin_ = std::min(margin_ + 1, kMaxMargin);
      rhythm_dry_ = now;
    }
    dry_since_ = -1e300;
  } else {
    level_ = queued_frames + pipeline_;
  }
  update_ratio(n);
  const double src_ratio = 1.0 / applied_;

  PlayResult result = kPlayed;
  // Each pull adds a piece, and the converter plays one in a little more than its length at
  // the fastest ratio: this bounds the loop without ever cutting a good block short.
  int pulls_left = 4 + static_cast<int>(n * (1 + kMaxDeviation + kMaxCorrection) / pull_);
  int done = 0;
  while (done < n) {
    const int chunk = std::min(n - done, kOutFrames);
    int got = 0;
    auto silence_rest = [&] {
      std::fill(out_.get() + static_cast<size_t>(got) * nch_,
                out_.get() + static_cast<size_t>(chunk) * nch_, 0.0f);
      got = chunk;
    };
    while (got < chunk) {
      SRC_DATA d{};
      d.data_in = in_.get() + static_cast<size_t>(in_pos_) * nch_;
      d.input_frames = in_left_;
      d.data_out = out_.get() + static_cast<size_t>(got) * nch_;
      d.output_frames = chunk - got;
      d.src_ratio = src_ratio;
      d.end_of_input = 0;
      if (src_process(src_, &d) != 0) {  // cannot happen with a valid ratio
        silence_rest();
        break;
      }
      const int used = static_cast<int>(d.input_frames_used);
      const int gen = static_cast<int>(d.output_frames_gen);
      in_pos_ += used;
      in_left_ -= used;
      got += gen;
      // The converter moves through its input by 1 / ratio per output frame, the ratio
      // ramping from the last one to this one.
      pipeline_ -= gen * 0.5 * (1.0 / last_src_ratio_ + 1.0 / src_ratio);
      last_src_ratio_ = src_ratio;
      if (got >= chunk) break;
      if (in_left_ > 0) {
        if (gen == 0 && used == 0) silence_rest();  // no progress: never spin
        continue;
      }
      if (pulls_left-- <= 0) {
        silence_rest();
        break;
      }
      // The converter has used up what it had beyond its look-ahead: this is how much it
      // holds when it asks for more.
      lookahead_ += (pipeline_ - lookahead_) * (1.0 / 16);
      // Once the ring has run dry, the block ends on silence, through the converter so that
      // its filter rings out, and the follower waits for the ring to refill.
      if (result == kUnderflow || !pull(ctx, planes_.get(), pull_)) {
        result = kUnderflow;
        for (int k = 0; k < nch_; k++) std::fill(planes_[k], planes_[k] + pull_, 0.0f);
      }
      take(0);
    }
    const float* s = out_.get();
    for (int f = 0; f < chunk; f++)
      for (int k = 0; k < nch_; k++) out[k][done + f] = *s++;
    done += chunk;
  }
  if (result == kUnderflow) {
    stop();
    dry_since_ = now;
  }
  return result;
}

}  // namespace vash
