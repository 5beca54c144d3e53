// Drives a JitterRing with a script of datagrams, failed reads, play-outs, resets and mode
// changes, and checks two things after every step, for any ring that keeps its contract:
//
//   - every read lands inside one slot's payload buffer, one slot's header, or the ring's own
//     record (its scratch), and never runs past it;
//   - every played block is silence, or (for a format the ring cannot decode and is told not
//     to silence) left as it was, or the decoded samples of a packet that was sent, at a
//     frame offset that is a whole number of blocks into it.
//
// "A packet that was sent" is judged from the datagrams the ring actually read, without
// looking inside the ring: any 24-byte datagram whose channels and framesize fit may be a
// header, and the datagrams read after it, in order, its payload. That over-counts (a ring
// pairs each header with one payload), so a ring that mixes the payload of one packet with
// the header of another, plays stale or foreign bytes, or decodes at a wrong offset is
// caught, while none that pairs correctly is ever blamed. Samples past a short packet's
// framesize are not judged: play-out takes a whole packet's frames whatever the header says,
// and those bytes are whatever the slot held.
#pragma once

#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "../receiver/ring_wire.h"
#include "fuzz_util.h"
#include "jitter_ring.h"
#include "stream_format.h"

namespace vfuzz {

using vash::IntakeResult;
using vash::JitterRing;
using vash::PlayResult;
using vash::stream_tag;
using Datagram = std::vector<uint8_t>;

class WireModel {
 public:
  WireModel(int outlets, int slot_bytes) : outlets_(outlets), slot_bytes_(slot_bytes) {}

  // A datagram the ring read (its whole length; the ring may have kept less).
  void fed(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < pending_.size();) {
      Packet& c = pending_[i];
      const size_t need = static_cast<size_t>(c.framesize) - c.payload.size();
      const size_t take = n < need ? n : need;
      c.payload.insert(c.payload.end(), p, p + take);
      if (c.payload.size() == static_cast<size_t>(c.framesize)) {
        complete_.push_back(std::move(c));
        pending_.erase(pending_.begin() + static_cast<long>(i));
      } else {
        i++;
      }
    }
    if (n != sizeof(stream_tag)) return;
    Packet c;
    std::memcpy(&c.h, p, sizeof c.h);
    c.swap = c.h.byte_order != 1;
    int32_t fs = c.h.framesize;
    if (c.swap) fs = static_cast<int32_t>(vash::bswap32(static_cast<uint32_t>(fs)));
    // A packet without payload never completes; one that cannot fit is refused.
    if (c.h.channels < 0 || c.h.channels > outlets_ || fs <= 0 || fs > slot_bytes_) return;
    c.framesize = fs;
    if (pending_.size() < kMaxPending) pending_.push_back(std::move(c));
  }

  // The block (n frames on every outlet) is the decoding of a packet sent, at some whole
  // number of blocks into it.
  bool sent_block(const std::vector<std::vector<float>>& out, int n, int frames) const {
    for (auto it = complete_.rbegin(); it != complete_.rend(); ++it)
      if (matches(*it, out, n, frames)) return true;
    return false;
  }

 private:
  struct Packet {
    stream_tag h;
    bool swap;
    int32_t framesize;
    std::vector<uint8_t> payload;
  };
  static constexpr size_t kMaxPending = 4096;

  // Bits of the decoded sample (frame, channel k) of p; false when the sample lies past the
  // packet's payload.
  static bool sample_bits(const Packet& p, int frame, int k, uint32_t* bits) {
    const int ch = p.h.channels;
    const int bps = vash::bytes_per_sample(p.h.format);
    const size_t off = (static_cast<size_t>(frame) * ch + k) * bps;
    if (off + bps > p.payload.size()) return false;
    const uint8_t* s = p.payload.data() + off;
    float v;
    if (p.h.format == vash::FORMAT_FLOAT) {
      uint32_t raw;
      std::memcpy(&raw, s, 4);
      if (p.swap) raw = vash::bswap32(raw);
      *bits = raw;
      return true;
    }
    if (p.h.format == vash::FORMAT_16BIT) {
      uint16_t raw;
      std::memcpy(&raw, s, 2);
      if (p.swap) raw = vash::bswap16(raw);
      v = static_cast<float>(static_cast<int16_t>(raw) * 3.05185e-05);
    } else {
      v = static_cast<float>(s[0] * 0.0078125 - 1.0);
    }
    std::memcpy(bits, &v, 4);
    return true;
  }

