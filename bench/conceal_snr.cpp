// What `conceal 1` gains over silence: a signal sent as 128-frame float packets through the
// receiver's own ring (follow 1, threshold 3, 64-frame blocks) with packets lost at random,
// played once with conceal 0 and once with conceal 1 on the same losses. For each signal and
// loss rate it prints the output's SNR against the sent signal both ways, and the loudest
// filled stretch (a lost packet and the cross-fade after it) against the loudest of the sent
// audio around it (the two packets before and the one after).
//
// With --breakdown, each signal's error is also split by the kind of gap it fell in (a run of
// two or more lost packets; else an onset or an end, where the lost packet holds over four
// times or under a quarter of the energy of the packet before; else by how periodic the audio
// before is), as a share of all the silence-filling's error, with what a fill scaled by its
// best gain in [0, 1] (known only from the sent signal) would leave: where the fill's shape
// is wrong and where only its level is; and, for the single lost packets, what the best copy
// of a stretch of the audio around the gap at its best gain would leave (a bound for any fill
// that copies: it is chosen knowing the packet).
//
//   build/bench/conceal_snr [--seconds S] [--seeds N] [--speech file.wav] [--breakdown]
//   bench/conceal.sh [build folder]    (makes the speech with espeak-ng, then runs this)
#include <sndfile.h>
#include <samplerate.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jitter_ring.h"

namespace {

constexpr int kRate = 48000, kFpp = 128, kBlock = 64;

struct Outcome {
  double snr_silence = 0, snr_conceal = 0, peak_ratio = 0, error_silence = 0, error_conceal = 0;
  int lost = 0;
};

std::vector<float> tone(const std::vector<double>& hz, double amp, double seconds) {
  std::vector<float> s(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < s.size(); i++) {
    double v = 0;
    for (double f : hz) v += amp * std::sin(2 * M_PI * f * i / kRate);
    s[i] = static_cast<float>(v);
  }
  return s;
}

std::vector<float> speech(const char* path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path, SFM_READ, &info);
  if (!f) {
    std::fprintf(stderr, "conceal_snr: %s: %s\n", path, sf_strerror(nullptr));
    std::exit(1);
  }
  std::vector<float> in(static_cast<size_t>(info.frames) * info.channels);
  sf_readf_float(f, in.data(), info.frames);
  sf_close(f);
  std::vector<float> mono(static_cast<size_t>(info.frames));
  for (sf_count_t i = 0; i < info.frames; i++) mono[i] = in[static_cast<size_t>(i) * info.channels];
  // To the rate the ring plays at, by libsamplerate.
  const double ratio = static_cast<double>(kRate) / info.samplerate;
  std::vector<float> out(static_cast<size_t>(mono.size() * ratio) + 16);
  SRC_DATA d{};
  d.data_in = mono.data();
  d.input_frames = static_cast<long>(mono.size());
  d.data_out = out.data();
  d.output_frames = static_cast<long>(out.size());
  d.src_ratio = ratio;
  src_simple(&d, SRC_SINC_BEST_QUALITY, 1);
  out.resize(static_cast<size_t>(d.output_frames_gen));
  return out;
}

