// Compares what a vash link received with what was sent: two 32-bit float WAV captures
// (Pd's soundfiler), one channel per link channel. Prints, per channel, the tone's frequency
// and level on both sides and the largest sample difference once the two are aligned.
//
//   demo_compare SENT.wav RECEIVED.wav STEP
// STEP is one quantisation step of the link's format (0 for float). Exits 1 when a channel
// differs by more than one step or cannot be found in the sent capture.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "../tests/harness/wav_float.h"

using Channels = std::vector<std::vector<float>>;

static double rms(const std::vector<float>& v, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; i++) s += double(v[i]) * v[i];
  return to > from ? std::sqrt(s / double(to - from)) : 0;
}

// Frequency from the rising zero crossings, with linear interpolation between samples.
static double frequency(const std::vector<float>& v, size_t from, size_t to, double sr) {
  double first = -1, last = -1;
  int n = 0;
  for (size_t i = from + 1; i < to; i++)
    if (v[i - 1] < 0 && v[i] >= 0) {
      double t = double(i - 1) + v[i - 1] / double(v[i - 1] - v[i]);
      if (first < 0) first = t;
      last = t;
      n++;
    }
  return n > 1 ? (n - 1) * sr / (last - first) : 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SENT.wav RECEIVED.wav STEP\n", argv[0]);
    return 2;
  }
  Channels tx, rx;
  try {
    tx = vt::read_wav_float(argv[1]);
    rx = vt::read_wav_float(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_compare: cannot read the captures: %s\n", e.what());
    return 2;
  }
  const double step = std::atof(argv[3]);
  const double sr = 44100;
  int bad = 0;
  // Align once, on channel 0 (a stretch that never repeats): the offset in the sent capture
  // where a window of the received one fits best. Every channel shares the link's delay.
  const auto& a0 = rx[0];
  size_t s = 0;
  while (s < a0.size() && a0[s] == 0.0f) s++;  // the receiver's start-up silence
  const size_t probe = 4096, at = s + 256;
  if (at + probe > a0.size()) {
    std::printf("  nothing received\n");
    return 1;
  }
  long best = 0;
  double best_err = 1e9;
  for (size_t i = 0; i + probe <= tx[0].size(); i++) {
    double e = 0;
    for (size_t j = 0; j < probe && e < best_err; j++)
      e = std::max(e, double(std::fabs(tx[0][i + j] - a0[at + j])));
    if (e < best_err) {
      best_err = e;
      best = long(i) - long(at);
    }
  }
  for (size_t c = 0; c < rx.size() && c < tx.size(); c++) {
    const auto& a = rx[c];
    const auto& b = tx[c];
    size_t gaps = 0;
    for (size_t i = s, run = 0; i < a.size(); i++) {  // dropouts: 64 zeros or more in a row
      run = a[i] == 0.0f ? run + 1 : 0;
      if (run == 64) gaps++;
    }
    double worst = 0;
    size_t from = s, to = a.size();
    for (size_t i = s; i < a.size(); i++) {
      long t = long(i) + best;
      if (t < 0) {
        from = i + 1;
        continue;
      }
      if (t >= long(b.size())) {
        to = i;
        break;
      }
      worst = std::max(worst, double(std::fabs(a[i] - b[t])));
    }
    if (to <= from + 1024) {
      std::printf("  channel %zu: too little overlap with what was sent\n", c);
      bad++;
      continue;
    }
    const size_t tf = size_t(long(from) + best), tt = size_t(long(to) + best);
    std::printf("  channel %zu: sent %.2f Hz at %.4f rms, received %.2f Hz at %.4f rms over %.2f s;"
                " largest difference %.3g (%s); dropouts %zu\n",
                c, frequency(b, tf, tt, sr), rms(b, tf, tt), frequency(a, from, to, sr), rms(a, from, to),
                double(to - from) / sr, worst,
                step == 0 ? (worst == 0 ? "bit-exact" : "NOT bit-exact")
                          : (worst <= step ? "within one step" : "MORE than one step"),
                gaps);
    if ((step == 0 ? worst != 0 : worst > step) || gaps) bad++;
  }
  return bad ? 1 : 0;
}
