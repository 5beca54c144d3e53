// Pd class vashrx~: receives a UDP audio stream into a jitter ring and plays it on its
// signal outlets. The ring, the intake and the play-out live in common/jitter_ring.*; this
// file holds the Pd record, the socket and the console lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "jitter_ring.h"
#include "pd_glue.h"
#include "ring_console.h"
#include "udp_listen.h"

using vash::IntakeResult;
using vash::JitterRing;
using vash::PlayResult;

namespace {

constexpr int kSlots = 4;
constexpr int kFramesPerPacket = 128;

t_class* vashrx_class;
t_symbol *s_format, *s_channels, *s_framesize, *s_bitrate, *s_overflow, *s_underflow,
    *s_queuesize, *s_average;

}  // namespace

struct t_vashrx {
  t_object x_obj;
  t_outlet* state_outlet;  // stays silent over UDP
  t_outlet* info_outlet;
  int sock;
  int noutlets;
  JitterRing* ring;
  t_int* dsp_vector;  // object, block size, one vector per outlet (+1 spare word)
};

static size_t dsp_vector_bytes(const t_vashrx* x) { return (x->noutlets + 3) * sizeof(t_int); }

static void vashrx_tilde_reset(t_vashrx* x, t_floatarg f) {
  try {
    vash::post_reset(x->ring->reset(f));
  } catch (...) {
  }
}

static void vashrx_tilde_recv(void* z, int) {
  auto* x = static_cast<t_vashrx*>(z);
  try {
    if (x->sock < 0) return;
    const IntakeResult r = x->ring->intake(vash::recv_from_socket, &x->sock);
    vash::post_intake(x, "vashrx~", r);
  } catch (...) {
  }
}

static void vashrx_tilde_port(t_vashrx* x, t_floatarg f) {
  try {
    // One socket per object: the old one leaves the poll loop and closes before the new one
    // is made, so a port can also be opened again.
    vash::close_polled_socket(x->sock);
    const int p = vash::truncate_to_int(f);
    const vash::UdpListen l = vash::open_udp_listener(p);
    if (l.created) post("vashrx~: listening to port number %d", p);
    if (l.reuse_failed) post("vashrx~: setsockopt REUSEADDR failed");
    if (l.fd < 0) {
      vash::vashrx_tilde_sockerror(l.failed, l.err);
      pd_error(x, "vashrx~: failed to create listening socket");
      return;
    }
    const int fd = l.fd;
    x->sock = fd;
    x->ring->expect_header();
    sys_addpollfn(fd, vashrx_tilde_recv, x);
  } catch (...) {
  }
}

static void vashrx_tilde_kick(t_vashrx* x) {
  pd_error(x, "vashrx~: kicking clients in UDP mode not possible");
}

static void vashrx_tilde_print(t_vashrx* x) {
  try {
    const JitterRing& r = *x->ring;
    post("vashrx~: last size = %d, avg size = %g, %d underflows, %d overflows", r.queue_size(),
         r.average_queue(), r.underflows(), r.overflows());
    const vash::stream_tag& h = r.filling_header();
    post("vashrx~: channels = %d, framesize = %d, packets = %d", h.channels, h.framesize,
         r.packet_count());
  } catch (...) {
  }
}

static void vashrx_tilde_bang(t_vashrx* x) {
  try {
    const JitterRing& r = *x->ring;
    const vash::stream_tag& h = r.current_header();
    t_atom a;
    SETSYMBOL(&a, gensym(vash::format_symbol(h.format)));
    outlet_anything(x->info_outlet, s_format, 1, &a);
    SETFLOAT(&a, h.channels);
    outlet_anything(x->info_outlet, s_channels, 1, &a);
    SETFLOAT(&a, h.framesize);
    outlet_anything(x->info_outlet, s_framesize, 1, &a);
    SETFLOAT(&a, r.bitrate());
    outlet_anything(x->info_outlet, s_bitrate, 1, &a);
    SETFLOAT(&a, r.overflows());
    outlet_anything(x->info_outlet, s_overflow, 1, &a);
    SETFLOAT(&a, r.underflows());
    outlet_anything(x->info_outlet, s_underflow, 1, &a);
    SETFLOAT(&a, r.queue_size());
    outlet_anything(x->info_outlet, s_queuesize, 1, &a);
    SETFLOAT(&a, static_cast<t_float>(r.average_queue()));
    outlet_anything(x->info_outlet, s_average, 1, &a);
  } catch (...) {
  }
}

