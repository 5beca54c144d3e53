// Pd class vashtx~: sends its signal inlets as a UDP audio stream.
#include <m_pd.h>
#include <signal.h>

#include <memory>
#include <new>

#include "pd_glue.h"
#include "sender_core.h"

using vash::SenderCore;

static t_class* vashtx_class;
static t_symbol *s_ipaddr, *s_format, *s_channels, *s_framesize, *s_bitrate;

struct t_vashtx {
  t_object x_obj;
  t_outlet* state_outlet;
  t_outlet* info_outlet;
  // Shared with the connection worker, which may outlive the object.
  std::shared_ptr<SenderCore>* core;
  int wakeup_fd;
  int ninlets;
  t_int* dsp_vector;  // object, block size, one vector per inlet
};

namespace {

// Routes the core's output to this object's console lines and outlet 0.
struct PdSenderHost final : vash::SenderHost {
  explicit PdSenderHost(t_vashtx* x) : x(x) {}
  void post(const char* line) override { ::post("%s", line); }
  void error(const char* line) override { pd_error(x, "%s", line); }
  void state(float v) override { outlet_float(x->state_outlet, v); }
  t_vashtx* x;
};

SenderCore& core(t_vashtx* x) { return **x->core; }

}  // namespace

static void vashtx_tilde_wakeup(void* z, int) {
  auto* x = static_cast<t_vashtx*>(z);
  try {
    PdSenderHost h(x);
    core(x).drain(h);
  } catch (...) {
  }
}

static void vashtx_tilde_connect(t_vashtx* x, t_symbol* host, t_floatarg port) {
  try {
    PdSenderHost h(x);
    core(x).connect(host->s_name, port, h);
  } catch (...) {
  }
}

static void vashtx_tilde_disconnect(t_vashtx* x) {
  try {
    PdSenderHost h(x);
    core(x).disconnect(h);
  } catch (...) {
  }
}

static void vashtx_tilde_float(t_vashtx* x, t_floatarg f) {
  try {
    PdSenderHost h(x);
    core(x).onoff(f, h);
  } catch (...) {
  }
}

static void vashtx_tilde_host(t_vashtx* x, t_symbol* host) {
  try {
    core(x).set_host(host->s_name);
  } catch (...) {
  }
}

static void vashtx_tilde_channels(t_vashtx* x, t_floatarg n) {
  try {
    PdSenderHost h(x);
    core(x).channels(n, h);
  } catch (...) {
  }
}

static void vashtx_tilde_format(t_vashtx* x, t_symbol* name, t_floatarg) {
  try {
    PdSenderHost h(x);
    core(x).format(name->s_name, h);
  } catch (...) {
  }
}

static void vashtx_tilde_bang(t_vashtx* x) {
  try {
    SenderCore::Info info = core(x).info();
    t_atom a;
    SETSYMBOL(&a, gensym(info.format));
    outlet_anything(x->info_outlet, s_format, 1, &a);
    SETFLOAT(&a, info.channels);
    outlet_anything(x->info_outlet, s_channels, 1, &a);
    SETFLOAT(&a, info.framesize);
    outlet_anything(x->info_outlet, s_framesize, 1, &a);
    SETFLOAT(&a, info.bitrate);
    outlet_anything(x->info_outlet, s_bitrate, 1, &a);
    SETSYMBOL(&a, gensym(info.host.c_str()));
    outlet_anything(x->info_outlet, s_ipaddr, 1, &a);
  } catch (...) {
  }
}

static t_int* vashtx_tilde_perform(t_int* w) {
  auto* x = reinterpret_cast<t_vashtx*>(w[1]);
  const int n = static_cast<int>(w[2]);
  const float* in[vash::kMaxChannels];
  for (int c = 0; c < x->ninlets; c++) in[c] = reinterpret_cast<const float*>(w[3 + c]);
  try {
    PdSenderHost h(x);
    core(x).perform(n, in, h);
  } catch (...) {
  }
  return w + x->ninlets + 3;
}

