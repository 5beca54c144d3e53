#include "link_meter.h"

#include <cmath>

namespace vash {

namespace {

// Counter steps beyond this (either way) are a new stream, not loss or reordering.
constexpr int32_t kMaxStep = 1000;

int32_t ahead(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace

LinkMeter::LinkMeter(const LinkMeterConfig& c) : cfg_(c), samplerate_(c.samplerate) {}

void LinkMeter::set_samplerate(double sr) {
  if (sr > 0) samplerate_ = sr;
}

int LinkMeter::packets_of(int64_t spread, int64_t margin) const {
  if (spread < 0) spread = 0;
  return static_cast<int>((spread + margin) / cfg_.frames_per_packet) + 1;
}

int64_t LinkMeter::spread() const {
  if (cur_count_ == 0 && !prev_valid_) return 0;
  int64_t lo = cur_count_ ? cur_min_ : prev_min_;
  int64_t hi = cur_count_ ? cur_max_ : prev_max_;
  if (prev_valid_) {
    if (prev_min_ < lo) lo = prev_min_;
    if (prev_max_ > hi) hi = prev_max_;
  }
  return hi - lo;
}

int LinkMeter::need() const { return packets_of(spread(), cfg_.margin_frames); }

void LinkMeter::clamp_held() {
  if (held_ > cfg_.max_threshold) held_ = cfg_.max_threshold;
  if (held_ < 1) held_ = 1;
}

void LinkMeter::start_auto() {
  auto_ = true;
  held_ = cfg_.start_threshold;
  clamp_held();
  calm_since_ = frames_;
}

void LinkMeter::new_stream() {
  started_ = false;
  cur_count_ = 0;
  prev_valid_ = false;
  in_run_ = false;
  group_ = 0;
  advised_ = false;
  clear_advice();
  rate_started_ = false;
  rate_said_ = false;
  rate_due_ = 0;
}

void LinkMeter::clear_advice() {
  runs_ = 0;
  lost_ = sent_ = 0;
  span_frames_ = 0;
  longest_gap_ = 0;
  worst_burst_ = group_;
  overflowed_ = false;
  advice_start_ = frames_;
}

void LinkMeter::new_epoch(int32_t counter) {
  started_ = true;
  base_counter_ = last_counter_ = counter;
  cur_count_ = 0;
  prev_valid_ = false;
}

void LinkMeter::close_window() {
  prev_min_ = cur_min_;
  prev_max_ = cur_max_;
  prev_valid_ = true;
  cur_count_ = 0;
}

bool LinkMeter::arrival(int32_t counter, bool overflow) {
  const int64_t now = frames_;
  const int64_t fpp = cfg_.frames_per_packet;
  // What no threshold could hold: a gap of this long, or as many packets piled up unplayed.
  int64_t limit = seconds_frames(cfg_.stall_seconds);
  if (limit < (cfg_.max_threshold + 1) * fpp) limit = (cfg_.max_threshold + 1) * fpp;
  if (!started_) {
    new_epoch(counter);
    new_rate_window(counter);
  } else {
    const int32_t step = ahead(counter, last_counter_);
    const int64_t gap = now - last_arrival_;
    if (gap >= limit) {
      if (gap > longest_gap_) longest_gap_ = gap;
      new_epoch(counter);
      new_rate_window(counter);
    } else if (step > 0 && step <= kMaxStep) {
      lost_ += step - 1;
      sent_ += step;
      span_frames_ += gap;
      measure_rate(counter);
    } else if (step <= -kMaxStep || step > kMaxStep) {
      new_epoch(counter);  // the sender started over
      new_rate_window(counter);
    }
    // else a late or repeated packet: it shows in the lateness alone
  }
  // Packets that come with no block played between them are one burst: only its first counts
  // for the lateness, as play-out that starts anywhere in a burst starts at the same block.
  const bool first = ticked_ || group_ == 0;
  group_ = first ? 1 : group_ + 1;
  ticked_ = false;
  if (group_ > worst_burst_) worst_burst_ = group_;
  if (overflow) {
    // Dropped packets are a dropout too, and their cause the same.
    overflowed_ = true;
    runs_++;
  }
  last_arrival_ = now;
  if (ahead(counter, last_counter_) > 0) last_counter_ = counter;
  if (first) measure(counter, now, limit);
  if (!auto_) return false;
  // Calm all along: one packet less at the next start.
  if (now - calm_since_ >= seconds_frames(cfg_.calm_seconds) && held_ > 1) {
    held_--;
    calm_since_ = now;
    return true;
  }
  return false;
}

void LinkMeter::new_rate_window(int32_t counter) {
  rate_started_ = true;
  rate_counter_ = counter;
  rate_frames_ = frames_;
  rate_prev_ = 0;
}

void LinkMeter::measure_rate(int32_t counter) {
  if (!rate_started_) return new_rate_window(counter);
  const int64_t played = frames_ - rate_frames_;
  if (played < seconds_frames(cfg_.rate_seconds) || played <= 0) return;
  // Packets sent (by their counters, so loss does not count) against frames played. A window
  // that piled packets up while nothing played (DSP off) disagrees with the next one.
  const double ratio =
      static_cast<double>(ahead(counter, rate_counter_)) * cfg_.frames_per_packet / played;
  const double prev = rate_prev_;
  rate_counter_ = counter;
  rate_frames_ = frames_;
  rate_prev_ = ratio;
  if (rate_said_ || prev <= 0) return;
  const bool agree = std::fabs(ratio - prev) <= cfg_.rate_tolerance / 2 * prev;
  const double mean = (ratio + prev) / 2;
  if (!agree || std::fabs(mean - 1) <= cfg_.rate_tolerance) return;
  double hz = mean * samplerate_;
  static constexpr double kUsual[] = {8000,  11025, 16000, 22050,  24000,  32000,
                                      44100, 48000, 88200, 96000, 176400, 192000};
  bool usual = false;
  for (double u : kUsual)
    if (std::fabs(hz - u) <= cfg_.rate_tolerance * u) hz = u, usual = true;
  if (!usual) hz = std::round(hz / 100) * 100;  // a window's bursts blur the last digits
  rate_said_ = true;
  rate_due_ = static_cast<int>(hz);
}

int LinkMeter::rate_mismatch() {
  const int hz = rate_due_;
  rate_due_ = 0;
  return hz;
}

void LinkMeter::measure(int32_t counter, int64_t now, int64_t limit) {
  const int64_t fpp = cfg_.frames_per_packet;
  int64_t late = now - static_cast<int64_t>(ahead(counter, base_counter_)) * fpp;
  if (cur_count_ || prev_valid_) {
    const int64_t lo = cur_count_ ? cur_min_ : prev_min_;
    const int64_t hi = cur_count_ ? cur_max_ : prev_max_;
    if (late < lo - limit || late > hi + limit) {
      // Piled up unplayed (DSP off) or far behind: measure afresh.
      new_epoch(counter);
      late = 0;
    }
  }
  if (cur_count_ == 0) {
    cur_min_ = cur_max_ = late;
  } else {
    if (late < cur_min_) cur_min_ = late;
    if (late > cur_max_) cur_max_ = late;
  }
  cur_count_++;
  if (cur_count_ >= cfg_.window_packets) close_window();
}

bool LinkMeter::tick(int n, bool underflow) {
  frames_ += n;
  ticked_ = true;
  bool changed = false;
  if (underflow) {
    if (!in_run_) {
      in_run_ = true;
      runs_++;
      calm_since_ = frames_;
      if (auto_ && held_ < cfg_.max_threshold) {
        held_++;
        changed = true;
      }
    }
  } else {
    in_run_ = false;
  }
  // The counts of a period without enough underflows to explain are dropped.
  if (frames_ - advice_start_ >= seconds_frames(cfg_.advice_seconds) && runs_ < cfg_.advice_runs) {
    clear_advice();
  }
  return changed;
}

LinkAdvice LinkMeter::advice(int in_use) {
  LinkAdvice a;
  if (runs_ < cfg_.advice_runs) return a;
  // One explanation a period at most: the next tells what that period saw.
  if (advised_ && frames_ - advice_start_ < seconds_frames(cfg_.advice_seconds)) return a;
  advised_ = true;
  const int t = auto_ ? held_ : in_use;
  a.threshold = t;
  a.max = cfg_.max_threshold;
  const int64_t fpp = cfg_.frames_per_packet;
  if (longest_gap_ > 0) {
    a.kind = LinkAdvice::kStall;
    a.ms = longest_gap_ * 1000.0 / samplerate_;
  } else if (lost_ > 0 && 2 * lost_ >= runs_) {
    a.kind = LinkAdvice::kLoss;
    a.packets = lost_;
    a.of = sent_;
  } else if (!overflowed_ && sent_ >= 200 && span_frames_ > sent_ * fpp + sent_ * fpp / 2000) {
    // Checked before bursts: a drift spreads the lateness too. (A ring that overflowed got
    // packets faster than it played them.)
    a.kind = LinkAdvice::kSlow;
    a.percent = (static_cast<double>(span_frames_) / (sent_ * fpp) - 1) * 100;
  } else if (worst_burst_ > 1 && (overflowed_ || worst_burst_ + t - 1 > cfg_.max_threshold)) {
    // A burst on top of the threshold's queue is more than the ring holds.
    a.kind = LinkAdvice::kBursts;
    a.packets = worst_burst_;
  } else {
    a.kind = LinkAdvice::kLate;
    a.ms = spread() * 1000.0 / samplerate_;
    a.packets = need();
  }
  clear_advice();
  return a;
}

}  // namespace vash
