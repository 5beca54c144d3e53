// Pd class vashlat~: a latency tester made of a two-channel sender and a two-channel receiver.
//
// The sending half is the sender's core (sender/sender_core.*) with 256-frame packets; the
// receiving half is the receiver's ring (common/jitter_ring.*) with 8 slots of 256 frames.
// This file holds the Pd record, the socket of the receiving half, the console lines and what
// the tester does differently from a plain sender and receiver:
//   - echo mode plays into the echo buffers and sends those back, stamping each packet with
//     the counter of the ring's header at the write index (send_block);
//   - the latency is recomputed after every datagram the intake accepts, and emitted once per
//     played block, never while the sending half's lock is held (vashlat_tilde_recv,
//     receive_routine, vashlat_tilde_echo_perform);
//   - every tenth overflow posts a quota line; formats it cannot decode are kept in the ring,
//     played as silence when measuring and as a repeat of the previous block when echoing
//     (ring_config).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "pd_glue.h"
#include "ring_console.h"
#include "udp_listen.h"
#include "vashlat.h"

using vash::IntakeResult;
using vash::JitterRing;
using vash::PlayResult;
using vash::SenderCore;
using namespace vashlat;

namespace {

t_class* vashlat_class;
t_symbol *s_ipaddr, *s_format, *s_channels, *s_framesize, *s_bitrate,
    *s_overflow, *s_underflow, *s_queuesize, *s_average;

constexpr int kDspWords = kInlets + kOutlets + 3;  // allocated; the first kDspWords - 1 are used

// Routes the sending half's output to this object's console lines and outlet 2.
struct PdSenderHost final : vash::SenderHost {
  explicit PdSenderHost(t_vashlat* x) : x(x) {}
  void post(const char* line) override { ::post("%s", line); }
  void error(const char* line) override { pd_error(x, "%s", line); }
  void state(float v) override { outlet_float(x->state_outlet, v); }
  t_vashlat* x;
};

SenderCore& core(t_vashlat* x) { return **x->core; }

vash::RingConfig ring_config(int mode) {
  vash::RingConfig cfg;
  cfg.slots = kSlots;
  cfg.frames_per_packet = kFramesPerPacket;
  cfg.outlets = kOutlets;
  cfg.default_threshold = 3;
  cfg.drop_aac = false;  // every complete packet enters the ring, whatever its format
  // A block the tester cannot decode is silence on the outlets, but an echo sends its
  // previous block again.
  cfg.silence_undecodable = mode != kEcho;
  return cfg;
}

// One block of the sending half. stamp: the echo's counter source, nullptr when measuring.
void send_block(t_vashlat* x, int n, const float* const* in, const int32_t* stamp) {
  SenderCore& c = core(x);
  if (n != c.blocksize()) post("vashlat: Buffer resize");
  PdSenderHost h(x);
  c.perform(n, in, h, stamp);
}

// One block of the ring onto out[0..kOutlets-1].
PlayResult play_block(t_vashlat* x, int n, float* const* out) {
  JitterRing& r = *x->ring;
  if (n != r.blocksize()) post("vashlat~: frame resize required");
  return r.play(n, out);
}

bool played(const PlayResult& r) {
  return r.kind == PlayResult::kPlayed || r.kind == PlayResult::kUndecodable;
}

void post_undecodable(const PlayResult& r) {
  if (r.kind == PlayResult::kUndecodable) post("vashrx~: unknown format (%d)", r.format);
}

}  // namespace

// ---- DSP ----

void send_routine(t_int* w, int first) {
  auto* x = reinterpret_cast<t_vashlat*>(w[1]);
  try {
    const float* in[kInlets];
    for (int c = 0; c < kInlets; c++) in[c] = reinterpret_cast<const float*>(w[first + c]);
    send_block(x, static_cast<int>(w[2]), in, nullptr);
  } catch (...) {
  }
}

void receive_routine(t_int* w, int first) {
  auto* x = reinterpret_cast<t_vashlat*>(w[1]);
  try {
    const PlayResult r = play_block(x, static_cast<int>(w[2]), reinterpret_cast<float* const*>(w + first));
    if (played(r)) vashlat_latency_output(x);
    post_undecodable(r);
  } catch (...) {
  }
}

static t_int* vashlat_tilde_perform(t_int* w) {
  send_routine(w, 3);
  receive_routine(w, 3 + kInlets);
  return w + kInlets + kOutlets + 3;
}

