#include "receiving_half.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "monotonic.h"
#include "pd_glue.h"
#include "sending_half.h"
#include "udp_listen.h"

namespace vash {

void ReceivingHalf::port(t_floatarg f) {
  const ReceiverWording& w = *opts_.wording;
  if (w.opening) ::post("%s", w.opening);
  const int p = truncate_to_int(f);
  const UdpListen l = open_udp_listener(p);
  if (l.created) {
    if (w.listening_named)
      rx_.post("listening to port number %d", p);
    else
      ::post("listening to port number %d", p);
  }
  if (l.reuse_failed) rx_.post("setsockopt REUSEADDR failed");
  if (l.fd < 0) {
    rx_.sockerror(l.failed, l.err);
    rx_.error("failed to create listening socket");
    return;  // the socket it had, if any, goes on receiving
  }
  if (l.rcvbuf < kReceiveBuffer)
    rx_.post("receive buffer is %d bytes (asked for %d)", l.rcvbuf, kReceiveBuffer);
  close_socket();
  sock_ = l.fd;
  ring_.expect_header();
  limiter_.clear();
  sys_addpollfn(sock_, readable, this);
}

void ReceivingHalf::close_socket() {
  if (sock_ < 0) return;
  sys_rmpollfn(sock_);
  close(sock_);
  sock_ = -1;
}

void ReceivingHalf::readable(void* z, int) {
  auto* half = static_cast<ReceivingHalf*>(z);
  guard(half->own_, "receive", [&] { half->intake(); });
}

void ReceivingHalf::intake() {
  if (sock_ < 0) return;
  // MSG_TRUNC: a read returns the datagram's whole length, so a payload arriving where its
  // lost header belonged is known by its size.
  auto read = [this](void* buf, size_t len) {
    return recv(sock_, buf, len, MSG_TRUNC | MSG_DONTWAIT);
  };
  // A header is followed by its payload at once when it is already here, so that a packet
  // never waits for the next poll pass across a DSP tick. No read ever blocks: a wake-up
  // with nothing to read (Pd's select gives false ones past its descriptor limit) must not
  // hang Pd's thread.
  for (int reads = 0; reads < 4; reads++) {
    const IntakeResult r = ring_.intake(read);
    if (reads && r.kind == IntakeResult::kRecvError && r.again) break;  // nothing more yet
    report(r);
    if (opts_.after_intake) opts_.after_intake(const_cast<void*>(owner_), r);
    if (ring_.expects_header() || r.kind == IntakeResult::kRecvError) break;
  }
}

void ReceivingHalf::report(const IntakeResult& r) {
  // The cause of a line: its kind, and for a header that cut the packet before it short, one
  // of its own.
  const bool cut = r.dropped_incomplete;
  const bool restarted = r.restarted;
  const bool speaks = cut || restarted ||
                      (r.kind != IntakeResult::kHeader && r.kind != IntakeResult::kPayload &&
                       r.kind != IntakeResult::kPacket && r.kind != IntakeResult::kEmptyPayload &&
                       r.kind != IntakeResult::kEmptyHeader);
  if (!speaks) return;
  const int cause = cut ? IntakeResult::kRecvError + 1 : restarted ? IntakeResult::kRecvError + 2 : r.kind;
  int held = 0;
  if (!limiter_.admit(cause, seconds_now(), &held)) return;
  char more[32] = "";
  if (held) snprintf(more, sizeof more, " (%d more)", held);
  if (cut) rx_.error("packet cut short by the next header, dropped%s", more);
  if (restarted) rx_.post("packet counter jumped: the stream starts over%s", more);
  switch (r.kind) {
    case IntakeResult::kShortHeader:
      rx_.error("got incomplete header tag%s", more);
      break;
    case IntakeResult::kNotHeader:
      rx_.error("datagram of %d bytes where a header was expected, dropped%s", r.size, more);
      break;
    case IntakeResult::kTooManyChannels:
      own_.error("incoming stream has too many channels (%d)%s", r.channels, more);
      break;
    case IntakeResult::kBadHeader:
      own_.error("bad header (framesize %d, channels %d), dropped%s", r.framesize, r.channels,
                 more);
      break;
    case IntakeResult::kAacDropped:
      rx_.error("don't know how to decode AAC format%s", more);
      break;
    case IntakeResult::kLate:
      rx_.post("late or repeated packet dropped%s", more);
      break;
    case IntakeResult::kRecvError:
      rx_.post("%s: %s (%d)%s", r.label, strerror(r.err), r.err, more);
      break;
    default:
      break;
  }
}

void ReceivingHalf::reset(t_floatarg f) {
  limiter_.clear();
  const ResetReport r = ring_.reset(f);
  if (r.announce) rx_.post("set buffer to %g (%d frames)", r.shown, r.packets);
}

void ReceivingHalf::follow(t_floatarg f) {
  ring_.set_follow(f != 0);
  limiter_.clear();
}

void ReceivingHalf::kick() const { rx_.error("kicking clients in UDP mode not possible"); }

void ReceivingHalf::print() const {
  own_.post("last size = %d, avg size = %g, %d underflows, %d overflows", ring_.queue_size(),
            ring_.average_queue(), ring_.underflows(), ring_.overflows());
  const stream_tag& h = ring_.filling_header();
  own_.post("channels = %d, framesize = %d, packets = %d", h.channels, h.framesize,
            ring_.packet_count());
}

void ReceivingHalf::bang_stream(t_outlet* o) const {
  const stream_tag& h = ring_.current_header();
  emit(o, gensym("format"), gensym(format_symbol(h.format)));
  emit(o, gensym("channels"), h.channels);
  emit(o, gensym("framesize"), h.framesize);
  emit(o, gensym("bitrate"), ring_.bitrate());
}

void ReceivingHalf::bang_counters(t_outlet* o) const {
  emit(o, gensym("overflow"), ring_.overflows());
  emit(o, gensym("underflow"), ring_.underflows());
  emit(o, gensym("queuesize"), ring_.queue_size());
  emit(o, gensym("average"), static_cast<t_float>(ring_.average_queue()));
}

bool ReceivingHalf::dsp(t_float samplerate, int n) {
  ring_.set_samplerate(samplerate);
  if (ring_.block_size_ok(n)) return true;
  refuse_block_size(own_, ring_.config().frames_per_packet);
  return false;
}

void ReceivingHalf::report_play(const PlayResult& r) const noexcept {
  if (r.kind != PlayResult::kUndecodable) return;
  if (opts_.wording->names_compressed && r.format == FORMAT_MP3)
    rx_.post("mp3 format not supported");
  else if (opts_.wording->names_compressed && r.format == FORMAT_AAC)
    rx_.post("aac format not supported");
  else
    rx_.post("unknown format (%d)", r.format);
}

}  // namespace vash
