// A sender and a receiver on two clocks, in simulated time: the sender makes 128-frame float
// packets of a sine at its own sample rate, the network delays each by a random amount (the
// order kept, as on one path), the real jitter ring takes them in through a fake socket, and
// the clock follower plays the ring at our nominal rate, one DSP block at a time.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "clock_follower.h"
#include "jitter_ring.h"
#include "ring_wire.h"

namespace fsim {

// The ring as the follower sees it: pulls of one ring.play each, and the frames it holds,
// its packets less what has been played of the first (counted until read_index moves).
struct RingSource {
  vash::JitterRing& ring;
  int played = 0;
  int pulls = 0;
  bool operator()(float* const* planar, int frames) {
    pulls++;
    const int before = ring.read_index();
    const bool ok = ring.play(frames, planar).kind == vash::PlayResult::kPlayed;
    if (ok) played = ring.read_index() != before ? 0 : played + frames;
    return ok;
  }
  int queued_frames() const {
    return ring.queue_size() * ring.config().frames_per_packet - played;
  }
};

struct Link {
  double ppm = 0;            // sender clock / our clock - 1, in ppm
  double jitter_ms = 0;      // each packet is delayed by a uniform 0..jitter_ms
  double base_delay_ms = 1;  // plus this fixed delay
  int slots = 8;
  int threshold = 4;
  int channels = 2;
  int block = 64;            // our DSP block size
  int dsp_burst = 64;        // blocks are computed in bursts of this many frames (a sound
                             // card's period), all stamped with the burst's time
  int ring_block = 64;       // the plain ring is played in blocks of this size
  int send_burst = 0;        // the sender computes periods of this many frames (0: no
                             // periods): the packets completed in one leave together when
                             // its period is computed, as a sender on a sound card sends
  double samplerate = 48000;
  double sine_hz = 1000;     // in the sender's own time; channel c is shifted by c radians
  double amplitude = 0.5;    // -6 dBFS
  double seconds = 300;
  double settle_seconds = 10;  // what happens before this is not judged
  double late_seconds = 60;    // ratio_error_late is judged from here
  bool record = false;         // keep the output of every channel
  bool plain = false;          // play the ring as it is, without the follower
  unsigned seed = 1;
  vash::FollowerConfig::Converter converter = vash::FollowerConfig::kMedium;
  // The sender's packets made in [gap_at, gap_at + gap_seconds) are lost; the counters show
  // the gap, unless gap_counted is false (the sender started again from its first packet).
  double gap_at = -1, gap_seconds = 0;
  bool gap_counted = true;
  // Those made in [dup_at, dup_at + dup_seconds) come twice.
  double dup_at = -1, dup_seconds = 0;
  // No DSP in [dsp_off_at, dsp_off_at + dsp_off_seconds): nothing is played, the intake
  // goes on.
  double dsp_off_at = -1, dsp_off_seconds = 0;
  // Those made in [spike_at, spike_at + spike_seconds) are held spike_ms longer (a stall),
  // and so again every spike_every seconds, spike_count times in all.
  double spike_at = -1, spike_seconds = 0, spike_ms = 0;
  int spike_count = 1;
  double spike_every = 0;
  // Called around every call into the follower, and after every block.
  void (*enter)() = nullptr;
  void (*leave)() = nullptr;
  std::function<void(double now, const vash::ClockFollower&, int queued)> trace;
};

struct Outcome {
  int underflows_settled = 0;  // counted by the ring after the settling time
  int overflows_settled = 0;
  int underflows_total = 0;
  int overflows_total = 0;
  int follower_underflows = 0;  // blocks the follower reported as run dry
  int follower_underflows_late = 0;  // the same from late_seconds on
  double margin = 0;                 // the follower's margin at the end
  int queue_min = 1 << 30, queue_max = -1;  // the ring's queue at each block, after settling
  double ratio_error_max = 0;               // |estimate - truth| after settling
  double ratio_error_late = 0;              // the same from late_seconds on
  std::vector<std::vector<float>> out;      // per channel, when recorded
  std::vector<double> applied;              // the converter's ratio at each block, when recorded
};

inline Outcome run(const Link& s) {
  vash::RingConfig rc;
  rc.slots = s.slots;
  rc.outlets = s.channels;
  rc.default_threshold = s.threshold;
  vash::JitterRing ring(rc);
  vash::FollowerConfig fc;
  fc.channels = s.channels;
  fc.samplerate = s.samplerate;
  fc.converter = s.converter;
  vash::ClockFollower follower(fc);
  follower.set_threshold(ring.threshold());
  follower.set_capacity(ring.max_threshold());  // one more waiting overflows the ring
  auto enter = [&] {
    if (s.enter) s.enter();
  };
  auto leave = [&] {
    if (s.leave) s.leave();
  };

  const double truth = 1 + s.ppm * 1e-6;
  const double sender_rate = s.samplerate * truth;  // sender frames per second of our time
  const int fpp = 128;
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<double> jitter(0, s.jitter_ms * 1e-3);

  rxt::Wire wire;
  int64_t next_packet = 0;  // the sender's next packet number
  double next_arrival = 0;
  bool next_lost = false;
  bool next_doubled = false;
  auto schedule = [&]() {
    // Packet k is complete when its last frame is made; then the network delays it.
    const int64_t last_frame = (next_packet + 1) * fpp;
    const int64_t sent_frame =
        s.send_burst > 0 ? ((last_frame + s.send_burst - 1) / s.send_burst) * s.send_burst
                         : last_frame;
    const double made = static_cast<double>(sent_frame) / sender_rate;
    double delay = s.base_delay_ms * 1e-3 + jitter(rng);
    for (int k = 0; k < s.spike_count; k++) {
      const double at = s.spike_at + k * s.spike_every;
      if (made >= at && made < at + s.spike_seconds) delay += s.spike_ms * 1e-3;
    }
    next_lost = made >= s.gap_at && made < s.gap_at + s.gap_seconds;
    next_doubled = made >= s.dup_at && made < s.dup_at + s.dup_seconds;
    next_arrival = std::max(next_arrival, made + delay);
  };
  schedule();

  Outcome o;
  o.out.resize(s.channels);
  std::vector<std::vector<float>> outs(s.channels, std::vector<float>(s.block));
  std::vector<float*> outp;
  for (auto& v : outs) outp.push_back(v.data());
  std::vector<float*> part(s.channels);

  RingSource source{ring};

  const int64_t blocks = static_cast<int64_t>(s.seconds * s.samplerate / s.block);
  const double w = 2 * M_PI * s.sine_hz / s.samplerate;
  bool settled = false;
  int32_t last_counter = -1;
  if (s.record)
    for (auto& v : o.out) v.reserve(static_cast<size_t>(blocks * s.block));
  for (int64_t j = 0; j < blocks; j++) {
    const int64_t frame = j * s.block;
    const double now = static_cast<double>(frame - frame % s.dsp_burst) / s.samplerate;
    // Everything that has arrived by now is taken in first (Pd polls between DSP ticks).
    while (next_arrival <= now) {
      const int64_t k = next_packet++;
      const double at = next_arrival;
      const bool lost = next_lost;
      const int copies = next_doubled ? 2 : 1;
      schedule();
      if (lost) continue;
      for (int copy = 0; copy < copies; copy++) {
        wire.push(rxt::header(vash::FORMAT_FLOAT, s.channels, fpp * s.channels * 4, 1,
                              static_cast<int>(k)));
        wire.push(rxt::payload(vash::FORMAT_FLOAT, s.channels, fpp, [&](int f, int c) {
          const double x = s.amplitude * std::sin(w * static_cast<double>(k * fpp + f) + c);
          return rxt::float_bits(static_cast<float>(x));
        }));
      }
      while (!wire.queue.empty())
        if (ring.intake(wire).kind == vash::IntakeResult::kPacket) {
          const int32_t c = static_cast<int32_t>(k);
          enter();
          const bool restarted = !s.gap_counted && at >= s.gap_at + s.gap_seconds &&
                                 last_counter >= 0 && at - s.gap_at < s.gap_seconds + 0.1 &&
                                 c - last_counter > 1;
          follower.arrival(at, last_counter < 0 || restarted ? 1 : c - last_counter);
          leave();
          last_counter = c;
        }
    }
    if (!settled && now >= s.settle_seconds) {
      settled = true;
      o.underflows_settled = -ring.underflows();
      o.overflows_settled = -ring.overflows();
    }
    if (now >= s.dsp_off_at && now < s.dsp_off_at + s.dsp_off_seconds) continue;
    const int queued = ring.queue_size();
    if (s.plain) {
      for (int done = 0; done < s.block; done += s.ring_block) {
        for (int k = 0; k < s.channels; k++) part[k] = outp[k] + done;
        ring.play(std::min(s.ring_block, s.block), part.data());
      }
    } else {
      enter();
      const auto r = follower.play(s.block, outp.data(), now, source.queued_frames(), source);
      leave();
      if (r == vash::ClockFollower::kUnderflow) {
        o.follower_underflows++;
        if (now >= s.late_seconds) o.follower_underflows_late++;
      }
    }
    if (s.trace) s.trace(now, follower, queued);
    if (settled) {
      o.queue_min = std::min(o.queue_min, queued);
      o.queue_max = std::max(o.queue_max, queued);
      const double err = std::fabs(follower.ratio() - truth);
      o.ratio_error_max = std::max(o.ratio_error_max, err);
      if (now >= s.late_seconds) o.ratio_error_late = std::max(o.ratio_error_late, err);
    }
    if (s.record) {
      for (int k = 0; k < s.channels; k++) o.out[k].insert(o.out[k].end(), outs[k].begin(), outs[k].end());
      o.applied.push_back(follower.applied_ratio());
    }
  }
  o.underflows_settled += ring.underflows();
  o.overflows_settled += ring.overflows();
  o.margin = follower.margin();
  o.underflows_total = ring.underflows();
  o.overflows_total = ring.overflows();
  return o;
}

// Signal to noise and distortion of a sine: a least-squares fit of amplitude, phase, offset
// and frequency (the four-parameter sine fit), and the power of what is left.
struct SineFit {
  double sinad_db;
  double cycles_per_sample;
  double amplitude;
  double phase;  // of the fitted sine at the window's first sample, radians
};

inline SineFit fit_sine(const float* y, int n, double cycles_guess) {
  double w = 2 * M_PI * cycles_guess;
  double a = 0, b = 0, c = 0;
  auto fit3 = [&](double w) {
    double m[3][4] = {};
    for (int i = 0; i < n; i++) {
      const double x[3] = {std::cos(w * i), std::sin(w * i), 1};
      for (int p = 0; p < 3; p++) {
        m[p][3] += x[p] * y[i];
        for (int q = 0; q < 3; q++) m[p][q] += x[p] * x[q];
      }
    }
    for (int p = 0; p < 3; p++)
      for (int q = p + 1; q < 3; q++) {
        const double f = m[q][p] / m[p][p];
        for (int k = p; k < 4; k++) m[q][k] -= f * m[p][k];
      }
    double z[3];
    for (int p = 2; p >= 0; p--) {
      double v = m[p][3];
      for (int k = p + 1; k < 3; k++) v -= m[p][k] * z[k];
      z[p] = v / m[p][p];
    }
    a = z[0], b = z[1], c = z[2];
  };
  for (int it = 0; it < 30; it++) {
    fit3(w);
    // One Gauss-Newton step in the frequency.
    double num = 0, den = 0;
    for (int i = 0; i < n; i++) {
      const double cs = std::cos(w * i), sn = std::sin(w * i);
      const double e = y[i] - (a * cs + b * sn + c);
      const double d = i * (-a * sn + b * cs);
      num += d * e;
      den += d * d;
    }
    const double step = num / den;
    w += step;
    if (std::fabs(step) < 1e-14) break;
  }
  fit3(w);
  double sig = 0, res = 0;
  for (int i = 0; i < n; i++) {
    const double m = a * std::cos(w * i) + b * std::sin(w * i) + c;
    sig += (m - c) * (m - c);
    res += (y[i] - m) * (y[i] - m);
  }
  // a cos + b sin = A sin(wt + phase) with A sin(phase) = a, A cos(phase) = b.
  return SineFit{10 * std::log10(sig / std::max(res, 1e-300)), w / (2 * M_PI),
                 std::sqrt(a * a + b * b), std::atan2(a, b)};
}

}  // namespace fsim
