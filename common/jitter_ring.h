// The receiving side of an audio stream, free of Pd: a ring of packet slots filled by the
// intake one datagram at a time and played out one DSP block at a time.
//
// vashrx~ asks for 4 slots of 128-frame packets (or as many as its second argument says) and
// the ring holds twice as many; the latency tester uses the same code with 8 slots of 256
// frames and 2 outlets, held as asked. Everything runs
// in one thread (Pd's): the intake and the play-out never overlap, so there is no lock.
// Neither the intake nor the play-out allocates; all memory is taken in the constructor.
//
// Pairing. A packet is a 24-byte header datagram and its payload. The intake never pairs a
// payload with the wrong header: a datagram that cannot be a header where one is expected is
// dropped alone, and a datagram that reads as a header where payload is expected starts a new
// packet (the incomplete one is dropped and counted lost). So every block played is a block
// that was sent, or silence.
//
// Placing. By default the ring is a queue: packets are played in the order they complete.
// With follow on, each packet goes to the slot its header's counter names: duplicates and
// packets older than the one playing are dropped, a gap plays as silence in its place so the
// queue keeps its level, and a late packet still in the window fills its place. With conceal
// on as well, the gap is filled from the audio before it instead of silence (Concealer).
//
// Room. The slots asked set the start-up threshold; the ring holds twice as many, so a burst
// of early packets waits above the threshold instead of overflowing it. When even those are
// full, the oldest waiting packet is dropped (one overflow) and play goes on (WhenFull).
//
// The core never prints. Each call returns what happened and the caller turns that into its
// console lines, so the receiver and the tester can word them their own way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "concealer.h"
#include "stream_format.h"

namespace vash {

// What a full ring does when one more packet comes.
enum class WhenFull : uint8_t {
  // The ring holds twice the slots asked, so a burst finds room above the threshold; when
  // even that is full, the oldest waiting packet is dropped and play goes on.
  kDropOldest,
  // The ring holds the slots asked; the packet that fills it makes it read empty, and every
  // packet that waited is dropped (the latency tester counts on its eight slots).
  kEmpty,
};

// What the ring does with a format it cannot decode (mp3, aac, any unknown code).
struct UndecodablePolicy {
  bool refuse_aac = true;      // a complete format 31 packet is dropped uncounted
  bool silence_blocks = true;  // a block of one is silence; else the outputs stay as they were
};

struct RingConfig {
  int slots = 4;                // the ring's size as asked: thresholds and reset count in it
  int frames_per_packet = 128;  // frames played from every packet, whatever its framesize
  int outlets = 1;              // 1..32; a slot holds outlets x frames x 4 bytes
  int default_threshold = 3;    // start-up threshold after creation and after reset(0)
  WhenFull when_full = WhenFull::kDropOldest;
  UndecodablePolicy undecodable;

  // Slots the ring holds: twice those asked when it drops the oldest.
  int held() const { return when_full == WhenFull::kDropOldest ? 2 * slots : slots; }
};

// Reads one datagram into buf, storing at most len bytes (the rest is lost, as UDP does).
// Returns the datagram's whole length, as recv(2) with MSG_TRUNC does, or -1 with the socket
// error set (plat::last_error).
using RecvFn = ssize_t (*)(void* ctx, void* buf, size_t len);

struct IntakeResult {
  enum Kind {
    kHeader,           // a header was stored; its payload follows
    kPayload,          // payload bytes stored; the packet is not complete yet
    kPacket,           // a packet is complete and counted (see overflow)
    kEmptyPayload,     // an empty datagram where payload was expected: nothing changed
    kEmptyHeader,      // an empty datagram where a header was expected: dropped, nothing changed
    kShortHeader,      // a datagram shorter than 24 bytes where a header was expected (size)
    kNotHeader,        // a datagram longer than 24 bytes where a header was expected (size)
    kTooManyChannels,  // header channels above the outlet count (channels): dropped
    kBadHeader,        // negative channels, negative framesize or one larger than a slot
                       // (channels, framesize): dropped
    kAacDropped,       // a complete format 31 packet, dropped uncounted
    kLate,             // follow: a duplicate or a packet older than the one playing, dropped
    kRecvError,        // the read failed (label, err); unless again, the stream was reset
  };
  Kind kind;
  bool overflow = false;  // kPacket (queue) or kHeader (follow): the ring had to drop packets
  bool again = false;     // kRecvError: err is EAGAIN, nothing else happened
  bool dropped_incomplete = false;  // kHeader..: a header cut the packet before it short
  bool restarted = false;  // follow: a counter far from the window started the stream over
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
    kGap,          // follow: a block of a packet that never came, silence in its place
    kUndecodable,  // a block of a format it cannot decode (format): consumed, see config
    kBadBlock,     // a block size that does not divide the packet: silence, nothing moves
  };
  Kind kind;
  int format = 0;
  int32_t counter = 0;  // kPlayed, kUndecodable: the counter of the packet the block came from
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
  static constexpr int kMaxSlots = 64;      // slots asked; the ring may hold twice as many

