// How a received capture is made of the sent one, for the tests and for scripts/demo_compare.cpp
// (which the demo compiles on its own, so this header needs nothing but the standard library).
//
// The received audio is the sent audio in pieces: within a piece every channel matches the
// sent capture (within `tol`) at one offset; between two pieces the receiver played silence
// and went on where it was (an underflow) or went on further ahead (packets dropped by an
// overflow). Anything else (audio that was never sent, sent audio played twice) is a fault.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace vt {

using Channels = std::vector<std::vector<float>>;

struct Piece {
  size_t rx_from = 0, rx_to = 0;  // received frames [rx_from, rx_to) ...
  size_t tx_from = 0;             // ... are the sent frames from tx_from on
};

struct Pieces {
  std::vector<Piece> list;
  int silences = 0;  // breaks after which nothing sent is missing
  int losses = 0;    // breaks after which sent frames are missing
  std::string fault;
};

inline bool silent_frame(const Channels& rx, size_t i) {
  for (auto& ch : rx)
    if (ch[i] != 0.0f) return false;
  return true;
}

inline bool same_frame(const Channels& tx, size_t t, const Channels& rx, size_t i, float tol) {
  for (size_t c = 0; c < rx.size(); c++)
    if (std::fabs(tx[c][t] - rx[c][i]) > tol) return false;
  return true;
}

// A piece is at least one block: after an underflow the receiver may play a single block
// before the next one. One block of the tests' signals (noise, a tone with vibrato) is found
// in one place of the sent capture only.
constexpr size_t kPieceProbe = 64;

// The sent frame where received frames i.. begin, or -1.
inline long locate_frames(const Channels& tx, const Channels& rx, size_t i, float tol) {
  for (size_t t = 0; t + kPieceProbe <= tx[0].size(); t++) {
    size_t j = 0;
    while (j < kPieceProbe && same_frame(tx, t + j, rx, i + j, tol)) j++;
    if (j == kPieceProbe) return static_cast<long>(t);
  }
  return -1;
}

// `rx` (after its start-up silence) in pieces of `tx`, up to the end of either.
inline Pieces split_pieces(const Channels& tx, const Channels& rx, float tol) {
  Pieces p;
  if (rx.empty() || tx.size() < rx.size() || tx[0].empty()) return p;
  const size_t n = rx[0].size(), sent = tx[0].size();
  size_t i = 0;
  while (i < n && silent_frame(rx, i)) i++;
  long next_sent = -1;  // where the last piece left the sent audio
  while (i + kPieceProbe <= n) {
    const long at = locate_frames(tx, rx, i, tol);
    if (at < 0) {
      p.fault = "received frames " + std::to_string(i) + ".. were never sent";
      return p;
    }
    if (next_sent >= 0) {
      if (at < next_sent) {
        p.fault = "sent frames " + std::to_string(at) + ".. arrived twice";
        return p;
      }
      (at == next_sent ? p.silences : p.losses)++;
    }
    Piece piece;
    piece.rx_from = i;
    piece.tx_from = static_cast<size_t>(at);
    size_t t = piece.tx_from;
    while (i < n && t < sent && same_frame(tx, t, rx, i, tol)) i++, t++;
    piece.rx_to = i;
    p.list.push_back(piece);
    if (t == sent) break;  // past the end of the sent capture
    next_sent = static_cast<long>(t);
    while (i < n && silent_frame(rx, i)) i++;
  }
  return p;
}

}  // namespace vt
