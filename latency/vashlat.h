// The latency tester's Pd record and the functions the plug-in exports besides its setup.
//
// A vashlat~ object is a two-channel sending half with 256-frame packets and a two-channel
// receiving half with 8 slots of 256 frames (pdlayer/), plus what only the tester has: its
// mode, the latency it computes, and in echo mode the buffers it plays into and sends back.
// In measuring mode (argument 1) it numbers its packets and turns the numbers that come back
// into a latency; in echo mode (argument 2) it plays what it receives into its echo buffers
// and sends that straight back, stamped with a number it received.
#pragma once

#include <m_pd.h>

#include <cstdint>

#include "pd_glue.h"
#include "receiving_half.h"
#include "sending_half.h"

namespace vashlat {

constexpr int kInlets = 2;
constexpr int kOutlets = 2;
constexpr int kFramesPerPacket = 256;
constexpr int kSlots = 8;
constexpr int kDefaultPort = 8020;
// Echo buffers hold the largest block the tester accepts, so no block size can run past them.
constexpr int kEchoFrames = kFramesPerPacket;

enum Mode { kMeasuring = 1, kEcho = 2 };

}  // namespace vashlat

// The part of the record Pd itself reads: the object header and the left inlet's scalar
// (class_domainsignalin takes its offset, so it sits in a plain struct of its own).
struct t_vashlat_head {
  t_object x_obj;
  t_float main_inlet_scalar;  // never written
};

struct t_vashlat {
  t_vashlat_head head;
  bool built;  // the halves below are constructed (pd_new zero-fills the record)
  int mode;    // 1 measuring, 2 echo; anything else is refused at DSP start
  vash::SendingHalf tx;    // outlets 2 (state) and 3 (info)
  vash::ReceivingHalf rx;  // its counters go to outlet 5 on bang
  t_outlet* recv_state_outlet;  // 4: received counter at each latency output
  t_outlet* recv_info_outlet;   // 5: ring counters on bang; packet count at each latency output
  t_outlet* latency_outlet;     // 6: latency at each latency output
  int samplerate;  // truncated DSP sample rate; 0 until the first DSP start
  float latency;   // last computed latency
  int32_t latency_counter;  // the received counter it was computed from
  float echo_buffers[vashlat::kInlets][vashlat::kEchoFrames];  // echo: play-out and send source
  int32_t echo_stamp;  // echo: the counter of the packet it plays, which its packets carry
};

namespace vashlat {

// The tester policy of a record in its mode (tester_policy.h).
inline vash::TesterPolicy tester_policy(t_vashlat* x) {
  const bool echo = x->mode == kEcho;
  return {echo ? &x->echo_stamp : nullptr, !echo};
}

// The halves as the plug-in builds them: two channels of 256-frame packets, a ring of 8.
inline vash::SendingOptions sending_options(const vash::TesterPolicy* p) {
  return {"vashlat~", kInlets, kFramesPerPacket, kDefaultPort, p};
}
inline vash::ReceivingOptions receiving_options(const vash::TesterPolicy* p,
                                                vash::IntakeHook after_intake) {
  vash::ReceivingOptions o{"vashlat~", {}, &vash::kTesterWording, after_intake, p};
  o.ring.slots = kSlots;
  o.ring.frames_per_packet = kFramesPerPacket;
  o.ring.outlets = kOutlets;
  o.ring.default_threshold = 3;
  return o;
}

}  // namespace vashlat

// Stores a new latency from a received counter and the sent packet count, and the counter it
// came from: -0.2 before any DSP start, -0.1 when the counter is not older than the count,
// otherwise (sent - received) x 256 frames / sample rate: seconds of round trip.
VASH_EXPORT void vashlat_latency_calc(t_vashlat* x, int received, int sent);
// The latency output of a played block: the latency of the newest counter received against
// the packet count as it is now, that counter and that count, emitted in that order on
// outlets 6, 4 and 5 once the DSP tick is over (the sending half's outbox, in one order with
// its own outputs). So the three numbers of one output always agree:
// latency = (count - counter) x 256 / sample rate, or one of the two special values.
VASH_EXPORT void vashlat_latency_output(t_vashlat* x);
// One DSP block of the sending half from the kInlets vectors at w[first].
VASH_EXPORT void send_routine(t_int* w, int first);
// One DSP block of the receiving half onto the kOutlets vectors at w[first].
VASH_EXPORT void receive_routine(t_int* w, int first);
VASH_EXPORT void vashlat_tilde_setup(void);
