// Pd class vashtx~: sends its signal inlets as a UDP audio stream.
// The object is one sending half (pdlayer/sending_half.h), whose message methods
// (pdlayer/half_methods.h) it registers, and its DSP wiring. [vashtx~ -m N] takes one
// multichannel cord instead (Pd 0.54 and later; pdlayer/multichannel.h), whose channel count
// sets the stream's; it is an object of a second class, with the same methods, that Pd
// builds only through vashtx~.
#include <m_pd.h>

#include <new>

#include "half_methods.h"
#include "multichannel.h"
#include "pd_glue.h"
#include "sending_half.h"

static t_class* vashtx_class;
static t_class* vashtx_multi_class;  // null where Pd has no multichannel cords

struct t_vashtx {
  t_object x_obj;
  bool built;  // the half below is constructed (pd_new zero-fills the record)
  bool multi;  // one multichannel inlet; the half has room for every channel a stream has
  int cord;    // the channels the cord had at the last DSP start (or N before the first)
  vash::SendingHalf tx;
};

// What the channels of a narrower cord read: the packet assembly always reads as many
// inputs as the stream has channels, and a block is never longer than a packet.
static const float kSilence[vash::SenderCore::kFramesPerPacket] = {};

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

// One inlet per channel, or one cord of them all: the perform routine's words are the same,
// one input vector per channel of the room.
static void vashtx_tilde_dsp(t_vashtx* x, t_signal** sp) {
  vash::guard(console(x), "dsp", [&] {
    const int n = sp[0]->s_n;
    if (!x->tx.dsp(sp[0]->s_sr, n)) return;
    t_int v[2 + vash::kMaxChannels];  // dsp_addv copies the words
    v[0] = reinterpret_cast<t_int>(x);
    v[1] = n;
    if (x->multi) {
      const int cord = vash::multichannel::channels(sp[0]);
      if (cord > vash::kMaxChannels) {
        console(x).error("a cord of %d channels is more than a stream carries (%d); nothing is sent",
                         cord, vash::kMaxChannels);
        return;
      }
      // The cord sets the stream's channels when it changes, so a `channels` message (at
      // most the cord's) holds until the patch is wired anew.
      x->tx.limit_channels(cord);
      if (cord != x->cord) x->tx.channels(cord);
      x->cord = cord;
      for (int c = 0; c < x->tx.inlets(); c++)
        v[2 + c] = reinterpret_cast<t_int>(c < cord ? sp[0]->s_vec + static_cast<size_t>(c) * n : kSilence);
    } else {
      for (int i = 0; i < x->tx.inlets(); i++) v[2 + i] = reinterpret_cast<t_int>(sp[i]->s_vec);
    }
    dsp_addv(vashtx_tilde_perform, x->tx.inlets() + 2, v);
  });
}

// [vashtx~ N] has N signal inlets; [vashtx~ -m N] one multichannel inlet, whose stream starts
// with N channels until DSP sees the cord (a cord per channel where Pd has none).
static void* vashtx_tilde_new(t_symbol*, int argc, t_atom* argv) {
  const vash::CreationArgs a = vash::parse_creation(argc, argv);
  if (a.bad) {
    pd_error(nullptr, "vashtx~: takes [-m] and a number of channels, not '%s'", a.bad);
    return nullptr;
  }
  const int channels = vash::SenderCore::clamp_inlets(a.number[0]);
  const bool multi = a.multi && vashtx_multi_class;
  auto* x = reinterpret_cast<t_vashtx*>(pd_new(multi ? vashtx_multi_class : vashtx_class));
  const vash::Console said(x, "vashtx~");
  if (a.given > 0) vash::say_clamped(said, a.number[0], "channel", channels);
  if (a.multi && !multi) vash::say_no_multichannel(said, channels, "inlets");
  vash::SendingOptions o{"vashtx~", channels, vash::SenderCore::kFramesPerPacket, 8000};
  if (multi) {
    o.inlets = vash::kMaxChannels;
    o.channels = channels;
  }
  try {
    new (&x->tx) vash::SendingHalf(x, o);
    x->built = true;
  } catch (...) {
    pd_error(x, "vashtx~: out of memory");
    pd_free(&x->x_obj.ob_pd);
    return nullptr;
  }
  x->multi = multi;
  x->cord = channels;
  if (multi) x->tx.limit_channels(channels);
  if (!multi)
    for (int i = 1; i < channels; i++) inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_signal, &s_signal);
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

static void add_methods(t_class* c) {
  class_addmethod(c, nullfn, gensym("signal"), A_NULL);
  class_addmethod(c, vash::method(vashtx_tilde_dsp), gensym("dsp"), A_CANT, A_NULL);
  class_addbang(c, vash::method(vashtx_tilde_bang));
  // connect, disconnect, float, channels, format, host
  vash::SendingMethods<t_vashtx, &t_vashtx::tx>::add(c);
  vash::SendingMethods<t_vashtx, &t_vashtx::tx>::add_link(c);  // mtu, keep
  class_sethelpsymbol(c, gensym("vashtx~"));
}

VASH_EXPORT void vashtx_tilde_setup(void) {
  vash::plat::start_sockets();  // once per plug-in, where the system needs it
  vashtx_class = class_new(gensym("vashtx~"), vash::newmethod(vashtx_tilde_new),
                           vash::method(vashtx_tilde_free), sizeof(t_vashtx), 0, A_GIMME, 0);
  add_methods(vashtx_class);
  vashtx_multi_class =
      vash::multichannel::beside(vashtx_class, vash::method(vashtx_tilde_free), sizeof(t_vashtx));
  if (vashtx_multi_class) add_methods(vashtx_multi_class);
}
