#include "jitter_ring.h"

#include <cerrno>
#include <stdexcept>

namespace vash {

namespace {

RingConfig checked(RingConfig c) {
  if (c.slots < 2 || c.frames_per_packet < 1 || c.outlets < 1 || c.outlets > kMaxChannels ||
      c.default_threshold < 1 || c.default_threshold > c.slots - 1)
    throw std::invalid_argument("JitterRing: bad configuration");
  return c;
}

int packet_blocks(int frames, int n) { return frames >= n ? frames / n : 1; }

}  // namespace

JitterRing::JitterRing(const RingConfig& cfg)
    : cfg_(checked(cfg)),
      slot_bytes_(cfg_.outlets * cfg_.frames_per_packet * 4),
      headers_(new stream_tag[cfg_.slots]()),
      data_(new uint8_t[static_cast<size_t>(slot_bytes_) * cfg_.slots]()),
      buffer_packets_(cfg_.default_threshold),
      blocks_per_packet_(packet_blocks(cfg_.frames_per_packet, kDefaultBlock)) {}

IntakeResult JitterRing::intake(RecvFn recv, void* ctx) {
  stream_tag& h = headers_[write_index_];
  if (bytes_left_ == 0) {
    errno = 0;
    const ssize_t got = recv(ctx, &h, sizeof h);
    // An empty datagram is no read error: anyone can send one, and it must not restart the
    // stream or take the threshold back to its default.
    if (got == 0) return IntakeResult{IntakeResult::kEmptyHeader};
    if (got < 0) {
      IntakeResult r{IntakeResult::kRecvError};
      r.label = "recv tag";
      r.err = errno;
      r.again = r.err == EAGAIN;
      if (!r.again) restart();
      return r;
    }
    if (got != kTagSize) {
      IntakeResult r{IntakeResult::kShortHeader};
      r.size = static_cast<int>(got);
      return r;
    }
    if (h.byte_order != 1) {
      h.counter = static_cast<int32_t>(bswap32(static_cast<uint32_t>(h.counter)));
      h.framesize = static_cast<int32_t>(bswap32(static_cast<uint32_t>(h.framesize)));
    }
    if (h.channels > cfg_.outlets) {
      IntakeResult r{IntakeResult::kTooManyChannels};
      r.channels = h.channels;
      packet_count_ = 0;
      return r;
    }
    // Play-out indexes the slot by channels and the intake fills it up to framesize: both
    // must stay inside the slot, whatever the datagram said.
    if (h.channels < 0 || h.framesize < 0 || h.framesize > slot_bytes_) {
      IntakeResult r{IntakeResult::kBadHeader};
      r.channels = h.channels;
      r.framesize = h.framesize;
      packet_count_ = 0;
      return r;
    }
    bytes_left_ = h.framesize;
    IntakeResult r{IntakeResult::kHeader};
    r.channels = h.channels;
    r.framesize = h.framesize;
    return r;
  }

  // 0 < bytes_left_ <= framesize <= slot_bytes_, so the read stays inside the slot.
  errno = 0;
  const ssize_t got = recv(ctx, slot_mut(write_index_) + (h.framesize - bytes_left_),
                           static_cast<size_t>(bytes_left_));
  if (got == 0) return IntakeResult{IntakeResult::kEmptyPayload};
  if (got < 0) {
    IntakeResult r{IntakeResult::kRecvError};
    r.label = "recv data";
    r.err = errno;
    r.again = r.err == EAGAIN;
    if (!r.again) restart();
    return r;
  }
  bytes_left_ -= got > bytes_left_ ? bytes_left_ : static_cast<int>(got);
  if (bytes_left_ != 0) return IntakeResult{IntakeResult::kPayload};
  if (cfg_.drop_aac && h.format == FORMAT_AAC) return IntakeResult{IntakeResult::kAacDropped};
  newest_counter_ = h.counter;
  write_index_ = (write_index_ + 1) % cfg_.slots;
  packet_count_++;
  IntakeResult r{IntakeResult::kPacket};
  if (write_index_ == read_index_) {
    overflows_++;
    r.overflow = true;
  }
  return r;
}

PlayResult JitterRing::play(int n, float* const* out) {
  const int nout = cfg_.outlets;
  auto silence = [&](int from) {
    for (int k = from; k < nout; k++)
      for (int i = 0; i < n; i++) out[k][i] = 0.0f;
  };
  if (!block_size_ok(n)) {
    if (n > 0) silence(0);
    return PlayResult{PlayResult::kBadBlock};
  }
  if (n != blocksize_) {
    blocksize_ = n;
    block_index_ = 0;
    blocks_per_packet_ = cfg_.frames_per_packet / n;
  }
  if (packet_count_ < buffer_packets_) {
    silence(0);
    return PlayResult{PlayResult::kStartup};
  }
  if (read_index_ == write_index_) {
    underflows_++;
    silence(0);
    return PlayResult{PlayResult::kUnderflow};
  }
  queue_history_[history_index_] = queue_size();
  history_index_ = (history_index_ + 1) % kHistory;

  const stream_tag& h = headers_[read_index_];
  PlayResult r{PlayResult::kPlayed, h.format};
  // The intake accepted only 0..outlets channels for a slot that can be played; the clamp
  // keeps a stale header from ever indexing past the outputs or the slot.
  const int ch = h.channels < 0 ? 0 : h.channels > nout ? nout : h.channels;
  if (decode_block(h.format, h.byte_order != 1, slot_data(read_index_), ch, block_index_ * n, n,
                   out)) {
    silence(ch);
  } else {
    r.kind = PlayResult::kUndecodable;
    if (cfg_.silence_undecodable) silence(0);
  }
  if (block_index_ < blocks_per_packet_ - 1) {
    block_index_++;
  } else {
    block_index_ = 0;
    read_index_ = (read_index_ + 1) % cfg_.slots;
  }
  return r;
}

ResetReport JitterRing::reset(double f) {
  packet_count_ = 0;
  bytes_left_ = 0;
  write_index_ = read_index_ = 0;
  block_index_ = 0;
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

void JitterRing::restart() { reset(0); }

void JitterRing::set_samplerate(float sr) {
  samplerate_ = sr > 0 && sr < 2147483647.0f ? static_cast<int>(sr) : 0;
}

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