static t_int* vashlat_tilde_echo_perform(t_int* w) {
  auto* x = reinterpret_cast<t_vashlat*>(w[1]);
  const int n = static_cast<int>(w[2]);
  try {
    const PlayResult r = play_block(x, n, x->echo_buffers);
    post_undecodable(r);
    // In start-up and underrun nothing is sent: the echo follows the stream it receives.
    if (played(r)) {
      vashlat_latency_output(x);
      const float* in[kInlets] = {x->echo_buffers[0], x->echo_buffers[1]};
      send_block(x, n, in, &x->ring->filling_header().counter);
    }
  } catch (...) {
  }
  return w + kInlets + kOutlets + 3;
}

static void vashlat_tilde_dsp(t_vashlat* x, t_signal** sp) {
  try {
    const int n = sp[0]->s_n;
    x->dsp_vector[0] = reinterpret_cast<t_int>(x);
    x->dsp_vector[1] = n;
    const float sr = sp[0]->s_sr;
    x->samplerate = sr > 0 && sr < 2147483647.0f ? static_cast<int>(sr) : 0;
    core(x).set_samplerate(sr);
    x->ring->set_samplerate(sr);
    for (int c = 0; c < kInlets; c++) x->dsp_vector[2 + c] = reinterpret_cast<t_int>(sp[c]->s_vec);
    if (!(n > 0 && kFramesPerPacket % n == 0)) {
      pd_error(x, "vashlat~: signal vector size too large (needs to be even divisor of %d)",
               kFramesPerPacket);
      return;
    }
    for (int k = 0; k < kOutlets; k++)
      x->dsp_vector[2 + kInlets + k] = reinterpret_cast<t_int>(sp[kInlets + k]->s_vec);
    if (x->mode == kMeasuring)
      dsp_addv(vashlat_tilde_perform, kDspWords - 1, x->dsp_vector);
    else if (x->mode == kEcho)
      dsp_addv(vashlat_tilde_echo_perform, kDspWords - 1, x->dsp_vector);
    else
      pd_error(x, "vashlat~: creation argument can be either 1 or 2");
  } catch (...) {
  }
}

// ---- receiving half: socket and intake ----

static void vashlat_tilde_recv(void* z, int) {
  auto* x = static_cast<t_vashlat*>(z);
  try {
    if (x->recv_sock < 0) return;
    JitterRing& ring = *x->ring;
    const IntakeResult r = ring.intake(vash::recv_from_socket, &x->recv_sock);
    vash::post_intake(x, "vashlat~", r);
    if (r.kind == IntakeResult::kPacket && r.overflow && ring.overflows() % 10 == 0)
      post("New buffer overflow: quota %d\n", ring.overflows());
    // The header at the write index is the one just stored, or after a complete packet the
    // one that slot held a ring's length earlier.
    if (r.read_ok()) vashlat_latency_calc(x, ring.filling_header().counter, core(x).packet_count());
  } catch (...) {
  }
}

static void vashlat_tilde_port(t_vashlat* x, t_floatarg f) {
  try {
    post("vashlat: creating UDP socket!");
    const int p = vash::truncate_to_int(f);
    const vash::UdpListen l = vash::open_udp_listener(p);
    if (l.created) post("listening to port number %d", p);
    if (l.reuse_failed) post("vashrx~: setsockopt REUSEADDR failed");
    if (l.fd < 0) {
      vash::vashrx_tilde_sockerror(l.failed, l.err);
      pd_error(x, "vashrx~: failed to create listening socket");
      return;
    }
    const int fd = l.fd;
    // One socket per object: a new port replaces the old socket (which a failed attempt
    // leaves in place).
    vash::close_polled_socket(x->recv_sock);
    x->recv_sock = fd;
    x->ring->expect_header();
    sys_addpollfn(fd, vashlat_tilde_recv, x);
  } catch (...) {
  }
}

static void vashlat_tilde_kick(t_vashlat* x) {
  pd_error(x, "vashrx~: kicking clients in UDP mode not possible");
}

static void vashlat_tilde_reset(t_vashlat* x, t_floatarg f) {
  try {
    vash::post_reset(x->ring->reset(f));
  } catch (...) {
  }
}

// ---- reports ----

static void vashlat_tilde_print(t_vashlat* x) {
  try {
    const JitterRing& r = *x->ring;
    post("vashlat~: last size = %d, avg size = %g, %d underflows, %d overflows", r.queue_size(),
         r.average_queue(), r.underflows(), r.overflows());
    const vash::stream_tag& h = r.filling_header();
    post("vashlat~: channels = %d, framesize = %d, packets = %d", h.channels, h.framesize,
         r.packet_count());
    post("vashlat~: LATENCY = %g", static_cast<double>(x->latency));
  } catch (...) {
  }
}