  static uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
  }

  bool matches(const Packet& p, const std::vector<std::vector<float>>& out, int n,
               int frames) const {
    const int f = p.h.format;
    if (f != vash::FORMAT_FLOAT && f != vash::FORMAT_16BIT && f != vash::FORMAT_8BIT)
      return false;
    const int ch = p.h.channels;
    for (int k = ch; k < outlets_; k++)
      for (int i = 0; i < n; i++)
        if (bits_of(out[k][i]) != 0) return false;
    for (int first = 0; first < frames; first += n) {
      bool same = true;
      for (int k = 0; k < ch && same; k++)
        for (int i = 0; i < n && same; i++) {
          uint32_t want;
          if (first + i < frames && sample_bits(p, first + i, k, &want))
            same = bits_of(out[k][i]) == want;
        }
      if (same) return true;
    }
    return false;
  }

  const int outlets_;
  const int slot_bytes_;
  std::vector<Packet> pending_;
  std::vector<Packet> complete_;
};

class RingDriver {
 public:
  explicit RingDriver(JitterRing& ring)
      : ring_(ring),
        cfg_(ring.config()),
        model_(cfg_.outlets, ring.slot_bytes()) {}

  // Called after every intake with its result (the tester follows its latency there).
  std::function<void(const IntakeResult&)> after_intake;

  // Runs one step of the script; false when the input is used up.
  bool step(Input& in) {
    if (in.done()) return false;
    switch (in.u8() % 12) {
      case 0:
      case 1: packet(in); break;
      case 2: raw(in, in.below(64)); break;
      case 3: raw(in, sizeof(stream_tag)); break;
      case 4:
      case 5: for (int i = 1 + in.below(16); i > 0; i--) intake(); break;
      case 6:
      case 7: {
        const int n = block_size(in);
        for (int i = 1 + in.below(8); i > 0; i--) play(n);
        break;
      }
      case 8: burst(in); break;
      case 9: reset(in); break;
      case 10: {
        static const int errs[] = {EAGAIN, ECONNREFUSED, ECONNRESET, EINTR};
        socket_.push_back({in.pick(errs), {}});
        break;
      }
      case 11: other(in); break;
    }
    return true;
  }

  // Everything still waiting is read and two packets' worth of blocks are played.
  void finish() {
    while (!socket_.empty()) intake();
    for (int i = 0; i < 2 * cfg_.frames_per_packet / JitterRing::kDefaultBlock + 2; i++)
      play(JitterRing::kDefaultBlock <= cfg_.frames_per_packet ? JitterRing::kDefaultBlock : 1);
  }

 private:
  struct Entry {
    int err;  // 0: a datagram
    Datagram d;
  };

  // ---- the socket ----

  static ssize_t recv_cb(void* ctx, void* buf, size_t len) {
    return static_cast<RingDriver*>(ctx)->recv(static_cast<uint8_t*>(buf), len);
  }

  bool inside(const uint8_t* p, size_t len, const void* base, size_t size) const {
    const uint8_t* b = static_cast<const uint8_t*>(base);
    return p >= b && p <= b + size && len <= static_cast<size_t>(b + size - p);
  }

  void check_target(const uint8_t* buf, size_t len) const {
    if (inside(buf, len, &ring_, sizeof ring_)) return;
    for (int k = 0; k < ring_.held_slots(); k++) {
      if (inside(buf, len, ring_.slot_data(k), static_cast<size_t>(ring_.slot_bytes()))) return;
      if (inside(buf, len, &ring_.header(k), sizeof(stream_tag))) return;
    }
    fail("a read of %zu bytes does not stay inside one slot", len);
  }

