// Compares what a vash link received with what was sent: two 32-bit float WAV captures
// (Pd's soundfiler), one channel per link channel. Prints, per channel, the tone's frequency
// and level on both sides and the largest sample difference once the two are aligned.
//
//   demo_compare SENT.wav RECEIVED.wav STEP [UNDERFLOWS OVERFLOWS]
// STEP is one quantisation step of the link's format (0 for float). The received audio is
// the sent audio in pieces: between two pieces the receiver played silence and went on where
// it was (an underflow), or went on further ahead (packets dropped by an overflow). Every such
// break must be one the receiver counted while the capture ran (UNDERFLOWS, OVERFLOWS; 0 when
// not given). Exits 1 when a piece differs by more than one step, when received audio was
// never sent (or was sent once and played twice), or when a break was not counted.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "../tests/harness/stream_pieces.h"
#include "../tests/harness/wav_float.h"

using vt::Channels;
using vt::Piece;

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
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s SENT.wav RECEIVED.wav STEP [UNDERFLOWS OVERFLOWS]\n", argv[0]);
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
  const int underflows = argc == 6 ? std::atoi(argv[4]) : 0;
  const int overflows = argc == 6 ? std::atoi(argv[5]) : 0;
  const double sr = 44100;
  if (rx.empty() || tx.size() < rx.size() || rx[0].size() < vt::kPieceProbe) {
    std::printf("  nothing received\n");
    return 1;
  }
  const vt::Pieces p = vt::split_pieces(tx, rx, static_cast<float>(step));
  if (!p.fault.empty()) {
    std::printf("  %s\n", p.fault.c_str());
    return 1;
  }
  if (p.list.empty()) {
    std::printf("  nothing received\n");
    return 1;
  }
  int bad = 0;
  const Piece& first = p.list.front();
  const Piece& last = p.list.back();
  const size_t from = first.rx_from, to = last.rx_to;
  const size_t tf = first.tx_from, tt = last.tx_from + (last.rx_to - last.rx_from);
  for (size_t c = 0; c < rx.size(); c++) {
    const auto& a = rx[c];
    const auto& b = tx[c];
    size_t gaps = 0;
    for (size_t i = from, run = 0; i < a.size(); i++) {  // dropouts: 64 zeros or more in a row
      run = a[i] == 0.0f ? run + 1 : 0;
      if (run == 64) gaps++;
    }
    double worst = 0;
    for (auto& piece : p.list)
      for (size_t i = piece.rx_from; i < piece.rx_to; i++)
        worst = std::max(worst, double(std::fabs(a[i] - b[piece.tx_from + (i - piece.rx_from)])));
    std::printf("  channel %zu: sent %.2f Hz at %.4f rms, received %.2f Hz at %.4f rms over %.2f s;"
                " largest difference %.3g (%s); dropouts %zu\n",
                c, frequency(b, tf, tt, sr), rms(b, tf, tt), frequency(a, from, to, sr), rms(a, from, to),
                double(to - from) / sr, worst,
                step == 0 ? (worst == 0 ? "bit-exact" : "NOT bit-exact")
                          : (worst <= step ? "within one step" : "MORE than one step"),
                gaps);
    if (step == 0 ? worst != 0 : worst > step) bad++;
  }
  const int breaks = p.silences + p.losses;
  const bool counted = p.silences <= underflows + overflows && p.losses <= overflows;
  std::printf("  breaks in the stream: %d (%d silences, %d skips ahead); the receiver counted %d underflows"
              " and %d overflows meanwhile%s\n",
              breaks, p.silences, p.losses, underflows, overflows,
              counted ? "" : ": a break it did NOT count");
  if (to - from < 1024) {
    std::printf("  too little overlap with what was sent\n");
    bad++;
  }
  if (!counted) bad++;
  return bad ? 1 : 0;
}