static t_int* vashrx_tilde_perform(t_int* w) {
  auto* x = reinterpret_cast<t_vashrx*>(w[1]);
  const int n = static_cast<int>(w[2]);
  float* const* out = reinterpret_cast<float* const*>(w + 3);
  try {
    const PlayResult r = x->ring->play(n, out);
    if (r.kind == PlayResult::kUndecodable) {
      if (r.format == vash::FORMAT_MP3)
        post("vashrx~: mp3 format not supported");
      else if (r.format == vash::FORMAT_AAC)
        post("vashrx~: aac format not supported");
      else
        post("vashrx~: unknown format (%d)", r.format);
    }
  } catch (...) {
  }
  return w + x->noutlets + 3;
}

static void vashrx_tilde_dsp(t_vashrx* x, t_signal** sp) {
  try {
    const int n = sp[0]->s_n;
    x->dsp_vector[0] = reinterpret_cast<t_int>(x);
    x->dsp_vector[1] = n;
    x->ring->set_samplerate(sp[0]->s_sr);
    if (!x->ring->block_size_ok(n)) {
      pd_error(x, "vashrx~: signal vector size too large (needs to be even divisor of %d)",
               kFramesPerPacket);
      return;
    }
    for (int k = 0; k < x->noutlets; k++)
      x->dsp_vector[2 + k] = reinterpret_cast<t_int>(sp[1 + k]->s_vec);
    dsp_addv(vashrx_tilde_perform, x->noutlets + 2, x->dsp_vector);
  } catch (...) {
  }
}

static void vashrx_tilde_free(t_vashrx* x) {
  try {
    vash::close_polled_socket(x->sock);
    delete x->ring;
    x->ring = nullptr;
    if (x->dsp_vector) freebytes(x->dsp_vector, dsp_vector_bytes(x));
    x->dsp_vector = nullptr;
  } catch (...) {
  }
}

static int clamp_outlets(t_floatarg f) {
  if (!(f >= 1)) return 1;  // also NaN
  if (f >= vash::kMaxChannels) return vash::kMaxChannels;
  return static_cast<int>(f);
}

static void* vashrx_tilde_new(t_floatarg f) {
  auto* x = reinterpret_cast<t_vashrx*>(pd_new(vashrx_class));
  x->sock = -1;
  x->ring = nullptr;
  x->noutlets = clamp_outlets(f);
  for (int k = 0; k < x->noutlets; k++) outlet_new(&x->x_obj, &s_signal);
  x->state_outlet = outlet_new(&x->x_obj, &s_anything);
  x->info_outlet = outlet_new(&x->x_obj, &s_anything);
  x->dsp_vector = static_cast<t_int*>(getbytes(dsp_vector_bytes(x)));
  try {
    if (!x->dsp_vector) throw std::bad_alloc();
    vash::RingConfig cfg;
    cfg.slots = kSlots;
    cfg.frames_per_packet = kFramesPerPacket;
    cfg.outlets = x->noutlets;
    x->ring = new JitterRing(cfg);
  } catch (...) {
    pd_error(x, "vashrx~: out of memory");
    pd_free(&x->x_obj.ob_pd);
    return nullptr;
  }
  return x;
}

extern "C" __attribute__((visibility("default"))) void vashrx_tilde_setup(void) {
  vashrx_class = class_new(gensym("vashrx~"), vash::newmethod(vashrx_tilde_new),
                           vash::method(vashrx_tilde_free), sizeof(t_vashrx), 0, A_DEFFLOAT, 0);
  class_addmethod(vashrx_class, nullfn, gensym("signal"), A_NULL);
  class_addbang(vashrx_class, vash::method(vashrx_tilde_bang));
  class_addmethod(vashrx_class, vash::method(vashrx_tilde_dsp), gensym("dsp"), A_CANT, A_NULL);
  class_addmethod(vashrx_class, vash::method(vashrx_tilde_print), gensym("print"), A_NULL);
  class_addmethod(vashrx_class, vash::method(vashrx_tilde_kick), gensym("kick"), A_NULL);
  class_addmethod(vashrx_class, vash::method(vashrx_tilde_reset), gensym("reset"), A_DEFFLOAT,
                  A_NULL);
  class_addmethod(vashrx_class, vash::method(vashrx_tilde_port), gensym("port"), A_DEFFLOAT,
                  A_NULL);
  class_sethelpsymbol(vashrx_class, gensym("vashtx~"));
  s_format = gensym("format");
  s_channels = gensym("channels");
  s_framesize = gensym("framesize");
  s_bitrate = gensym("bitrate");
  s_overflow = gensym("overflow");
  s_underflow = gensym("underflow");
  s_queuesize = gensym("queuesize");
  s_average = gensym("average");
  gensym("ipaddr");
  gensym("_float_");
  gensym("_16bit_");
  gensym("_8bit_");
  gensym("_mp3_");
  gensym("_aac_");
  gensym("_unknown_");
  gensym("");
}
