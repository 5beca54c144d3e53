/*
 * Turns packet counters and arrival times into loss, order and jitter figures. StreamStats::add()
 * has CounterOrder place each packet in an extended 64-bit sequence, adjusts the counts by the
 * verdict, and hands that place to time_packet(), which compares the arrival with the schedule the
 * sample rate implies. Without a given rate, jitter waits until one has been measured.
 * take_interval() and total() share the running counts but keep separate jitter sums, and
 * format_figures() prints either result.
 */
#include "stream_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "stream_format.h"

namespace vashcat {

namespace {
constexpr double kSecond = 1e9;
constexpr int kBins = 10;  // seconds of history for the earliest arrival
// The unsigned cast keeps negative counters in range: -1 maps to slot 4095, next to slot 0 for
// counter 0, so the window runs on across the sign change.
size_t slot(int32_t c) { return static_cast<uint32_t>(c) % CounterOrder::kWindow; }
}  // namespace

int snap_rate(double hz) {
  static const int kUsual[] = {8000,  11025, 16000, 22050, 24000,  32000,
                               44100, 48000, 88200, 96000, 176400, 192000};
  int best = 0;
  double best_diff = 1;
  for (int r : kUsual) {
    double d = std::fabs(hz - r) / r;
    if (d < best_diff) {
      best_diff = d;
      best = r;
    }
  }
  // A measured 44000 is about 0.2% from 44100 and becomes 44100; 46000 is over 4% from both 44100
  // and 48000 and stays 46000. NaN, values below 1 and values too large for an int give 0, which
  // callers read as unknown.
  if (best_diff <= 0.02) return best;
  return hz >= 1 && hz < 2147483647.0 ? static_cast<int>(std::lrint(hz)) : 0;
}

CounterOrder::Result CounterOrder::add(int32_t c) {
  auto start = [&](Kind k) {
    started_ = true;
    highest_ = c;
    // A restart takes the next extended place, so places keep rising across runs. run_start_ext_
    // then marks where the new run begins.
    if (k == kRestart) ext_highest_++;
    run_start_ext_ = ext_highest_;
    seen_.reset();
    seen_[slot(c)] = true;
    return Result{k, 0, ext_highest_};
  };
  if (!started_) return start(kFirst);
  // Counters wrap in two's complement: the difference is taken the same way.
  const int64_t d = static_cast<int32_t>(static_cast<uint32_t>(c) - static_cast<uint32_t>(highest_));
  if (d > 0 && d <= kMaxJump) {
    if (d >= kWindow) {
      seen_.reset();
    } else {
      // Slots are reused every 4096 counters, so those of the skipped packets must be cleared or a
      // late arrival would pass for a duplicate. With highest 10 and counter 13, slots 11 to 13
      // are cleared and 2 packets are missing; if 11 then comes, it is late and takes one off the
      // loss.
      for (int64_t k = 1; k <= d; k++) seen_[slot(static_cast<int32_t>(static_cast<uint32_t>(highest_) + k))] = false;
    }
    seen_[slot(c)] = true;
    highest_ = c;
    ext_highest_ += d;
    if (d == 1) return Result{kNext, 0, ext_highest_};
    return Result{kGap, d - 1, ext_highest_};
  }
  // Differences from 0 down to -4095 each have their own slot. A repeat of the highest counter has
  // d = 0 and finds its slot already set.
  if (d <= 0 && d > -kWindow) {
    const int64_t ext = ext_highest_ + d;
    if (seen_[slot(c)]) return Result{kDuplicate, 0, ext};
    seen_[slot(c)] = true;
    // A late packet from before the run's first one was never counted as missing.
    return Result{kLate, ext > run_start_ext_ ? 1 : 0, ext};
  }
  return start(kRestart);
}

StreamStats::StreamStats(int rate) : rate_(rate > 0 ? rate : 0) {}

void StreamStats::add(int32_t counter, int channels, int format, int framesize, int64_t t) {
  any_ = true;
  received_++;
  channels_ = channels;
  format_ = format;
  framesize_ = framesize;
  CounterOrder::Result r = order_.add(counter);
  switch (r.kind) {
    case CounterOrder::kGap:
      lost_ += r.missing;
      break;
    case CounterOrder::kLate:
      reordered_++;
      lost_ -= r.missing;
      break;
    case CounterOrder::kDuplicate:
      duplicated_++;
      return;  // its first copy was timed already
    case CounterOrder::kRestart:
      restarts_++;
      // The old baseline says nothing about the new run, whose first packet is one place on
      // however long the pause was. The counts and a rate already known are kept.
      bin_min_.clear();
      cur_has_ = false;
      guess_started_ = false;
      break;
    default:
      break;
  }
  time_packet(r.ext, t);
}

void StreamStats::time_packet(int64_t ext, int64_t t) {
  if (!rate_) {
    // Until the rate is known, measure it: the packets of the first second against their
    // counters, so that losses do not bias it.
    if (!guess_started_) {
      guess_started_ = true;
      guess_ext0_ = ext;
      guess_t0_ = t;
    } else if (t - guess_t0_ >= kSecond && ext - guess_ext0_ >= 16) {
      rate_ = snap_rate(128.0 * static_cast<double>(ext - guess_ext0_) * kSecond /
                        static_cast<double>(t - guess_t0_));
      guessed_ = rate_ != 0;
    }
    if (!rate_) return;
  }
  const double period = 128.0 * kSecond / rate_;
  // The absolute offset has no meaning by itself; a steady stream gives a constant one, and only
  // differences between offsets are used.
  const double offset = static_cast<double>(t) - static_cast<double>(ext) * period;
  if (!cur_has_) {
    cur_has_ = true;
    bin_start_ = t;
    cur_min_ = offset;
  } else if (t - bin_start_ >= static_cast<int64_t>(kSecond)) {
    // A bin is closed by the first packet at least a second after it began, and that packet opens
    // the next one. Nine closed bins plus the current one form the history, so old minima drop out
    // and slow clock drift does not pile up as jitter.
    bin_min_.push_back(cur_min_);
    while (bin_min_.size() > kBins - 1) bin_min_.pop_front();
    bin_start_ = t;
    cur_min_ = offset;
  } else {
    cur_min_ = std::min(cur_min_, offset);
  }
  double ref = cur_min_;
  for (double m : bin_min_) ref = std::min(ref, m);
  // This cannot be negative, because cur_min_ already includes the packet's own offset.
  const double late_ms = (offset - ref) / 1e6;
  interval_.add(late_ms);
  total_.add(late_ms);
}

Figures StreamStats::counts() const {
  Figures f;
  f.any = any_;
  f.channels = channels_;
  f.format = format_;
  f.framesize = framesize_;
  f.rate = rate_;
  f.rate_guessed = guessed_;
  f.bitrate_kbps = rate_ ? vash::bitrate_kbps(channels_, rate_, format_) : 0;
  f.received = received_;
  f.lost = lost_;
  f.reordered = reordered_;
  f.duplicated = duplicated_;
  f.restarts = restarts_;
  f.refused = refused_;
  return f;
}

void StreamStats::fill_jitter(Figures& f, const Jitter& j) const {
  if (j.n == 0 || !rate_) return;
  f.have_jitter = true;
  f.jitter_mean_ms = j.sum / static_cast<double>(j.n);
  f.jitter_worst_ms = j.worst;
  const double period_ms = 128.0 * 1000.0 / rate_;
  // At 48000 Hz a packet lasts 2.667 ms, so a worst delay of 6 ms is 2.25 packets, rounded up to
  // 3, and the ring needs 4. The small subtraction keeps rounding noise on a whole multiple from
  // adding a packet.
  f.ring_packets = 1 + static_cast<int>(std::ceil(j.worst / period_ms - 1e-9));
}

Figures StreamStats::take_interval() {
  Figures f = counts();
  fill_jitter(f, interval_);
  // Clearing the interval here leaves total_ and the counts untouched, so two calls in a row give
  // the second no jitter.
  interval_ = Jitter{};
  return f;
}

Figures StreamStats::total() const {
  Figures f = counts();
  fill_jitter(f, total_);
  return f;
}

std::string format_figures(const std::string& label, const Figures& f) {
  char buf[512];
  if (!f.any) {
    std::snprintf(buf, sizeof buf, "%s  no stream  refused %lld", label.c_str(),
                  static_cast<long long>(f.refused));
    return buf;
  }
  char rate[48], bitrate[32], jitter[96];
  // Unknown values print as "?" or "-" rather than 0, so they cannot be mistaken for measurements.
  if (f.rate)
    std::snprintf(rate, sizeof rate, "%d Hz%s", f.rate, f.rate_guessed ? " (guessed)" : "");
  else
    std::snprintf(rate, sizeof rate, "? Hz");
  if (f.rate)
    std::snprintf(bitrate, sizeof bitrate, "%.1f kbit/s", f.bitrate_kbps);
  else
    std::snprintf(bitrate, sizeof bitrate, "? kbit/s");
  if (f.have_jitter)
    std::snprintf(jitter, sizeof jitter, "jitter mean %.2f ms worst %.2f ms  ring %d",
                  f.jitter_mean_ms, f.jitter_worst_ms, f.ring_packets);
  else
    std::snprintf(jitter, sizeof jitter, "jitter mean - worst -  ring -");
  std::snprintf(buf, sizeof buf,
                "%s  %d ch %s  %s  %s  received %lld  lost %lld  reordered %lld  duplicated %lld  "
                "restarts %lld  refused %lld  %s",
                label.c_str(), f.channels, vash::format_symbol(f.format), rate, bitrate,
                static_cast<long long>(f.received), static_cast<long long>(f.lost),
                static_cast<long long>(f.reordered), static_cast<long long>(f.duplicated),
                static_cast<long long>(f.restarts), static_cast<long long>(f.refused), jitter);
  return buf;
}

}  // namespace vashcat
