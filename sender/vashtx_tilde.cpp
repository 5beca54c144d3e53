// Pd class vashtx~: sends its signal inlets as a UDP audio stream.
// The object is one sending half (pdlayer/sending_half.h), whose message methods
// (pdlayer/half_methods.h) it registers, and its DSP wiring.
#include <m_pd.h>

#include <new>

#include "half_methods.h"
#include "pd_glue.h"
#include "sending_half.h"

static t_class* vashtx_class;

struct t_vashtx {
  t_object x_obj;
  bool built;  // the half below is constructed (pd_new zero-fills the record)
  vash::SendingHalf tx;
};

static const vash::Console& console(t_vashtx* x) { return x->tx.console(); }

static void vashtx_tilde_bang(t_vashtx* x) {
  vash::guard(console(x), "bang", [&] {
    x->tx.bang_stream();
    x->tx.bang_host();
  });
}

static t_int* vashtx_tilde_perform(t_int* w) {
  auto* x = reinterpret_cast<t_vashtx*>(w[1]);
  const int n = static_cast<int>(w[2]);
  const float* in[vash::kMaxChannels];
  for (int c = 0; c < x->tx.inlets(); c++) in[c] = reinterpret_cast<const float*>(w[3 + c]);
  // The core takes its lock here, and taking a mutex can in principle throw.
  vash::guard(console(x), "perform", [&] { x->tx.perform(n, in); });
  return w + x->tx.inlets() + 3;
}

static void vashtx_tilde_dsp(t_vashtx* x, t_signal** sp) {
  vash::guard(console(x), "dsp", [&] {
    const int n = sp[0]->s_n;
    if (!x->tx.dsp(sp[0]->s_sr, n)) return;
    t_int v[2 + vash::kMaxChannels];  // dsp_addv copies the words
    v[0] = reinterpret_cast<t_int>(x);
    v[1] = n;
    for (int i = 0; i < x->tx.inlets(); i++) v[2 + i] = reinterpret_cast<t_int>(sp[i]->s_vec);
    dsp_addv(vashtx_tilde_perform, x->tx.inlets() + 2, v);
  });
}

static void* vashtx_tilde_new(t_floatarg f) {
  auto* x = reinterpret_cast<t_vashtx*>(pd_new(vashtx_class));
  const int ninlets = vash::SenderCore::clamp_inlets(f);
  try {
    new (&x->tx) vash::SendingHalf(x, {"vashtx~", ninlets, vash::SenderCore::kFramesPerPacket, 8000});
    x->built = true;
  } catch (...) {
    pd_error(x, "vashtx~: out of memory");
    pd_free(&x->x_obj.ob_pd);
    return nullptr;
  }
  for (int i = 1; i < ninlets; i++) inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_signal, &s_signal);
  t_outlet* state = outlet_new(&x->x_obj, &s_float);
  t_outlet* info = outlet_new(&x->x_obj, &s_list);
  x->tx.attach(state, info);
  vash::plat::ignore_broken_pipes();
  return x;
}

static void vashtx_tilde_free(t_vashtx* x) {
  if (!x->built) return;
  vash::guard(console(x), "free", [&] { x->tx.detach(); });
  x->tx.~SendingHalf();
}

VASH_EXPORT void vashtx_tilde_setup(void) {
  vash::plat::start_sockets();  // once per plug-in, where the system needs it
  vashtx_class = class_new(gensym("vashtx~"), vash::newmethod(vashtx_tilde_new),
                           vash::method(vashtx_tilde_free), sizeof(t_vashtx), 0, A_DEFFLOAT, 0);
  class_addmethod(vashtx_class, nullfn, gensym("signal"), A_NULL);
  class_addmethod(vashtx_class, vash::method(vashtx_tilde_dsp), gensym("dsp"), A_CANT, A_NULL);
  class_addbang(vashtx_class, vash::method(vashtx_tilde_bang));
  // connect, disconnect, float, channels, format, host
  vash::SendingMethods<t_vashtx, &t_vashtx::tx>::add(vashtx_class);
  class_sethelpsymbol(vashtx_class, gensym("vashtx~"));
}
