// What `conceal 1` gains over silence: a signal sent as 128-frame float packets through the
// receiver's own ring (follow 1, threshold 3, 64-frame blocks) with packets lost at random,
// played once with conceal 0 and once with conceal 1 on the same losses. For each signal and
// loss rate it prints the output's SNR against the sent signal both ways, and the loudest
// filled stretch (a lost packet and the cross-fade after it) against the loudest of the sent
// audio around it (the two packets before and the one after).
//
//   build/bench/conceal_snr [--seconds S] [--seeds N] [--speech file.wav]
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
  double snr_silence = 0, snr_conceal = 0, peak_ratio = 0;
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

Outcome measure(const std::vector<float>& s, double loss, int seeds) {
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
    }
  }
  Outcome o;
  o.snr_silence = 10 * std::log10(es / e0);
  o.snr_conceal = 10 * std::log10(es / e1);
  o.peak_ratio = worst;
  o.lost = lost_total;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  int seeds = 5;
  const char* speech_file = nullptr;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--seeds" && i + 1 < argc) seeds = std::atoi(argv[++i]);
    else if (a == "--speech" && i + 1 < argc) speech_file = argv[++i];
    else {
      std::fprintf(stderr, "usage: conceal_snr [--seconds S] [--seeds N] [--speech file.wav]\n");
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
  for (const Signal& sig : signals)
    for (double loss : {0.02, 0.05}) {
      const Outcome o = measure(sig.s, loss, seeds);
      std::printf("| %s | %g %% | %d | %.1f dB | %.1f dB | %+.1f dB | %.3f |\n", sig.name,
                  loss * 100, o.lost, o.snr_silence, o.snr_conceal, o.snr_conceal - o.snr_silence,
                  o.peak_ratio);
    }
  return 0;
}
