#include "jitter_ring.h"

#include <cstring>
#include <stdexcept>

#include "platform.h"

namespace vash {

namespace {

RingConfig checked(RingConfig c) {
  if (c.slots < 2 || c.slots > JitterRing::kMaxSlots || c.frames_per_packet < 1 ||
      c.outlets < 1 || c.outlets > kMaxChannels || c.default_threshold < 1 ||
      c.default_threshold > c.slots - 1)
    throw std::invalid_argument("JitterRing: bad configuration");
  return c;
}

int packet_blocks(int frames, int n) { return frames >= n ? frames / n : 1; }

bool known_format(int f) {
  return f == FORMAT_FLOAT || f == FORMAT_16BIT || f == FORMAT_8BIT || f == FORMAT_MP3 ||
         f == FORMAT_AAC;
}

// a - b on the counters' circle.
int32_t ahead(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t next(int32_t c) { return static_cast<int32_t>(static_cast<uint32_t>(c) + 1u); }

void swap_fields(stream_tag& h) {
  h.counter = static_cast<int32_t>(bswap32(static_cast<uint32_t>(h.counter)));
  h.framesize = static_cast<int32_t>(bswap32(static_cast<uint32_t>(h.framesize)));
}

IntakeResult read_error(const char* label) {
  IntakeResult r{IntakeResult::kRecvError};
  r.label = label;
  r.err = plat::last_error();
  r.again = plat::would_block(r.err);
  return r;
}

void silence(float* const* out, int nout, int n) {
  for (int k = 0; k < nout; k++) std::memset(out[k], 0, sizeof(float) * n);
}

}  // namespace

JitterRing::JitterRing(const RingConfig& cfg)
    : cfg_(checked(cfg)),
      held_(cfg_.held()),
      slot_bytes_(cfg_.outlets * cfg_.frames_per_packet * 4),
      headers_(new stream_tag[held_]()),
      data_(new uint8_t[static_cast<size_t>(slot_bytes_) * held_]()),
      state_(new SlotState[held_]()),
      counters_(new int32_t[held_]()),
      buffer_packets_(cfg_.default_threshold),
      blocks_per_packet_(packet_blocks(cfg_.frames_per_packet, kDefaultBlock)) {}

// ---- intake ----

IntakeResult JitterRing::intake(RecvFn recv, void* ctx) {
  if (bytes_left_ != 0) return read_payload(recv, ctx);
  // By arrival the header goes straight into the slot being filled; by counter, its slot is
  // known only once its counter has been read.
  stream_tag& h = follow() ? incoming_ : headers_[write_index_];
  plat::set_last_error(0);
  const ssize_t got = recv(ctx, &h, sizeof h);
  // An empty datagram is no read error: anyone can send one, and it must not restart the
  // stream or take the threshold back to its default.
  if (got == 0) return IntakeResult{IntakeResult::kEmptyHeader};
  if (got < 0) {
    IntakeResult r = read_error("recv tag");
    if (!r.again) restart();
    return r;
  }
  if (got != kTagSize) {
    // A payload whose header was lost, or noise: dropped alone, the stream goes on.
    IntakeResult r{got < kTagSize ? IntakeResult::kShortHeader : IntakeResult::kNotHeader};
    r.size = got > 0x7fffffff ? 0x7fffffff : static_cast<int>(got);
    return r;
  }
  return accept_header(h, false);
}

void JitterRing::payload_places(unsigned char** places, size_t* sizes, int n) {
  if (follow() || !expects_header() || cfg_.when_full != WhenFull::kDropOldest) return;
  // The slot being filled and those after it up to the oldest waiting packet; the last of
  // them is left out, so that a packet that fills it and overflows the ring finds nothing of
  // a datagram still to come in the slot that play-out takes next.
  const int free = held_ - arrival_queue();
  for (int j = 0; j + 1 < free && 2 * j + 1 < n; j++) {
    places[2 * j + 1] = slot_mut((write_index_ + j) % held_);
    sizes[2 * j + 1] = static_cast<size_t>(slot_bytes_);
  }
}

IntakeResult JitterRing::accept_header(stream_tag& h, bool cut_short) {
  if (h.byte_order != 1) swap_fields(h);
  IntakeResult r{IntakeResult::kHeader};
  r.dropped_incomplete = cut_short;
  r.channels = h.channels;
  r.framesize = h.framesize;
  if (h.channels > cfg_.outlets) {
    r.kind = IntakeResult::kTooManyChannels;
    return r;
  }
  // Play-out indexes the slot by channels and the intake fills it up to framesize: both
  // must stay inside the slot, whatever the datagram said.
  if (h.channels < 0 || h.framesize < 0 || h.framesize > slot_bytes_) {
    r.kind = IntakeResult::kBadHeader;
    return r;
  }
  if (follow()) return counter_place(h, r);
  bytes_left_ = h.framesize;  // by arrival it is in its slot already
  discarding_ = false;
  return r;
}

// A payload of 24 bytes that passes as a header is taken for one: pad bytes zero, a known
// format, channels and framesize that fit.
bool JitterRing::looks_like_header(const uint8_t* p) const {
  stream_tag t;
  std::memcpy(&t, p, sizeof t);
  if (t.byte_order > 1 || !known_format(t.format)) return false;
  if (t.pad0[0] | t.pad0[1] | t.pad1[0] | t.pad1[1] | t.pad1[2]) return false;
  for (uint8_t b : t.reserved)
    if (b) return false;
  if (t.byte_order != 1) swap_fields(t);
  return t.channels >= 0 && t.channels <= cfg_.outlets && t.framesize >= 0 &&
         t.framesize <= slot_bytes_;
}

IntakeResult JitterRing::read_payload(RecvFn recv, void* ctx) {
  const stream_tag& h = headers_[write_index_];
  // 0 < bytes_left_ <= framesize <= slot_bytes_, so a read into the slot stays inside it. A
  // read that could be shorter than a header goes to the scratch first, so that a header
  // arriving in its place is seen whole.
  const int offset = discarding_ ? 0 : h.framesize - bytes_left_;
  const bool to_scratch = discarding_ || bytes_left_ < kTagSize;
  uint8_t* dst = to_scratch ? scratch_ : slot_mut(write_index_) + offset;
  const size_t len = to_scratch ? sizeof scratch_ : static_cast<size_t>(bytes_left_);
  plat::set_last_error(0);
  const ssize_t got = recv(ctx, dst, len);
  if (got == 0) return IntakeResult{IntakeResult::kEmptyPayload};
  if (got < 0) {
    IntakeResult r = read_error("recv data");
    if (!r.again) restart();
    return r;
  }
  if (got == kTagSize && looks_like_header(dst)) {
    // The payload was lost on the way: a new packet starts, the incomplete one is dropped.
    if (!discarding_) {
      lost_++;
      state_[write_index_] = kEmpty;
    }
    bytes_left_ = 0;
    discarding_ = false;
    stream_tag& nh = follow() ? incoming_ : headers_[write_index_];
    std::memcpy(&nh, dst, sizeof nh);
    return accept_header(nh, true);
  }
  const int took = got > bytes_left_ ? bytes_left_ : static_cast<int>(got);
  if (to_scratch && !discarding_) std::memcpy(slot_mut(write_index_) + offset, scratch_, took);
  bytes_left_ -= took;
  if (bytes_left_ != 0) return IntakeResult{IntakeResult::kPayload};
  if (discarding_) {
    discarding_ = false;
    return IntakeResult{IntakeResult::kPayload};
  }
  return complete_packet();
}

IntakeResult JitterRing::complete_packet() {
  const stream_tag& h = headers_[write_index_];
  if (cfg_.undecodable.refuse_aac && h.format == FORMAT_AAC) {
    state_[write_index_] = kEmpty;
    return IntakeResult{IntakeResult::kAacDropped};
  }
  newest_counter_ = h.counter;
  packet_count_++;
  const IntakeResult r{IntakeResult::kPacket};
  return follow() ? counter_complete(r) : arrival_complete(r);
}

// ---- play-out ----

PlayResult JitterRing::play(int n, float* const* out) noexcept {
  if (!block_size_ok(n)) {
    if (n > 0) silence(out, cfg_.outlets, n);
    return PlayResult{PlayResult::kBadBlock};
  }
  if (n != blocksize_) {
    blocksize_ = n;
    block_index_ = 0;
    blocks_per_packet_ = cfg_.frames_per_packet / n;
  }
  if (packet_count_ < buffer_packets_) {
    silence(out, cfg_.outlets, n);
    if (concealing()) concealer_->interrupt();
    return PlayResult{PlayResult::kStartup};
  }
  return follow() ? counter_play(n, out) : arrival_play(n, out);
}

void JitterRing::record_queue() {
  queue_history_[history_index_] = queue_size();
  history_index_ = (history_index_ + 1) % kHistory;
}

PlayResult JitterRing::decode(const stream_tag& h, int slot, int n, float* const* out) {
  const int nout = cfg_.outlets;
  PlayResult r{PlayResult::kPlayed, h.format, h.counter};
  // The intake accepted only 0..outlets channels for a slot that can be played; the clamp
  // keeps a stale header from ever indexing past the outputs or the slot.
  const int ch = h.channels < 0 ? 0 : h.channels > nout ? nout : h.channels;
  if (decode_block(h.format, h.byte_order != 1, slot_data(slot), ch, block_index_ * n, n, out)) {
    for (int k = ch; k < nout; k++) std::memset(out[k], 0, sizeof(float) * n);
  } else {
    r.kind = PlayResult::kUndecodable;
    if (cfg_.undecodable.silence_blocks) silence(out, nout, n);
  }
  return r;
}

void JitterRing::advance_block() {
  if (block_index_ < blocks_per_packet_ - 1) {
    block_index_++;
    return;
  }
  block_index_ = 0;
  if (follow()) {
    if (!window_.in_gap) state_[read_index_] = kEmpty;
    window_.in_gap = false;
    window_.play = next(window_.play);
  }
  read_index_ = (read_index_ + 1) % held_;
}

bool JitterRing::drop_oldest() {
  bool packet = true;
  if (follow()) {
    const int k = read_index_;
    packet = !window_.in_gap && state_[k] == kComplete && counters_[k] == window_.play;
    if (!packet && !window_.in_gap) lost_++;  // its turn goes by while it is missing
    state_[k] = kEmpty;
    window_.in_gap = false;
    window_.play = next(window_.play);
  }
  block_index_ = 0;
  read_index_ = (read_index_ + 1) % held_;
  return packet;
}

int JitterRing::queue_size() const { return follow() ? counter_queue() : arrival_queue(); }

// ---- placement by arrival ----

IntakeResult JitterRing::arrival_complete(IntakeResult r) {
  write_index_ = (write_index_ + 1) % held_;
  if (write_index_ != read_index_) return r;
  // Every slot holds a waiting packet, and the next header needs one.
  overflows_++;
  r.overflow = true;
  if (cfg_.when_full == WhenFull::kDropOldest) drop_oldest();
  // else the ring reads empty: the next packet goes into the slot at the read position and
  // plays from the block where play stands.
  return r;
}

PlayResult JitterRing::arrival_play(int n, float* const* out) {
  if (read_index_ == write_index_) {
    underflows_++;
    silence(out, cfg_.outlets, n);
    return PlayResult{PlayResult::kUnderflow};
  }
  record_queue();
  const PlayResult r = decode(headers_[read_index_], read_index_, n, out);
  advance_block();
  return r;
}

// ---- placement by counter ----

// The slot of a counter is counted from the slot of the packet playing, so the counters' wrap
// at 2^32 never moves a packet onto another's slot, whatever the ring's size.
int JitterRing::slot_of(int32_t counter) const {
  const int32_t d = ahead(counter, window_.play);  // 0 <= d < held_ wherever it is used
  return (read_index_ + d % held_ + held_) % held_;
}

IntakeResult JitterRing::counter_place(const stream_tag& h, IntakeResult r) {
  const int32_t c = h.counter;
  if (!window_.started) start_window(c);
  int32_t d = ahead(c, window_.play);
  if (d < -held_ || d >= 2 * held_) {
    // Far outside the window: the sender started over (a reconnect restarts its count).
    start_window(c);
    r.restarted = true;
    d = 0;
  } else if (d >= held_ && cfg_.when_full == WhenFull::kDropOldest) {
    // No room before the packets waiting have played: the oldest make room for this one.
    for (; d >= held_; d--)
      if (drop_oldest()) {
        overflows_++;
        r.overflow = true;
      }
  } else if (d >= held_) {
    // Every packet waiting is dropped, and this one plays next.
    overflows_++;
    r.overflow = true;
    for (int k = 0; k < held_; k++) state_[k] = kEmpty;
    window_.play = window_.high = c;
    window_.in_gap = false;
    block_index_ = 0;
    d = 0;
  }
  const int k = slot_of(c);
  const bool duplicate = state_[k] == kComplete && counters_[k] == c;
  const bool missed = d < 0 || (d == 0 && (window_.in_gap || block_index_ != 0));
  bytes_left_ = h.framesize;
  if (duplicate || missed) {
    late_++;
    discarding_ = true;
    r.kind = IntakeResult::kLate;
    return r;
  }
  headers_[k] = h;
  counters_[k] = c;
  state_[k] = kFilling;
  write_index_ = k;
  discarding_ = false;
  return r;
}

IntakeResult JitterRing::counter_complete(IntakeResult r) {
  const int32_t c = headers_[write_index_].counter;
  state_[write_index_] = kComplete;
  if (ahead(next(c), window_.high) > 0) window_.high = next(c);
  return r;
}

PlayResult JitterRing::counter_play(int n, float* const* out) {
  if (block_index_ == 0) {
    const int k = read_index_;
    const bool here = state_[k] == kComplete && counters_[k] == window_.play;
    if (!here) {
      if (ahead(window_.high, window_.play) <= 0) {
        underflows_++;
        silence(out, cfg_.outlets, n);
        if (concealing() && ++stalled_ > blocks_per_packet_ * Concealer::kFadePackets)
          concealer_->interrupt();
        return PlayResult{PlayResult::kUnderflow};
      }
      // Later packets are here: this one is missing, and its time plays as silence.
      window_.in_gap = true;
      lost_++;
    }
  }
  stalled_ = 0;
  record_queue();
  PlayResult r{PlayResult::kGap};
  if (window_.in_gap && concealing()) {
    const int after = block_index_ == 0 ? decode_next() : 0;
    concealer_->conceal(out, cfg_.outlets, block_index_ * n, n, after > 0, after > 0 ? after : 1);
  } else if (window_.in_gap) {
    silence(out, cfg_.outlets, n);
  } else {
    r = decode(headers_[read_index_], read_index_, n, out);
  }
  if (concealing() && !window_.in_gap) {
    if (r.kind == PlayResult::kPlayed) {
      const int ch = headers_[read_index_].channels;
      concealer_->played(out, ch < 0 ? 0 : ch > cfg_.outlets ? cfg_.outlets : ch, block_index_ * n, n);
    } else {
      concealer_->interrupt();
    }
  }
  advance_block();
  return r;
}

// Follow with conceal: the packet after the missing one, decoded whole for the fill to run
// into, when it is here already (in a format it can decode), or else the one after that, when
// only the next is missing too. Adds no wait: it waits anyway. Returns how many packets on the
// decoded one is (1 or 2), or 0 for none.
int JitterRing::decode_next() {
  int32_t counter = window_.play;
  for (int d = 1; d <= 2 && d < held_; d++) {
    counter = next(counter);
    const int k = (read_index_ + d) % held_;
    if (state_[k] != kComplete || counters_[k] != counter) continue;
    const stream_tag& h = headers_[k];
    const int ch = h.channels < 0 ? 0 : h.channels > cfg_.outlets ? cfg_.outlets : h.channels;
    // A packet of fewer channels would leave the others' planes as they were.
    if (ch == 0 || ch < concealer_->stream_channels()) return 0;
    return decode_block(h.format, h.byte_order != 1, slot_data(k), ch, 0, cfg_.frames_per_packet,
                        concealer_->next_packet())
               ? d
               : 0;
  }
  return 0;
}

int JitterRing::counter_queue() const {
  if (!window_.started) return 0;
  const int32_t q = ahead(window_.high, window_.play);
  return q < 0 ? 0 : q > held_ ? held_ : q;
}

void JitterRing::start_window(int32_t counter) {
  clear_stream();
  window_.started = true;
  window_.play = window_.high = counter;
}

// ---- reset ----

void JitterRing::clear_stream() {
  write_index_ = read_index_ = 0;
  block_index_ = 0;
  bytes_left_ = 0;
  discarding_ = false;
  packet_count_ = 0;
  window_ = Window{};
  stalled_ = 0;
  for (int k = 0; k < held_; k++) state_[k] = kEmpty;
  if (concealer_) concealer_->reset();
}

ResetReport JitterRing::reset(double f) {
  clear_stream();
  history_index_ = 0;
  blocks_per_packet_ = packet_blocks(cfg_.frames_per_packet, blocksize_);
  for (int& q : queue_history_) q = buffer_packets_;
  const int most = cfg_.slots - 1;
  ResetReport rep{true, f, 0};
  if (f == 0 || f != f) {
    buffer_packets_ = cfg_.default_threshold;
    rep.announce = false;
  } else if (f < 0) {
    buffer_packets_ = 1;
    rep.shown = 0;
  } else if (f < 1) {
    const int k = static_cast<int>(cfg_.slots * f);
    buffer_packets_ = k <= 1 ? 1 : k > most ? most : k;
  } else {
    buffer_packets_ = most;
    rep.shown = 1;
  }
  rep.packets = buffer_packets_;
  underflows_ = 0;
  overflows_ = 0;
  return rep;
}

void JitterRing::set_threshold(int packets, bool again) {
  const int most = max_threshold();
  buffer_packets_ = packets < 1 ? 1 : packets > most ? most : packets;
  if (again && queue_size() == 0) packet_count_ = 0;
}

void JitterRing::widen(int held) {
  if (held <= held_ || cfg_.when_full != WhenFull::kDropOldest) return;
  // Everything is taken before anything changes, so a failed allocation leaves the ring as
  // it was.
  std::unique_ptr<stream_tag[]> headers(new stream_tag[held]());
  std::unique_ptr<uint8_t[]> data(new uint8_t[static_cast<size_t>(slot_bytes_) * held]());
  std::unique_ptr<SlotState[]> state(new SlotState[held]());
  std::unique_ptr<int32_t[]> counters(new int32_t[held]());
  headers_ = std::move(headers);
  data_ = std::move(data);
  state_ = std::move(state);
  counters_ = std::move(counters);
  held_ = held;
  clear_stream();
}

void JitterRing::set_placement(Placement p) {
  placement_ = p;
  clear_stream();
}

void JitterRing::set_conceal(bool on) {
  if (on && !concealer_) concealer_.reset(new Concealer(cfg_.outlets, cfg_.frames_per_packet));
  conceal_ = on;
  if (concealer_) concealer_->interrupt();  // what played before was not kept
}

void JitterRing::restart() { reset(0); }

void JitterRing::set_samplerate(float sr) { samplerate_ = truncated_samplerate(sr); }

double JitterRing::average_queue() const {
  int sum = 0;
  for (int q : queue_history_) sum += q;
  return sum / static_cast<double>(kHistory);
}

float JitterRing::bitrate() const {
  const stream_tag& h = current_header();
  return bitrate_kbps(h.channels, samplerate_, h.format);
}

}  // namespace vash
