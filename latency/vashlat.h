// The latency tester's Pd record and the functions the plug-in exports besides its setup.
//
// A vashlat~ object is a two-channel sending half (vash::SenderCore with 256-frame packets)
// and a two-channel receiving half (vash::JitterRing with 8 slots of 256 frames) in one
// record. In measuring mode (argument 1) it numbers its packets and turns the numbers that
// come back into a latency; in echo mode (argument 2) it plays what it receives into its echo
// buffers and sends that straight back, stamped with a number it received.
#pragma once

#include <m_pd.h>

#include <cstdint>
#include <memory>

#include "jitter_ring.h"
#include "sender_core.h"

#define VASHLAT_EXPORT extern "C" __attribute__((visibility("default")))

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

struct t_vashlat {
  t_object x_obj;
  t_float main_inlet_scalar;  // scalar of the left signal inlet; never written
  int mode;                   // 1 measuring, 2 echo; anything else is refused at DSP start
  t_outlet* state_outlet;       // 2: connection state of the sending half
  t_outlet* info_outlet;        // 3: sending half's info on bang
  t_outlet* recv_state_outlet;  // 4: received counter at each latency output
  t_outlet* recv_info_outlet;   // 5: ring counters on bang; packet count at each latency output
  t_outlet* latency_outlet;     // 6: latency at each latency output
  // Sending half, shared with its connection worker (which may outlive the object).
  std::shared_ptr<vash::SenderCore>* core;
  int wakeup_fd;  // the worker's hand-over descriptor, polled by Pd
  // Receiving half. Touched only in Pd's thread (intake, play-out, messages): no lock.
  vash::JitterRing* ring;
  int recv_sock;
  int samplerate;  // truncated DSP sample rate; 0 until the first DSP start
  float latency;   // last computed latency
  float* echo_buffers[vashlat::kInlets];  // echo mode: play-out target and send source
  t_int* dsp_vector;
};

// Stores a new latency from a received counter and the sent packet count:
// -0.2 before any DSP start, -0.1 when the counter is not older than the count, otherwise
// (sent - received) x block size / sample rate.
VASHLAT_EXPORT void vashlat_latency_calc(t_vashlat* x, int received, int sent);
// Emits the latency, the counter of the header at the ring's write index and the packet count,
// in that order, on outlets 6, 4 and 5.
VASHLAT_EXPORT void vashlat_latency_output(t_vashlat* x);
// One DSP block of the sending half from the kInlets vectors at w[first].
VASHLAT_EXPORT void send_routine(t_int* w, int first);
// One DSP block of the receiving half onto the kOutlets vectors at w[first].
VASHLAT_EXPORT void receive_routine(t_int* w, int first);
VASHLAT_EXPORT void vashlat_tilde_setup(void);
