// The receiving side of an audio stream, free of Pd: a ring of packet slots filled by the
// intake one datagram at a time and played out one DSP block at a time.
//
// vashrx~ uses 4 slots of 128-frame packets; the latency tester uses the same code with 8
// slots of 256 frames and 2 outlets. Everything runs in one thread (Pd's): the intake and the
// play-out never overlap, so there is no lock. Neither the intake nor the play-out allocates;
// all memory is taken in the constructor.
//
// The core never prints. Each call returns what happened and the caller turns that into its
// console lines, so the receiver and the tester can word them their own way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "stream_format.h"

namespace vash {

struct RingConfig {
  int slots = 4;                // ring size; at most slots - 1 packets wait
  int frames_per_packet = 128;  // frames played from every packet, whatever its framesize
  int outlets = 1;              // 1..32; a slot holds outlets x frames x 4 bytes
  int default_threshold = 3;    // start-up threshold after creation and after reset(0)
  bool drop_aac = true;         // refuse format 31 packets when complete (the tester keeps them)
  bool silence_undecodable = true;  // zero the outputs for a block of a format it cannot decode
};

// Reads one datagram into buf (at most len bytes, the rest is lost, as UDP does). Returns the
// byte count or -1, with errno set, like recv(2).
using RecvFn = ssize_t (*)(void* ctx, void* buf, size_t len);

struct IntakeResult {
  enum Kind {
    kHeader,           // a header was stored; its payload follows
    kPayload,          // payload bytes stored; the packet is not complete yet
    kPacket,           // a packet is complete and counted (see overflow)
    kEmptyPayload,     // an empty datagram where payload was expected: nothing changed
    kEmptyHeader,      // an empty datagram where a header was expected: dropped, nothing changed
    kShortHeader,      // a header datagram shorter than 24 bytes (size)
    kTooManyChannels,  // header channels above the outlet count (channels); start-up again
    kBadHeader,        // negative channels, negative framesize or one larger than a slot
                       // (channels, framesize); start-up again
    kAacDropped,       // a complete format 31 packet, dropped uncounted
    kRecvError,        // the read failed (label, err); unless again, the stream was reset
  };
  Kind kind;
  bool overflow = false;  // kPacket: the ring had to drop what it held
  bool again = false;     // kRecvError: err is EAGAIN, nothing else happened
  const char* label = nullptr;  // kRecvError: "recv tag" or "recv data"
  int err = 0;
  int size = 0;
  int channels = 0;
  int framesize = 0;

  // A datagram was read and accepted. The tester updates its latency after each of these.
  bool read_ok() const {
    return kind == kHeader || kind == kPayload || kind == kPacket || kind == kEmptyPayload;
  }
};

struct PlayResult {
  enum Kind {
    kStartup,      // fewer than threshold packets since the last reset: silence
    kUnderflow,    // the ring is empty: silence, one underflow counted
    kPlayed,       // one block decoded onto the outputs
    kUndecodable,  // a block of a format it cannot decode (format): consumed, see config
    kBadBlock,     // a block size that does not divide the packet: silence, nothing moves
  };
  Kind kind;
  int format = 0;
};

// What a reset asks to show: "set buffer to <shown> (<packets> frames)".
struct ResetReport {
  bool announce;
  double shown;
  int packets;
};

class JitterRing {
 public:
  static constexpr int kHistory = 10;
  static constexpr int kDefaultBlock = 64;  // block size assumed until play-out sees one

  explicit JitterRing(const RingConfig& cfg);
  JitterRing(const JitterRing&) = delete;
  JitterRing& operator=(const JitterRing&) = delete;

  const RingConfig& config() const { return cfg_; }
  // Bytes of one slot's payload buffer: outlets x frames x 4.
  int slot_bytes() const { return slot_bytes_; }

  // ---- intake: one recv per call ----
  IntakeResult intake(RecvFn recv, void* ctx);
  template <typename F>
  IntakeResult intake(F& f) {
    return intake([](void* c, void* b, size_t n) -> ssize_t { return (*static_cast<F*>(c))(b, n); },
                  &f);
  }

  // ---- play-out: one block of n frames onto config().outlets vectors ----
  bool block_size_ok(int n) const {
    return n > 0 && n <= cfg_.frames_per_packet && cfg_.frames_per_packet % n == 0;
  }
  PlayResult play(int n, float* const* out);

  // ---- reset: empty the ring; threshold from f as a fraction of the ring ----
  ResetReport reset(double f);
  void set_samplerate(float sr);
  // The next datagram is taken as a header (a new socket was opened).
  void expect_header() { bytes_left_ = 0; }

  // ---- reports ----
  int queue_size() const { return (write_index_ - read_index_ + cfg_.slots) % cfg_.slots; }
  double average_queue() const;
  int underflows() const { return underflows_; }
  int overflows() const { return overflows_; }
  int packet_count() const { return packet_count_; }
  int threshold() const { return buffer_packets_; }
  int samplerate() const { return samplerate_; }
  // Block size play-out last ran at (the default until the first play).
  int blocksize() const { return blocksize_; }
  // The slot being played (what "bang" reports) and the slot being filled ("print").
  const stream_tag& current_header() const { return header(read_index_); }
  const stream_tag& filling_header() const { return header(write_index_); }
  // Counter of the newest complete packet received (0 before the first).
  int32_t newest_counter() const { return newest_counter_; }
  float bitrate() const;

  // ---- observers, for tests ----
  int read_index() const { return read_index_; }
  int write_index() const { return write_index_; }
  int bytes_left() const { return bytes_left_; }
  const stream_tag& header(int slot) const { return headers_[slot]; }
  const uint8_t* slot_data(int slot) const { return data_.get() + static_cast<size_t>(slot) * slot_bytes_; }

 private:
  uint8_t* slot_mut(int slot) { return data_.get() + static_cast<size_t>(slot) * slot_bytes_; }
  // The stream starts over after a failed read: ring empty, default threshold.
  void restart();

  const RingConfig cfg_;
  const int slot_bytes_;
  std::unique_ptr<stream_tag[]> headers_;
  std::unique_ptr<uint8_t[]> data_;

  int write_index_ = 0;
  int read_index_ = 0;
  int buffer_packets_;
  int blocks_per_packet_;
  int block_index_ = 0;
  int bytes_left_ = 0;
  int packet_count_ = 0;
  int32_t newest_counter_ = 0;
  int queue_history_[kHistory] = {0};
  int history_index_ = 0;
  int underflows_ = 0;
  int overflows_ = 0;
  int samplerate_ = 0;
  int blocksize_ = kDefaultBlock;
};

}  // namespace vash
