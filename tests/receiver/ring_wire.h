// Test helpers for the receiving side: packets built the way a sender puts them on the wire,
// and a datagram queue that stands in for the socket.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "stream_format.h"

namespace rxt {

using Datagram = std::vector<uint8_t>;

inline Datagram header(int format, int channels, int framesize, int byte_order = 1,
                       int counter = 0) {
  vash::stream_tag t{};
  t.byte_order = static_cast<uint8_t>(byte_order);
  t.format = static_cast<int8_t>(format);
  t.channels = static_cast<int8_t>(channels);
  uint32_t c = static_cast<uint32_t>(counter), f = static_cast<uint32_t>(framesize);
  if (byte_order != 1) {
    c = vash::bswap32(c);
    f = vash::bswap32(f);
  }
  std::memcpy(&t.counter, &c, 4);
  std::memcpy(&t.framesize, &f, 4);
  Datagram d(sizeof t);
  std::memcpy(d.data(), &t, sizeof t);
  return d;
}

// Raw sample values by frame and channel: the float's bits, the int16 or the byte.
using RawFn = std::function<uint32_t(int frame, int ch)>;

// Payload of `frames` frames, interleaved, in the wire encoding of `format`; byte_order other
// than 1 writes the multi-byte samples big-endian.
inline Datagram payload(int format, int channels, int frames, const RawFn& raw, int byte_order = 1) {
  const int bps = vash::bytes_per_sample(format);
  Datagram d(static_cast<size_t>(frames) * channels * bps);
  uint8_t* p = d.data();
  for (int f = 0; f < frames; f++)
    for (int c = 0; c < channels; c++, p += bps) {
      uint32_t v = raw(f, c);
      if (bps == 4) {
        if (byte_order != 1) v = vash::bswap32(v);
        std::memcpy(p, &v, 4);
      } else if (bps == 2) {
        uint16_t s = static_cast<uint16_t>(v);
        if (byte_order != 1) s = vash::bswap16(s);
        std::memcpy(p, &s, 2);
      } else {
        *p = static_cast<uint8_t>(v);
      }
    }
  return d;
}

inline uint32_t float_bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

// Datagrams waiting on the fake socket. Each read takes one, truncated to the buffer size, and
// returns its whole length (as recv with MSG_TRUNC does); an empty queue reads as EAGAIN.
// `check` sees every destination the reader asks for.
struct Wire {
  std::deque<Datagram> queue;
  std::function<void(void* buf, size_t len)> check;
  int error_on_empty = EAGAIN;

  void push(Datagram d) { queue.push_back(std::move(d)); }
  void push_packet(int format, int channels, int frames, const RawFn& raw, int byte_order = 1) {
    Datagram p = payload(format, channels, frames, raw, byte_order);
    push(header(format, channels, static_cast<int>(p.size()), byte_order));
    push(std::move(p));
  }

  ssize_t operator()(void* buf, size_t len) {
    if (check) check(buf, len);
    if (queue.empty()) {
      errno = error_on_empty;
      return -1;
    }
    Datagram d = std::move(queue.front());
    queue.pop_front();
    size_t n = d.size() < len ? d.size() : len;
    if (n) std::memcpy(buf, d.data(), n);
    return static_cast<ssize_t>(d.size());
  }
};

}  // namespace rxt