  ssize_t recv(uint8_t* buf, size_t len) {
    check_target(buf, len);
    if (socket_.empty()) {
      errno = EAGAIN;
      return -1;
    }
    Entry e = std::move(socket_.front());
    socket_.pop_front();
    if (e.err) {
      errno = e.err;
      return -1;
    }
    if (!e.d.empty()) std::memcpy(buf, e.d.data(), e.d.size() < len ? e.d.size() : len);
    model_.fed(e.d.data(), e.d.size());
    return static_cast<ssize_t>(e.d.size());
  }

  void intake() {
    const IntakeResult r = ring_.intake(&RingDriver::recv_cb, this);
    if (after_intake) after_intake(r);
  }

  // ---- datagrams ----

  static Datagram header(int byte_order, int format, int32_t counter, int channels,
                         int32_t framesize) {
    return rxt::header(format, channels, framesize, byte_order, counter);
  }

  Datagram payload(size_t n, uint64_t seed) {
    Datagram d(n);
    Rng(seed * 0x100000001b3ull + ++sent_).fill(d.data(), n);
    return d;
  }

  void push(Datagram d) { socket_.push_back({0, std::move(d)}); }

  // One packet with fields from the script, delivered whole or in one of the ways a network
  // or a hostile peer delivers it.
  void packet(Input& in) {
    int32_t counter;
    switch (in.u8() % 4) {
      case 0: counter = static_cast<int32_t>(static_cast<uint32_t>(last_counter_) + 1); break;
      case 1: counter = last_counter_; break;
      case 2: counter = static_cast<int32_t>(static_cast<uint32_t>(last_counter_) - 1 - in.below(8)); break;
      default: counter = in.i32(); break;
    }
    last_counter_ = counter;
    static const int formats[] = {1, 1, 1, 11, 11, 10, 10, 30, 31, -1};
    int format = in.pick(formats);
    if (format == -1) format = static_cast<int8_t>(in.u8());
    const uint8_t cm = in.u8();
    const int channels = cm < 200 ? cm % (cfg_.outlets + 1) : static_cast<int8_t>(in.u8());
    static const int orders[] = {1, 1, 1, 0, 2};
    const int order = in.pick(orders);
    const int whole = vash::bytes_per_sample(format) * channels;
    int32_t framesize;
    switch (in.u8() % 6) {
      case 3: framesize = whole * 128; break;  // a sender's packet to a 256-frame reader
      case 4: framesize = in.u16() % (ring_.slot_bytes() + 64); break;
      case 5: framesize = in.i32(); break;
      default: framesize = whole * cfg_.frames_per_packet; break;
    }
    size_t len = framesize > 0 && framesize <= 65536 ? static_cast<size_t>(framesize) : in.below(64);
    const uint16_t seed = in.u16();
    switch (in.u8() % 10) {
      case 0:  // header lost
        push(payload(len, seed));
        return;
      case 1:  // payload lost
        push(header(order, format, counter, channels, framesize));
        return;
      case 2: {  // payload in two datagrams
        Datagram p = payload(len, seed);
        const size_t cut = len ? in.u16() % len : 0;
        push(header(order, format, counter, channels, framesize));
        push(Datagram(p.begin(), p.begin() + static_cast<long>(cut)));
        push(Datagram(p.begin() + static_cast<long>(cut), p.end()));
        return;
      }
      case 3:  // payload longer or shorter than announced
        len = in.flag() ? len + 1 + in.below(32) : len - (len ? 1 + in.u16() % len : 0);
        break;
      case 4:  // duplicated
        push(header(order, format, counter, channels, framesize));
        push(payload(len, seed));
        break;
      default:
        break;
    }
    push(header(order, format, counter, channels, framesize));
    push(payload(len, seed));
  }

  void raw(Input& in, size_t n) { push(in.bytes(n)); }

