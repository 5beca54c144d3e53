// The receiving half of a Pd class: the jitter ring, the UDP socket it reads on Pd's poll
// loop, the port/reset/print/kick/bang handlers and the console lines of all of these.
// vashrx~ is one receiving half; vashlat~ holds one beside a sending half.
//
// Like the sending half, the constructor builds only the ring (no Pd call); attach() gives it
// its info outlet and detach() closes the socket. Everything runs in Pd's thread, so there is
// no lock.
#pragma once

#include <m_pd.h>

#include "console.h"
#include "jitter_ring.h"
#include "link_meter.h"
#include "repeat_limiter.h"
#include "tester_policy.h"
#include "udp_intake.h"

namespace vash {

// Where the tester's receiving half speaks differently from the receiver's, in one place.
struct ReceiverWording {
  // Posted (bare) before a port is opened, or nullptr.
  const char* opening;
  // "listening to port number %d" carries the receiver's name, or stands bare.
  bool listening_named;
  // Play-out names mp3 and aac as unsupported, or calls every undecodable format unknown.
  bool names_compressed;
};

inline constexpr ReceiverWording kReceiverWording = {
    nullptr,  // nothing before a port opens
    true,     // "vashrx~: listening to port number %d"
    true,     // "vashrx~: mp3 format not supported", "... aac ..."
};
inline constexpr ReceiverWording kTesterWording = {
    "vashlat: creating UDP socket!",
    false,  // "listening to port number %d"
    false,  // "vashrx~: unknown format (%d)" for every format it cannot decode
};

// Called after each datagram the intake has handled (the tester follows its latency there).
using IntakeHook = void (*)(void* owner, const IntakeResult& r);

struct ReceivingOptions {
  const char* prefix;  // the class name: its own lines (print, channel refusals, DSP)
  RingConfig ring;     // the ring's shape: slots, frames, outlets, default threshold
  const ReceiverWording* wording;
  IntakeHook after_intake = nullptr;
  // The latency tester's ways (read by the constructor only); nullptr: the receiver's.
  const TesterPolicy* tester = nullptr;
};

// The socket is read by the plug-in's one UdpIntake (common/udp_intake.h), which hands the
// half each datagram.
class ReceivingHalf {
 public:
  ReceivingHalf(const void* owner, const ReceivingOptions& o)
      : opts_(o),
        owner_(owner),
        own_(owner, o.prefix),
        rx_(owner, kReceiverName),
        ring_(o.tester ? o.tester->ring(o.ring) : o.ring),
        meter_(meter_config(ring_)) {}
  ReceivingHalf(const ReceivingHalf&) = delete;
  ReceivingHalf& operator=(const ReceivingHalf&) = delete;

  void attach(t_outlet* info) { info_ = info; }
  void detach() { close_socket(); }

  // ---- messages ----
  // Opens the port; the socket it had is replaced only when the new one is bound. A number
  // outside 1..65535 is refused with a line and changes nothing.
  void port(t_floatarg f);
  void reset(t_floatarg f);
  // reset auto: empty the ring; from now on the threshold follows the link (a plain reset
  // ends that).
  void reset_auto();
  bool automatic() const { return meter_.automatic(); }
  // follow 1: place packets by their counters; follow 0: the plain queue.
  void follow(t_floatarg f);
  // conceal 1: with follow on, a lost packet is filled from the audio before it; conceal 0:
  // it plays as silence.
  void conceal(t_floatarg f);
  void kick() const;
  // "last size …" and "channels …", under the class's name.
  void print() const;
  // bang: format, channels, framesize, bitrate of the packet playing, then overflow,
  // underflow, queuesize, average. A class that reports its own pieces in between calls the
  // two parts itself, naming its outlet.
  void bang_stream(t_outlet* o) const;
  void bang_counters(t_outlet* o) const;
  void bang() const {
    bang_stream(info_);
    bang_counters(info_);
  }

  // ---- DSP ----
  bool dsp(t_float samplerate, int n);
  // One block onto the ring's outlets, then the line of a block it cannot decode. Cannot
  // throw (the ring's play-out does not), so the perform routines call it without a guard.
  PlayResult play(int n, float* const* out) noexcept {
    const PlayResult r = ring_.play(n, out);
    report_play(r);
    if (measures_link()) measure_play(n, r);
    return r;
  }

  JitterRing& ring() { return ring_; }
  const JitterRing& ring() const { return ring_; }
  const Console& console() const { return own_; }

 private:
  static constexpr const char* kReceiverName = "vashrx~";
  // Pd's poll callback of a socket watched on its own (no socket set).
  static void readable(void* z, int fd);
  // From the intake: one datagram, or a read that failed.
  static void datagram(void* z, const unsigned char* data, size_t kept, size_t whole);
  static void read_failed(void* z, int err);
  static void place(void* z, unsigned char** places, size_t* sizes, int n);
  IntakeSink sink() { return IntakeSink{this, datagram, read_failed, place}; }
  // One read's result: its lines, the tester's hook, the link's measure.
  void handle(const IntakeResult& r);
  // Hands the bound socket to the plug-in's intake; false (nothing registered) when it
  // cannot be watched.
  bool join_intake(int fd);
  // The line of a block in a format the half cannot decode.
  void report_play(const PlayResult& r) const noexcept;
  void report(const IntakeResult& r);
  // The line of a cause in its voice, `more` after the wording.
  void say(Cause c, const char* more, ...) const;
  static LinkMeterConfig meter_config(const JitterRing& ring) {
    LinkMeterConfig c;
    c.frames_per_packet = ring.config().frames_per_packet;
    c.max_threshold = ring.max_threshold();
    return c;
  }
  // The receiver measures its link against play-out (`reset auto`, the line on what recurring
  // dropouts come from); the tester does not.
  bool measures_link() const { return !opts_.tester; }
  void measure_play(int n, const PlayResult& r) noexcept;
  void measure_intake(const IntakeResult& r);
  void close_socket();

  const ReceivingOptions opts_;
  const void* const owner_;
  const Console own_;  // the class's name
  const Console rx_;   // the receiver's name, which the tester keeps on the lines it shares
  JitterRing ring_;
  RepeatLimiter limiter_;
  LinkMeter meter_;
  t_outlet* info_ = nullptr;
  int sock_ = -1;
  UdpIntake::Key key_ = 0;  // the socket's registration in the intake
  bool alone_ = false;      // the socket is in Pd's poll loop itself
};

}  // namespace vash
