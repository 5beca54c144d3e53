#include "receiving_half.h"

#include <sys/socket.h>
#include <unistd.h>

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
  close_socket();
  sock_ = l.fd;
  ring_.expect_header();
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
  auto read = [this](void* buf, size_t len) { return recv(sock_, buf, len, 0); };
  const IntakeResult r = ring_.intake(read);
  report(r);
  if (opts_.after_intake) opts_.after_intake(const_cast<void*>(owner_), r);
}

void ReceivingHalf::report(const IntakeResult& r) const {
  switch (r.kind) {
    case IntakeResult::kShortHeader:
      rx_.error("got incomplete header tag");
      break;
    case IntakeResult::kTooManyChannels:
      own_.error("incoming stream has too many channels (%d)", r.channels);
      break;
    case IntakeResult::kBadHeader:
      own_.error("bad header (framesize %d, channels %d), dropped", r.framesize, r.channels);
      break;
    case IntakeResult::kAacDropped:
      rx_.error("don't know how to decode AAC format");
      break;
    case IntakeResult::kRecvError:
      rx_.sockerror(r.label, r.err);
      break;
    default:
      break;
  }
}

void ReceivingHalf::reset(t_floatarg f) {
  const ResetReport r = ring_.reset(f);
  if (r.announce) rx_.post("set buffer to %g (%d frames)", r.shown, r.packets);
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