static void vashlat_tilde_bang(t_vashlat* x) {
  try {
    const SenderCore::Info info = core(x).info();
    const JitterRing& r = *x->ring;
    t_atom a;
    // The format in effect is always one the tester can encode: 1, 11 or 10.
    SETSYMBOL(&a, gensym(info.format));
    outlet_anything(x->info_outlet, s_format, 1, &a);
    SETFLOAT(&a, info.channels);
    outlet_anything(x->info_outlet, s_channels, 1, &a);
    SETFLOAT(&a, info.framesize);
    outlet_anything(x->info_outlet, s_framesize, 1, &a);
    SETFLOAT(&a, info.bitrate);
    outlet_anything(x->info_outlet, s_bitrate, 1, &a);
    SETFLOAT(&a, r.overflows());
    outlet_anything(x->recv_info_outlet, s_overflow, 1, &a);
    SETFLOAT(&a, r.underflows());
    outlet_anything(x->recv_info_outlet, s_underflow, 1, &a);
    SETFLOAT(&a, r.queue_size());
    outlet_anything(x->recv_info_outlet, s_queuesize, 1, &a);
    SETFLOAT(&a, static_cast<t_float>(r.average_queue()));
    outlet_anything(x->recv_info_outlet, s_average, 1, &a);
    SETSYMBOL(&a, gensym(info.host.c_str()));
    outlet_anything(x->info_outlet, s_ipaddr, 1, &a);
  } catch (...) {
  }
}

// ---- sending half: messages ----

static void vashlat_tilde_wakeup(void* z, int) {
  auto* x = static_cast<t_vashlat*>(z);
  try {
    PdSenderHost h(x);
    core(x).drain(h);
  } catch (...) {
  }
}

static void vashlat_tilde_float(t_vashlat* x, t_floatarg f) {
  try {
    PdSenderHost h(x);
    core(x).onoff(f, h);
  } catch (...) {
  }
}

static void vashlat_tilde_connect(t_vashlat* x, t_symbol* host, t_floatarg port) {
  try {
    PdSenderHost h(x);
    core(x).connect(host->s_name, port, h);
  } catch (...) {
  }
}

static void vashlat_tilde_disconnect(t_vashlat* x) {
  try {
    PdSenderHost h(x);
    core(x).disconnect(h);
  } catch (...) {
  }
}

static void vashlat_tilde_channels(t_vashlat* x, t_floatarg n) {
  try {
    PdSenderHost h(x);
    core(x).channels(n, h);
  } catch (...) {
  }
}

static void vashlat_tilde_format(t_vashlat* x, t_symbol* name, t_floatarg) {
  try {
    // The tester knows no compressed formats and does not refuse them either: their names
    // are announced like any other name that matches nothing, and change nothing.
    const char* s = name->s_name;
    if (std::strncmp(s, "mp3", 3) == 0 || std::strncmp(s, "aac", 3) == 0) {
      post("vashlat~: format set to %s", s);
      return;
    }
    PdSenderHost h(x);
    core(x).format(s, h);
  } catch (...) {
  }
}

static void vashlat_tilde_host(t_vashlat* x, t_symbol* host) {
  try {
    core(x).set_host(host->s_name);
  } catch (...) {
  }
}

// ---- life ----

static void vashlat_tilde_free(t_vashlat* x) {
  try {
    if (x->core) {
      PdSenderHost h(x);
      core(x).disconnect(h);
      if (x->wakeup_fd >= 0) sys_rmpollfn(x->wakeup_fd);
      // A worker still resolving keeps its own reference and releases the core when done.
      delete x->core;
      x->core = nullptr;
    }
    vash::close_polled_socket(x->recv_sock);
    delete x->ring;
    x->ring = nullptr;
    for (float*& b : x->echo_buffers) {
      if (b) freebytes(b, kEchoFrames * sizeof(float));
      b = nullptr;
    }
    if (x->dsp_vector) freebytes(x->dsp_vector, kDspWords * sizeof(t_int));
    x->dsp_vector = nullptr;
  } catch (...) {
  }
}

