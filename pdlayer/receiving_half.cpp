#include "receiving_half.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "monotonic.h"
#include "pd_glue.h"
#include "platform.h"
#include "port_number.h"
#include "sending_half.h"
#include "udp_listen.h"

namespace vash {

namespace {

// This plug-in's intake, while it has receiving sockets: one descriptor in Pd's poll loop
// for all of them where the system has a socket set.
UdpIntake* g_intake = nullptr;
bool g_set_polled = false;  // the set's descriptor is in Pd's poll loop
// Resumes, at the next tick, the sockets that took their share of this one.
t_clock* g_resume = nullptr;

void resume_paused(void*) { if (g_intake) g_intake->resume(); }

UdpIntake& intake() {
  if (!g_intake) {
    g_intake = new UdpIntake();
    g_resume = clock_new(g_intake, reinterpret_cast<t_method>(resume_paused));
  }
  return *g_intake;
}

// Each socket's share is counted per DSP tick, whose time is Pd's logical time.
void after_drain() {
  // Set before the next tick's time, the clock goes off at the start of that tick.
  if (g_intake && g_intake->paused()) clock_delay(g_resume, 0);
}

// The last socket gone, the set leaves Pd's poll loop and the intake is closed (never from
// inside its own drain: the one who drains lets it go after).
void release_intake() {
  if (!g_intake || g_intake->size() > 0 || g_intake->draining()) return;
  if (g_set_polled) remove_poll(g_intake->descriptor());
  g_set_polled = false;
  clock_free(g_resume);
  g_resume = nullptr;
  delete g_intake;
  g_intake = nullptr;
}

void set_readable(void*, int) {
  if (!g_intake) return;
  // Nothing throws out of a drain: it allocates nothing, and each half's sink guards its own
  // calls (datagram, read_failed), as for a socket watched on its own (readable).
  g_intake->drain(clock_getlogicaltime());
  after_drain();
  release_intake();
}

}  // namespace

void ReceivingHalf::port(t_floatarg f) {
  if (!port_in_range(f)) {
    own_.say(Cause::kPortRefused, static_cast<double>(f), kMinPort, kMaxPort);
    return;  // the socket it had, if any, goes on receiving
  }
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
  if (!join_intake(l.fd)) {
    plat::close_socket(l.fd);
    release_intake();
    return;  // silent, as with no port
  }
  sock_ = l.fd;
  ring_.expect_header();
  limiter_.clear();
  meter_.new_stream();
}

// Where the system has a socket set, the socket goes into it and only the set's descriptor
// is in Pd's poll loop (its select takes descriptors below kHostPollLimit, the socket need
// not); without one, or when the set refuses the socket, the socket goes to Pd's poll loop
// itself and must fit there.
bool ReceivingHalf::join_intake(int fd) {
  UdpIntake& in = intake();
  if (in.shared()) {
    if (!g_set_polled && !add_poll(in.descriptor(), set_readable, nullptr)) {
      own_.say(Cause::kPortNotInPoll, in.descriptor(), plat::kHostPollLimit);
      return false;
    }
    g_set_polled = true;
    key_ = in.add(fd, sink());
    if (key_) {
      alone_ = false;
      return true;
    }
  }
  if (!add_poll(fd, readable, this)) {
    own_.say(Cause::kPortNotInPoll, fd, plat::kHostPollLimit);
    return false;
  }
  key_ = in.add(fd, sink(), /*alone=*/true);
  alone_ = true;
  return true;
}

void ReceivingHalf::close_socket() {
  if (sock_ < 0) return;
  if (alone_) remove_poll(sock_);
  if (g_intake) g_intake->remove(key_);
  key_ = 0;
  alone_ = false;
  plat::close_socket(sock_);
  sock_ = -1;
  release_intake();
}

void ReceivingHalf::readable(void* z, int) {
  auto* half = static_cast<ReceivingHalf*>(z);
  if (g_intake) g_intake->drain(half->key_, clock_getlogicaltime());  // the half guards its own datagrams
  after_drain();
  release_intake();
}

// A read returns the datagram's whole length, so a payload arriving where its lost header
// belonged is known by its size. Every datagram of a wake comes in order: a header and its
// payload are taken in the same wake when both are there, so a packet seldom waits for the
// next poll pass across a DSP tick.
// A payload read straight into its slot (place) is where the ring reads it to already.
void ReceivingHalf::datagram(void* z, const unsigned char* data, size_t kept, size_t whole) {
  auto* half = static_cast<ReceivingHalf*>(z);
  guard(half->own_, "receive", [&] {
    auto read = [&](void* buf, size_t len) -> ssize_t {
      if (buf != data) std::memmove(buf, data, kept < len ? kept : len);
      return static_cast<ssize_t>(whole);
    };
    half->handle(half->ring_.intake(read));
  });
}

void ReceivingHalf::read_failed(void* z, int err) {
  auto* half = static_cast<ReceivingHalf*>(z);
  guard(half->own_, "receive", [&] {
    auto read = [err](void*, size_t) -> ssize_t {
      plat::set_last_error(err);
      return -1;
    };
    half->handle(half->ring_.intake(read));
  });
}

void ReceivingHalf::place(void* z, unsigned char** places, size_t* sizes, int n) {
  static_cast<ReceivingHalf*>(z)->ring_.payload_places(places, sizes, n);
}

void ReceivingHalf::handle(const IntakeResult& r) {
  report(r);
  if (opts_.after_intake) opts_.after_intake(const_cast<void*>(owner_), r);
  measure_intake(r);
}

namespace {

// What a datagram of each kind has to say; kCount: nothing (a header, payload or packet
// stored, an empty datagram).
Cause cause_of(IntakeResult::Kind kind) {
  switch (kind) {
    case IntakeResult::kShortHeader: return Cause::kShortHeader;
    case IntakeResult::kNotHeader: return Cause::kNotHeader;
    case IntakeResult::kTooManyChannels: return Cause::kTooManyChannels;
    case IntakeResult::kBadHeader: return Cause::kBadHeader;
    case IntakeResult::kAacDropped: return Cause::kAacDropped;
    case IntakeResult::kLate: return Cause::kLate;
    case IntakeResult::kRecvError: return Cause::kSocketCall;
    default: return Cause::kCount;
  }
}

static_assert(kCauses <= RepeatLimiter::kCauses, "the limiter counts every cause");

}  // namespace

void ReceivingHalf::say(Cause c, const char* more, ...) const {
  va_list ap;
  va_start(ap, more);
  (cause_line(c).voice == Voice::kReceiver ? rx_ : own_).vsay(c, more, ap);
  va_end(ap);
}

void ReceivingHalf::report(const IntakeResult& r) {
  // A datagram's lines, in order: the packet it cut short, a counter that jumped, then what
  // the datagram itself was. They show, or are held back, together by the first one's cause.
  Cause lines[3];
  int n = 0;
  if (r.dropped_incomplete) lines[n++] = Cause::kCutShort;
  if (r.restarted) lines[n++] = Cause::kCounterJumped;
  if (cause_of(r.kind) != Cause::kCount) lines[n++] = cause_of(r.kind);
  if (!n) return;
  int held = 0;
  if (!limiter_.admit(static_cast<int>(lines[0]), seconds_now(), &held)) return;
  char more[32] = "";
  if (held) snprintf(more, sizeof more, " (%d more)", held);
  for (int i = 0; i < n; i++) {
    switch (lines[i]) {
      case Cause::kNotHeader: say(lines[i], more, r.size); break;
      case Cause::kTooManyChannels: say(lines[i], more, r.channels); break;
      case Cause::kBadHeader: say(lines[i], more, r.framesize, r.channels); break;
      case Cause::kSocketCall: {
        char text[96];
        say(lines[i], more, r.label, plat::error_text(r.err, text, sizeof text), r.err);
        break;
      }
      default: say(lines[i], more); break;
    }
  }
}

void ReceivingHalf::reset(t_floatarg f) {
  limiter_.clear();
  meter_.stop_auto();
  const ResetReport r = ring_.reset(f);
  if (r.announce) rx_.post("set buffer to %g (%d frames)", r.shown, r.packets);
}

// ---- the link's measure: reset auto and what recurring underflows come from ----

void ReceivingHalf::reset_auto() {
  limiter_.clear();
  ring_.reset(0);
  meter_.start_auto();
  ring_.set_threshold(meter_.threshold(), false);
  rx_.post("set buffer to auto (%d frames)", ring_.threshold());
}

void ReceivingHalf::measure_play(int n, const PlayResult& r) noexcept {
  if (r.kind == PlayResult::kBadBlock) return;
  // A run of underflows raised the threshold: the empty ring waits for it before it plays.
  if (meter_.tick(n, r.kind == PlayResult::kUnderflow)) ring_.set_threshold(meter_.threshold(), true);
}

void ReceivingHalf::measure_intake(const IntakeResult& r) {
  if (!measures_link()) return;
  if (r.kind == IntakeResult::kRecvError && !r.again) {
    // The ring started over, with its default threshold.
    meter_.new_stream();
    if (meter_.automatic()) ring_.set_threshold(meter_.threshold(), false);
    return;
  }
  if (r.kind != IntakeResult::kPacket) return;
  if (meter_.arrival(ring_.newest_counter(), r.overflow)) ring_.set_threshold(meter_.threshold(), false);
  if (const int hz = meter_.rate_mismatch()) 
    say(Cause::kRateMismatch, "", hz, static_cast<int>(meter_.samplerate()));
  const LinkAdvice a = meter_.advice(ring_.threshold());
  if (a.kind == LinkAdvice::kNone) return;
  // The advice lines share one place in the limiter: one of them at a time.
  int held = 0;
  if (!limiter_.admit(static_cast<int>(Cause::kAdviceBursts), seconds_now(), &held)) return;
  const int ms = static_cast<int>(a.ms + 0.5);
  switch (a.kind) {
    case LinkAdvice::kBursts:
      say(a.packets > a.max ? Cause::kAdviceBurstsBeyond : Cause::kAdviceBursts, "", a.packets);
      break;
    case LinkAdvice::kStall: say(Cause::kAdviceStall, "", ms); break;
    case LinkAdvice::kLoss: say(Cause::kAdviceLoss, "", a.packets, a.of); break;
    case LinkAdvice::kSlow: say(Cause::kAdviceSlow, "", a.percent); break;
    default:
      if (meter_.automatic())
        say(Cause::kAdviceJitterAuto, "", ms, a.max);
      else
        say(Cause::kAdviceJitter, "", ms);
      break;
  }
}

void ReceivingHalf::follow(t_floatarg f) {
  ring_.set_follow(f != 0);
  limiter_.clear();
}

void ReceivingHalf::conceal(t_floatarg f) {
  ring_.set_conceal(f != 0);
  if (f == 0)
    rx_.post("conceal 0: a lost packet plays as silence");
  else if (ring_.follow())
    rx_.post("conceal 1: a lost packet is filled from the audio before it");
  else
    rx_.post("conceal 1: a lost packet is filled from the audio before it, once follow is 1");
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
  meter_.set_samplerate(samplerate);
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