static void vashtx_tilde_dsp(t_vashtx* x, t_signal** sp) {
  try {
    SenderCore& c = core(x);
    const int n = sp[0]->s_n;
    x->dsp_vector[0] = reinterpret_cast<t_int>(x);
    x->dsp_vector[1] = n;
    for (int i = 0; i < x->ninlets; i++) x->dsp_vector[2 + i] = reinterpret_cast<t_int>(sp[i]->s_vec);
    c.set_samplerate(sp[0]->s_sr);
    if (!c.block_size_ok(n)) {
      pd_error(x, "vashtx~: signal vector size too large (needs to be even divisor of %d)",
               SenderCore::kFramesPerPacket);
      return;
    }
    dsp_addv(vashtx_tilde_perform, x->ninlets + 2, x->dsp_vector);
  } catch (...) {
  }
}

static void vashtx_tilde_free(t_vashtx* x) {
  try {
    if (x->core) {
      PdSenderHost h(x);
      core(x).disconnect(h);
      if (x->wakeup_fd >= 0) sys_rmpollfn(x->wakeup_fd);
      // A worker still resolving keeps its own reference and releases the core when done.
      delete x->core;
      x->core = nullptr;
    }
    if (x->dsp_vector) freebytes(x->dsp_vector, (x->ninlets + 2) * sizeof(t_int));
  } catch (...) {
  }
}

static void* vashtx_tilde_new(t_floatarg f) {
  auto* x = reinterpret_cast<t_vashtx*>(pd_new(vashtx_class));
  x->core = nullptr;
  x->wakeup_fd = -1;
  x->ninlets = SenderCore::clamp_inlets(f);
  for (int i = 1; i < x->ninlets; i++) inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_signal, &s_signal);
  x->state_outlet = outlet_new(&x->x_obj, &s_float);
  x->info_outlet = outlet_new(&x->x_obj, &s_list);
  x->dsp_vector = static_cast<t_int*>(getbytes((x->ninlets + 2) * sizeof(t_int)));
  try {
    if (!x->dsp_vector) throw std::bad_alloc();
    x->core = new std::shared_ptr<SenderCore>(std::make_shared<SenderCore>(x->ninlets));
  } catch (...) {
    pd_error(x, "vashtx~: out of memory");
    pd_free(&x->x_obj.ob_pd);
    return nullptr;
  }
  x->wakeup_fd = core(x).wakeup_fd();
  if (x->wakeup_fd >= 0) sys_addpollfn(x->wakeup_fd, vashtx_tilde_wakeup, x);
  signal(SIGPIPE, SIG_IGN);
  return x;
}

extern "C" __attribute__((visibility("default"))) void vashtx_tilde_setup(void) {
  vashtx_class = class_new(gensym("vashtx~"), vash::newmethod(vashtx_tilde_new),
                           vash::method(vashtx_tilde_free), sizeof(t_vashtx), 0, A_DEFFLOAT, 0);
  class_addmethod(vashtx_class, nullfn, gensym("signal"), A_NULL);
  class_addmethod(vashtx_class, vash::method(vashtx_tilde_dsp), gensym("dsp"), A_CANT, A_NULL);
  class_doaddfloat(vashtx_class, vash::method(vashtx_tilde_float));
  class_addbang(vashtx_class, vash::method(vashtx_tilde_bang));
  class_addmethod(vashtx_class, vash::method(vashtx_tilde_connect), gensym("connect"), A_DEFSYM,
                  A_DEFFLOAT, A_NULL);
  class_addmethod(vashtx_class, vash::method(vashtx_tilde_disconnect), gensym("disconnect"),
                  A_NULL);
  class_addmethod(vashtx_class, vash::method(vashtx_tilde_channels), gensym("channels"), A_FLOAT,
                  A_NULL);
  class_addmethod(vashtx_class, vash::method(vashtx_tilde_format), gensym("format"), A_SYMBOL,
                  A_DEFFLOAT, A_NULL);
  class_addmethod(vashtx_class, vash::method(vashtx_tilde_host), gensym("host"), A_DEFSYM, A_NULL);
  class_sethelpsymbol(vashtx_class, gensym("vashtx~"));
  s_ipaddr = gensym("ipaddr");
  s_format = gensym("format");
  s_channels = gensym("channels");
  s_framesize = gensym("framesize");
  s_bitrate = gensym("bitrate");
}