// Plays s through the ring with the packets in `lost` missing; returns what came out, in
// step with s (the ring's delay taken off).
std::vector<float> through_ring(const std::vector<float>& s, const std::vector<bool>& lost,
                                bool conceal) {
  vash::RingConfig cfg;
  cfg.outlets = 1;
  vash::JitterRing ring(cfg);
  ring.set_follow(true);
  ring.set_conceal(conceal);
  const int packets = static_cast<int>(s.size() / kFpp);
  std::vector<float> out(static_cast<size_t>(packets) * kFpp, 0.0f);
  std::vector<uint8_t> dgram;
  auto recv = [&](void* buf, size_t len) -> ssize_t {
    std::memcpy(buf, dgram.data(), dgram.size() < len ? dgram.size() : len);
    return static_cast<ssize_t>(dgram.size());
  };
  float block[kBlock];
  float* outp[1] = {block};
  // Where the next block lands in s: a played block says its packet; a filled one follows
  // the block before; an underflow only delays what follows and is left out.
  long at = -1;
  int32_t last = -1;
  for (int p = 0; p < packets; p++) {
    if (!lost[p]) {
      vash::stream_tag t{};
      t.byte_order = 1;
      t.format = vash::FORMAT_FLOAT;
      t.channels = 1;
      t.counter = p;
      t.framesize = kFpp * 4;
      dgram.assign(reinterpret_cast<uint8_t*>(&t), reinterpret_cast<uint8_t*>(&t) + sizeof t);
      ring.intake(recv);
      dgram.assign(reinterpret_cast<const uint8_t*>(s.data() + static_cast<size_t>(p) * kFpp),
                   reinterpret_cast<const uint8_t*>(s.data() + static_cast<size_t>(p + 1) * kFpp));
      ring.intake(recv);
    }
    for (int b = 0; b < kFpp / kBlock; b++) {
      const vash::PlayResult r = ring.play(kBlock, outp);
      if (r.kind == vash::PlayResult::kPlayed) {
        if (r.counter != last) at = static_cast<long>(r.counter) * kFpp;
        last = r.counter;
      } else if (r.kind != vash::PlayResult::kGap || at < 0) {
        continue;
      }
      for (int i = 0; i < kBlock; i++)
        if (at + i < static_cast<long>(out.size())) out[static_cast<size_t>(at + i)] = block[i];
      at += kBlock;
    }
  }
  return out;
}

float peak(const std::vector<float>& x, size_t from, size_t to) {
  float p = 0;
  for (size_t i = from; i < to && i < x.size(); i++) p = std::max(p, std::fabs(x[i]));
  return p;
}

// The peak of the normalised correlation of the kWindow frames before `at` with the audio up to
// kMaxLag frames earlier: near 1 before a steady period, low before noise.
double periodicity(const std::vector<float>& s, size_t at) {
  constexpr int kWindow = 384, kMinLag = 32, kMaxLag = 640;
  if (at < static_cast<size_t>(kWindow + kMaxLag)) return 0;
  const float* w = s.data() + at - kWindow;
  double best = 0;
  for (int l = kMinLag; l <= kMaxLag; l++) {
    double c = 0, e1 = 0, e2 = 0;
    for (int i = 0; i < kWindow; i++) {
      c += static_cast<double>(w[i]) * w[i - l];
      e1 += static_cast<double>(w[i]) * w[i];
      e2 += static_cast<double>(w[i - l]) * w[i - l];
    }
    if (e1 > 0 && e2 > 0) best = std::max(best, c / std::sqrt(e1 * e2));
  }
  return best;
}

enum Kind { kPeriodic, kHalf, kNoisy, kOnset, kEnd, kRun, kKinds };
const char* const kKindNames[kKinds] = {"periodic before (> 0.9)", "half periodic (0.7-0.9)",
                                        "noise-like before (< 0.7)", "onset (x4 energy)",
                                        "end (x1/4 energy)", "run of 2 or more"};
struct Share {
  double silence = 0, conceal = 0, scaled = 0;  // squared error in the gaps of this kind
  int gaps = 0;
};
// A single lost packet between two that came, against what a copy of the audio around it
// could do at best: the one stretch of a packet's length, at the gain, that fits the lost
// packet best (both chosen knowing it), from the history a fill has (kHistory frames before
// the gap), and from that or the packets after the gap (the next one, and the one after it
// when it came).
struct Bound {
  double silence = 0, conceal = 0, past = 0, around = 0;  // squared error over the lost packets
  int gaps = 0;
};
// What --breakdown gathers.
struct Breakdown {
  Share shares[kKinds];
  Bound single;
};

// What is left of the lost packet s[a..a+kFpp) (of energy `energy`) by the best copy of
// s[a+lag..) at its best gain, over the lags from..to (negative: before the gap), if less
// than `left`.
double best_copy(const std::vector<float>& s, size_t a, double energy, long from, long to, double left) {
  for (long lag = from; lag <= to; lag++) {
    double sy = 0, yy = 0;
    for (int i = 0; i < kFpp; i++) {
      const double x = s[a + i], y = s[static_cast<size_t>(static_cast<long>(a) + lag + i)];
      sy += x * y;
      yy += y * y;
    }
    if (sy > 0 && yy > 0) left = std::min(left, energy - sy * sy / yy);
  }
  return left;
}