static void* vashlat_tilde_new(t_floatarg f) {
  auto* x = reinterpret_cast<t_vashlat*>(pd_new(vashlat_class));
  x->core = nullptr;
  x->wakeup_fd = -1;
  x->ring = nullptr;
  x->recv_sock = -1;
  inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_signal, &s_signal);
  for (int k = 0; k < kOutlets; k++) outlet_new(&x->x_obj, &s_signal);
  x->state_outlet = outlet_new(&x->x_obj, &s_float);
  x->info_outlet = outlet_new(&x->x_obj, &s_list);
  x->recv_state_outlet = outlet_new(&x->x_obj, &s_anything);
  x->recv_info_outlet = outlet_new(&x->x_obj, &s_anything);
  x->latency_outlet = outlet_new(&x->x_obj, &s_anything);
  x->mode = vash::truncate_to_int(f);
  x->dsp_vector = static_cast<t_int*>(getbytes(kDspWords * sizeof(t_int)));
  try {
    if (!x->dsp_vector) throw std::bad_alloc();
    x->ring = new JitterRing(ring_config(x->mode));
    x->core = new std::shared_ptr<SenderCore>(
        std::make_shared<SenderCore>(kInlets, kFramesPerPacket, "vashlat~"));
    core(x).set_default_port(kDefaultPort);
    for (float*& b : x->echo_buffers) {
      b = static_cast<float*>(getbytes(kEchoFrames * sizeof(float)));
      if (!b) throw std::bad_alloc();
    }
  } catch (...) {
    pd_error(x, "vashlat~: out of memory");
    pd_free(&x->x_obj.ob_pd);
    return nullptr;
  }
  x->wakeup_fd = core(x).wakeup_fd();
  if (x->wakeup_fd >= 0) sys_addpollfn(x->wakeup_fd, vashlat_tilde_wakeup, x);
  signal(SIGPIPE, SIG_IGN);
  return x;
}

void vashlat_tilde_setup(void) {
  vashlat_class = class_new(gensym("vashlat~"), vash::newmethod(vashlat_tilde_new),
                            vash::method(vashlat_tilde_free), sizeof(t_vashlat), 0, A_DEFFLOAT,
                            0);
  class_addmethod(vashlat_class, vash::method(vashlat_tilde_dsp), gensym("dsp"), A_CANT, A_NULL);
  class_domainsignalin(vashlat_class, static_cast<int>(offsetof(t_vashlat, main_inlet_scalar)));
  // Replaces the scalar-storing float method: a float on the left inlet connects or
  // disconnects.
  class_doaddfloat(vashlat_class, vash::method(vashlat_tilde_float));
  class_addbang(vashlat_class, vash::method(vashlat_tilde_bang));
  class_addmethod(vashlat_class, vash::method(vashlat_tilde_connect), gensym("connect"), A_DEFSYM,
                  A_DEFFLOAT, A_NULL);
  class_addmethod(vashlat_class, vash::method(vashlat_tilde_disconnect), gensym("disconnect"),
                  A_NULL);
  class_addmethod(vashlat_class, vash::method(vashlat_tilde_channels), gensym("channels"),
                  A_FLOAT, A_NULL);
  class_addmethod(vashlat_class, vash::method(vashlat_tilde_format), gensym("format"), A_SYMBOL,
                  A_DEFFLOAT, A_NULL);
  class_addmethod(vashlat_class, vash::method(vashlat_tilde_host), gensym("host"), A_DEFSYM,
                  A_NULL);
  class_addmethod(vashlat_class, vash::method(vashlat_tilde_print), gensym("print"), A_NULL);
  class_addmethod(vashlat_class, vash::method(vashlat_tilde_kick), gensym("kick"), A_NULL);
  class_addmethod(vashlat_class, vash::method(vashlat_tilde_reset), gensym("reset"), A_DEFFLOAT,
                  A_NULL);
  class_addmethod(vashlat_class, vash::method(vashlat_tilde_port), gensym("port"), A_DEFFLOAT,
                  A_NULL);
  class_sethelpsymbol(vashlat_class, gensym("vashlat~"));
  gensym("");
  gensym("localhost");
  s_ipaddr = gensym("ipaddr");
  s_format = gensym("format");
  s_channels = gensym("channels");
  s_framesize = gensym("framesize");
  s_bitrate = gensym("bitrate");
  s_overflow = gensym("overflow");
  s_underflow = gensym("underflow");
  s_queuesize = gensym("queuesize");
  s_average = gensym("average");
  gensym("_float_");
  gensym("_16bit_");
  gensym("_8bit_");
  gensym("_unknown_");
}