  // Where a packet goes and so what plays next.
  enum class Placement : uint8_t {
    kByArrival,  // a queue: packets play in the order they complete
    kByCounter,  // the header's counter picks the slot (follow)
  };

  explicit JitterRing(const RingConfig& cfg);
  JitterRing(const JitterRing&) = delete;
  JitterRing& operator=(const JitterRing&) = delete;

  const RingConfig& config() const { return cfg_; }
  // Slots the ring holds (config().held(), or more after widen()).
  int held_slots() const { return held_; }
  // Room for a longer burst of early packets: the ring holds `held` slots from now on (never
  // fewer than it does), while its thresholds still count in the slots asked. Allocates, so
  // never during play-out; the stream starts over. Only a ring that drops the oldest widens.
  void widen(int held);
  // Bytes of one slot's payload buffer: outlets x frames x 4.
  int slot_bytes() const { return slot_bytes_; }

  // ---- intake: one recv per call ----
  IntakeResult intake(RecvFn recv, void* ctx);
  template <typename F>
  IntakeResult intake(F& f) {
    return intake([](void* c, void* b, size_t n) -> ssize_t { return (*static_cast<F*>(c))(b, n); },
                  &f);
  }
  // True when the next datagram is taken as a header.
  bool expects_header() const { return bytes_left_ == 0; }
  // Where the next `n` datagrams can be read straight into, so that a payload needs no copy:
  // places[i] and sizes[i] set for the payloads it can place, the others left as they are.
  // Only by arrival, dropping the oldest when full, and with a header due: then the j-th
  // (header, payload) pair to come fills the j-th free slot from the one being filled, as
  // long as the stream keeps that shape. Every slot given is free and stays free of anything
  // the ring keeps until the datagram read into it has been taken in (a packet takes two
  // datagrams at least, so none before the (2j+1)-th can fill slot j), whatever comes.
  void payload_places(unsigned char** places, size_t* sizes, int n);

  // ---- play-out: one block of n frames onto config().outlets vectors ----
  bool block_size_ok(int n) const {
    return n > 0 && n <= cfg_.frames_per_packet && cfg_.frames_per_packet % n == 0;
  }
  PlayResult play(int n, float* const* out) noexcept;

  // ---- reset: empty the ring; threshold from f as a fraction of the slots asked ----
  ResetReport reset(double f);
  void set_samplerate(float sr);
  // The next datagram is taken as a header (a new socket was opened).
  void expect_header() { bytes_left_ = 0; }
  // Changes the placement; the ring starts empty.
  void set_placement(Placement p);
  void set_follow(bool on) { set_placement(on ? Placement::kByCounter : Placement::kByArrival); }
  Placement placement() const { return placement_; }
  bool follow() const { return placement_ == Placement::kByCounter; }
  // With follow on, a lost packet is filled from the audio before it instead of silence.
  // The first `conceal 1` allocates the fill's state (outside play-out); it is kept after.
  void set_conceal(bool on);
  bool conceal() const { return conceal_; }

  // ---- the start-up threshold set from outside (the receiver's `reset auto`) ----
  // The largest threshold the ring takes: every slot of its room as asked (config().held())
  // but the one being filled.
  int max_threshold() const { return cfg_.held() - 1; }
  // Sets the threshold (clamped to 1..max_threshold()) and keeps what waits. With `again`
  // and nothing waiting, play-out waits once more until that many packets have come in.
  void set_threshold(int packets, bool again);

