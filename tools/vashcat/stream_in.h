// The receiving end of vashcat: a UDP port read into the receiver's jitter ring, as a
// vashrx~ reads it, with every complete packet played out at once.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jitter_ring.h"

namespace vashcat {

struct PacketIn {
  const vash::stream_tag& header;  // counter and framesize in host order
  vash::PlayResult played;         // kPlayed, or kUndecodable (then the block is silence)
  const float* const* out;         // `outlets` channels of 128 decoded frames
  int64_t arrival_ns;              // monotonic time the payload came
  const sockaddr_in& from;         // sender of the payload datagram
};

class StreamIn {
 public:
  static constexpr int kFrames = 128;

  // `fd`: a bound UDP socket (owned from now on). `outlets`: channels played out; headers
  // with more are refused as a vashrx~ with that many outlets refuses them.
  StreamIn(int fd, int outlets);
  ~StreamIn();
  StreamIn(const StreamIn&) = delete;
  StreamIn& operator=(const StreamIn&) = delete;

  // Waits up to `timeout_ms` for the socket, then takes every datagram waiting and calls
  // on_packet(const PacketIn&) for each packet completed. Problems with the input are
  // printed on standard error (the first few of each kind) and counted in refused().
  template <typename F>
  void pump(int timeout_ms, F&& on_packet);

  int outlets() const { return ring_.config().outlets; }
  int64_t refused() const { return refused_; }

 private:
  // Reads one datagram; false when nothing was waiting (or the wait ran out).
  bool wait(int timeout_ms);
  // One intake call: true when a packet is complete and played into out_.
  enum Step { kNothing, kMore, kPacket };
  Step step();
  void complain(int kind, const char* line);

  int fd_;
  vash::JitterRing ring_;
  std::vector<std::vector<float>> buf_;
  std::vector<float*> out_;
  sockaddr_in from_{};
  vash::PlayResult played_{vash::PlayResult::kStartup};
  int64_t arrival_ = 0;
  int64_t refused_ = 0;
  std::map<int, int> complaints_;
};

template <typename F>
void StreamIn::pump(int timeout_ms, F&& on_packet) {
  if (!wait(timeout_ms)) return;
  // Bounded: a flood cannot hold the caller away from its own clock for long.
  for (int i = 0; i < 4096; i++) {
    Step s = step();
    if (s == kNothing) return;
    if (s == kPacket) on_packet(PacketIn{ring_.header((ring_.read_index() + ring_.held_slots() - 1) %
                                                      ring_.held_slots()),
                                         played_, out_.data(), arrival_, from_});
  }
}

}  // namespace vashcat