Outcome measure(const std::vector<float>& s, double loss, int seeds, Breakdown* breakdown) {
  const int packets = static_cast<int>(s.size() / kFpp);
  double es = 0, e0 = 0, e1 = 0, worst = 0;
  int lost_total = 0;
  for (int seed = 1; seed <= seeds; seed++) {
    std::mt19937 rng(static_cast<unsigned>(seed));
    std::bernoulli_distribution drop(loss);
    std::vector<bool> lost(static_cast<size_t>(packets));
    // The first packets start the stream and the last ones end it: none of those is lost.
    for (int p = 8; p < packets - 8; p++) lost[p] = drop(rng);
    const std::vector<float> y0 = through_ring(s, lost, false);
    const std::vector<float> y1 = through_ring(s, lost, true);
    const size_t from = 8 * kFpp, to = static_cast<size_t>(packets - 8) * kFpp;
    for (size_t i = from; i < to; i++) {
      es += static_cast<double>(s[i]) * s[i];
      e0 += (static_cast<double>(s[i]) - y0[i]) * (s[i] - y0[i]);
      e1 += (static_cast<double>(s[i]) - y1[i]) * (s[i] - y1[i]);
    }
    // Each run of lost packets with the cross-fade after it, against the sent packets on
    // either side.
    for (int p = 8; p < packets - 8; p++) {
      if (!lost[p] || lost[p - 1]) continue;
      int q = p;
      while (lost[q]) q++;
      lost_total += q - p;
      const size_t a = static_cast<size_t>(p) * kFpp, b = static_cast<size_t>(q) * kFpp;
      const float around = std::max(peak(s, a - vash::Concealer::kLevelFrames, a), peak(s, b, b + kFpp));
      const float filled = peak(y1, a, b + vash::Concealer::kCrossfade);
      if (around > 0) worst = std::max(worst, static_cast<double>(filled / around));
      else if (filled > 0) worst = INFINITY;
      if (!breakdown) continue;
      const size_t end = b + vash::Concealer::kCrossfade;
      double sil = 0, con = 0, sy = 0, yy = 0, gap = 0, before = 0;
      for (size_t i = a; i < end; i++) {
        sil += (static_cast<double>(s[i]) - y0[i]) * (s[i] - y0[i]);
        con += (static_cast<double>(s[i]) - y1[i]) * (s[i] - y1[i]);
      }
      for (size_t i = a; i < b; i++) {
        sy += static_cast<double>(s[i]) * y1[i];
        yy += static_cast<double>(y1[i]) * y1[i];
        gap += static_cast<double>(s[i]) * s[i];
      }
      for (size_t i = a - kFpp; i < a; i++) before += static_cast<double>(s[i]) * s[i];
      const double g = yy > 0 ? std::min(1.0, std::max(0.0, sy / yy)) : 0.0;
      double scaled = 0;
      for (size_t i = a; i < end; i++) {
        const double y = i < b ? g * y1[i] : y1[i];
        scaled += (s[i] - y) * (s[i] - y);
      }
      Kind k;
      if (q - p > 1) k = kRun;
      else if (gap > 4 * before) k = kOnset;
      else if (gap < 0.25 * before) k = kEnd;
      else {
        const double r = periodicity(s, a);
        k = r > 0.9 ? kPeriodic : r > 0.7 ? kHalf : kNoisy;
      }
      if (q - p == 1) {
        Bound& one = breakdown->single;
        double err = 0;
        for (size_t i = a; i < b; i++) err += (static_cast<double>(s[i]) - y1[i]) * (s[i] - y1[i]);
        const double past = best_copy(s, a, gap, -static_cast<long>(std::min<size_t>(a, vash::Concealer::kHistory)),
                                      -kFpp, gap);
        one.silence += gap;
        one.conceal += err;
        one.past += past;
        one.around += best_copy(s, a, gap, kFpp, lost[q + 1] ? kFpp : 2 * kFpp, past);
        one.gaps++;
      }
      Share& sh = breakdown->shares[k];
      sh.silence += sil;
      sh.conceal += con;
      sh.scaled += scaled;
      sh.gaps++;
    }
  }
  Outcome o;
  o.snr_silence = 10 * std::log10(es / e0);
  o.snr_conceal = 10 * std::log10(es / e1);
  o.peak_ratio = worst;
  o.lost = lost_total;
  o.error_silence = e0;
  o.error_conceal = e1;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  int seeds = 5;
  const char* speech_file = nullptr;
  bool breakdown = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--seeds" && i + 1 < argc) seeds = std::atoi(argv[++i]);
    else if (a == "--speech" && i + 1 < argc) speech_file = argv[++i];
    else if (a == "--breakdown") breakdown = true;
    else {
      std::fprintf(stderr, "usage: conceal_snr [--seconds S] [--seeds N] [--speech file.wav] [--breakdown]\n");
      return 2;
    }
  }
  struct Signal {
    const char* name;
    std::vector<float> s;
  };
  std::vector<Signal> signals;
  signals.push_back({"sine 440 Hz", tone({440.0}, 0.5, seconds)});
  signals.push_back({"chord C-E-G", tone({261.63, 329.63, 392.00}, 0.25, seconds)});
  if (speech_file) signals.push_back({"speech (espeak-ng)", speech(speech_file)});

  std::printf("| signal | loss | packets lost | SNR, silence | SNR, conceal 1 | gain | peak ratio |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  std::vector<std::string> details;
  for (const Signal& sig : signals)
    for (double loss : {0.02, 0.05}) {
      Breakdown split;
      const Outcome o = measure(sig.s, loss, seeds, breakdown ? &split : nullptr);
      const Bound& bound = split.single;
      std::printf("| %s | %g %% | %d | %.1f dB | %.1f dB | %+.1f dB | %.3f |\n", sig.name,
                  loss * 100, o.lost, o.snr_silence, o.snr_conceal, o.snr_conceal - o.snr_silence,
                  o.peak_ratio);
      if (!breakdown) continue;
      char line[256];
      double con = 0, scaled = 0;
      for (const Share& sh : split.shares) {
        con += sh.conceal;
        scaled += sh.scaled;
      }
      std::snprintf(line, sizeof line, "\n%s, %g %%: error by gap, a share of silence-filling's (with every fill at its best\n"
                    "gain: %+.1f dB over silence):\n\n"
                    "| gap | gaps | silence | conceal 1 | scaled | gain |\n|---|---|---|---|---|---|\n",
                    sig.name, loss * 100, 10 * std::log10(o.error_silence / (o.error_conceal - con + scaled)));
      details.push_back(line);
      for (int k = 0; k < kKinds; k++) {
        const Share& sh = split.shares[k];
        std::snprintf(line, sizeof line, "| %s | %d | %.2f %% | %.2f %% | %.2f %% | %+.1f dB |\n", kKindNames[k],
                      sh.gaps, 100 * sh.silence / o.error_silence, 100 * sh.conceal / o.error_silence,
                      100 * sh.scaled / o.error_silence,
                      sh.conceal > 0 ? 10 * std::log10(sh.silence / sh.conceal) : 0.0);
        details.push_back(line);
      }
      char bound_line[512];
      std::snprintf(bound_line, sizeof bound_line,
                    "\nSingle lost packets between two that came (%d): conceal 1 %+.1f dB over silence; the best\n"
                    "copy of a stretch of the audio around, at its best gain, both known only from the sent\n"
                    "signal: from the %d frames before %+.1f dB, or from the packets after as well %+.1f dB.\n",
                    bound.gaps, 10 * std::log10(bound.silence / bound.conceal), vash::Concealer::kHistory,
                    10 * std::log10(bound.silence / bound.past), 10 * std::log10(bound.silence / bound.around));
      details.push_back(bound_line);
    }
  for (const std::string& d : details) std::fputs(d.c_str(), stdout);
  return 0;
}