  // ---- reports ----
  int queue_size() const;
  // Frames waiting to be played: the queue's packets less what has played of the first.
  int queued_frames() const {
    const int q = queue_size();
    return q ? q * cfg_.frames_per_packet - block_index_ * blocksize_ : 0;
  }
  double average_queue() const;
  int underflows() const { return underflows_; }
  int overflows() const { return overflows_; }
  int packet_count() const { return packet_count_; }
  int threshold() const { return buffer_packets_; }
  int samplerate() const { return samplerate_; }
  // Packets lost: cut short by the next header, or (follow) never there when their turn came.
  int lost() const { return lost_; }
  // Follow: duplicates and packets that came after their turn, dropped.
  int late() const { return late_; }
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
  // Where a read lands that cannot go into a slot (the end of a payload shorter than a
  // header, a payload that is being dropped).
  const uint8_t* scratch() const { return scratch_; }

 private:
  enum SlotState : uint8_t { kEmpty, kFilling, kComplete };

  // Placement by counter: the window of counters the slots hold, from the packet playing.
  struct Window {
    bool started = false;      // play and high hold a stream's position
    bool in_gap = false;       // the packet at play plays as silence
    int32_t play = 0;          // counter of the packet playing, or due next
    int32_t high = 0;          // one past the newest counter completed
  };

  uint8_t* slot_mut(int slot) { return data_.get() + static_cast<size_t>(slot) * slot_bytes_; }
  // Checks a header that has been read (into headers_[write_index_] by arrival, into
  // incoming_ by counter) and hands it to the placement.
  IntakeResult accept_header(stream_tag& h, bool cut_short);
  IntakeResult read_payload(RecvFn recv, void* ctx);
  // A strict test for a datagram read where payload was expected.
  bool looks_like_header(const uint8_t* p) const;
  IntakeResult complete_packet();
  PlayResult decode(const stream_tag& h, int slot, int n, float* const* out);
  void record_queue();
  // Moves play on by one block, and to the next slot after a packet's last block.
  void advance_block();
  // Drops what waits at the read position (its rest, when it is playing); false when that
  // was a gap (by counter: a packet that never came, now counted lost).
  bool drop_oldest();
  // The one place a stream starts over: both placements' positions, the slots, the pairing.
  void clear_stream();
  // The stream starts over after a failed read: ring empty, default threshold.
  void restart();

  // ---- placement by arrival ----
  IntakeResult arrival_complete(IntakeResult r);
  PlayResult arrival_play(int n, float* const* out);
  int arrival_queue() const { return (write_index_ - read_index_ + held_) % held_; }

  // ---- placement by counter ----
  int slot_of(int32_t counter) const;
  IntakeResult counter_place(const stream_tag& h, IntakeResult r);
  IntakeResult counter_complete(IntakeResult r);
  PlayResult counter_play(int n, float* const* out);
  int decode_next();
  int counter_queue() const;
  void start_window(int32_t counter);

  const RingConfig cfg_;
  int held_;
  const int slot_bytes_;
  std::unique_ptr<stream_tag[]> headers_;
  std::unique_ptr<uint8_t[]> data_;
  std::unique_ptr<SlotState[]> state_;    // by counter
  std::unique_ptr<int32_t[]> counters_;  // by counter: the counter each slot holds
  uint8_t scratch_[kTagSize] = {0};
  stream_tag incoming_{};  // by counter: a header before its slot is known
  Placement placement_ = Placement::kByArrival;
  bool conceal_ = false;
  std::unique_ptr<Concealer> concealer_;  // from the first set_conceal(true)
  bool concealing() const { return conceal_ && placement_ == Placement::kByCounter; }

  // The stream's position (clear_stream).
  int write_index_ = 0;
  int read_index_ = 0;
  int block_index_ = 0;
  int bytes_left_ = 0;
  bool discarding_ = false;  // the payload being read belongs to a dropped header
  int packet_count_ = 0;
  Window window_;
  // Follow with conceal: blocks of the underflow so far. A short one only delays the stream,
  // whose audio still runs on into what plays next; a longer one breaks it for the concealer.
  int stalled_ = 0;

  int buffer_packets_;
  int blocks_per_packet_;
  int32_t newest_counter_ = 0;
  int queue_history_[kHistory] = {0};
  int history_index_ = 0;
  int underflows_ = 0;
  int overflows_ = 0;
  int lost_ = 0;
  int late_ = 0;
  int samplerate_ = 0;
  int blocksize_ = kDefaultBlock;
};

}  // namespace vash