  // A few sequential well-formed packets, each read as it comes, and some blocks played: the
  // steady state most scripts need many steps to reach.
  void burst(Input& in) {
    static const int formats[] = {1, 11, 10};
    const int format = in.pick(formats);
    const int channels = in.below(cfg_.outlets + 1);
    const int order = in.flag() ? 1 : 0;
    const int32_t framesize = vash::bytes_per_sample(format) * channels * cfg_.frames_per_packet;
    const int n = block_size(in);
    const uint16_t seed = in.u16();
    for (int k = 1 + in.below(8); k > 0; k--) {
      last_counter_ = static_cast<int32_t>(static_cast<uint32_t>(last_counter_) + 1);
      push(header(order, format, last_counter_, channels, framesize));
      push(payload(static_cast<size_t>(framesize), seed));
      intake();
      intake();
      if (n > 0)
        for (int b = 0; b < cfg_.frames_per_packet / n && b < 8; b++) play(n);
    }
  }

  // ---- play-out ----

  int block_size(Input& in) {
    const int frames = cfg_.frames_per_packet;
    switch (in.u8() % 8) {
      case 0: return 1 + in.u16() % (2 * frames);  // anything, also sizes that do not divide
      case 1: return in.flag() ? 0 : -1;
      default: {
        int n = frames >> in.below(9);
        return n > 0 ? n : 1;
      }
    }
  }

  static bool all_bits(const std::vector<std::vector<float>>& out, int n, uint32_t bits) {
    for (const auto& v : out)
      for (int i = 0; i < n; i++) {
        uint32_t b;
        std::memcpy(&b, &v[static_cast<size_t>(i)], 4);
        if (b != bits) return false;
      }
    return true;
  }

  void play(int n) {
    static constexpr uint32_t kUnwritten = 0x7fc0deadu;  // a NaN no decoder makes
    float fill;
    std::memcpy(&fill, &kUnwritten, 4);
    const size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    // One allocation per outlet, exactly n long: a write past the block is a heap overflow.
    std::vector<std::vector<float>> out(static_cast<size_t>(cfg_.outlets), std::vector<float>(len, fill));
    std::vector<float*> ptrs;
    for (auto& v : out) ptrs.push_back(v.data());
    const PlayResult r = ring_.play(n, ptrs.data());
    if (n <= 0) return;
    if (all_bits(out, n, 0)) return;
    if (r.kind == PlayResult::kUndecodable && !cfg_.undecodable.silence_blocks &&
        all_bits(out, n, kUnwritten))
      return;
    if (model_.sent_block(out, n, cfg_.frames_per_packet)) return;
    fail("played block of %d frames (result %d, format %d) is neither silence nor a block sent",
         n, static_cast<int>(r.kind), r.format);
  }

  // ---- the rest of the ring's interface ----

  void reset(Input& in) {
    static const double fs[] = {0, -1, 0.1, 0.25, 0.5, 0.75, 0.9, 1, 2, NAN, 1e300, -0.0};
    const uint8_t k = in.u8();
    const double f = k < 200 ? fs[k % (sizeof fs / sizeof fs[0])] : (k - 200) / 55.0;
    ring_.reset(f);
  }

  void other(Input& in) {
    switch (in.u8() % 4) {
      case 0: ring_.set_follow(in.flag()); break;
      case 1: ring_.expect_header(); break;
      case 2: {
        static const float rates[] = {0, 44100, 48000, 44100.7f, -1, 1e12f, NAN, 1e-3f};
        ring_.set_samplerate(in.pick(rates));
        break;
      }
      default: break;
    }
    const int held = ring_.held_slots();
    const int q = ring_.queue_size();
    VFUZZ_CHECK(q >= 0 && q <= held, "queue size %d outside 0..%d", q, held);
    const double avg = ring_.average_queue();
    VFUZZ_CHECK(avg >= 0 && avg <= held, "average queue %g outside 0..%d", avg, held);
    (void)ring_.bitrate();
    (void)ring_.current_header();
    (void)ring_.filling_header();
  }

  JitterRing& ring_;
  const vash::RingConfig cfg_;
  WireModel model_;
  std::deque<Entry> socket_;
  int32_t last_counter_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace vfuzz
