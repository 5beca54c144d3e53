// Pd class vashrx~: receives a UDP audio stream into a jitter ring and plays it on its
// signal outlets. The object is one receiving half (pdlayer/receiving_half.h), whose port
// and kick (pdlayer/half_methods.h) it registers, its DSP wiring and, with `resample 1`, a
// clock follower between the ring and the outlets that plays the
// stream at the rate the sender's clock sends it. [vashrx~ -m N] plays on one multichannel
// outlet of N channels instead (Pd 0.54 and later; pdlayer/multichannel.h): an object of a
// second class, with the same methods, that Pd builds only through vashrx~.
#include <m_pd.h>

#include <memory>
#include <new>

#include "clock_follower.h"
#include "half_methods.h"
#include "monotonic.h"
#include "multichannel.h"
#include "pd_glue.h"
#include "receiving_half.h"

using vash::seconds_now;

static t_class* vashrx_class;
static t_class* vashrx_multi_class;  // null where Pd has no multichannel cords

struct t_vashrx {
  t_object x_obj;
  bool built;  // the members below are constructed (pd_new zero-fills the record)
  bool multi;  // one outlet of noutlets channels
  int noutlets;  // the stream's outlets, or the channels of the one outlet
  vash::ReceivingHalf rx;
  std::unique_ptr<vash::ClockFollower> follower;  // while resampling
  t_outlet* info;
};

// Slots a resampling ring holds beyond its room as asked.
static constexpr int kResampleRoom = 8;

static const vash::Console& console(t_vashrx* x) { return x->rx.console(); }

// Each packet that comes in is a tick of the sender's clock for the follower.
static void vashrx_tilde_arrived(void* owner, const vash::IntakeResult& r) {
  auto* x = static_cast<t_vashrx*>(owner);
  if (x->follower && r.kind == vash::IntakeResult::kPacket) x->follower->arrival(seconds_now());
  // With reset auto the threshold moves: the follower keeps the queue at the latest one.
  if (x->follower && x->rx.automatic()) x->follower->set_threshold(x->rx.ring().threshold());
}

// reset [f]: the threshold from f; reset auto: the threshold follows the link.
static void vashrx_tilde_reset(t_vashrx* x, t_symbol*, int argc, t_atom* argv) {
  vash::guard(console(x), "reset", [&] {
    if (argc > 0 && argv[0].a_type == A_SYMBOL) {
      if (argv[0].a_w.w_symbol != gensym("auto")) {
        pd_error(x, "vashrx~: reset takes a number or auto, not '%s'", argv[0].a_w.w_symbol->s_name);
        return;
      }
      x->rx.reset_auto();
    } else {
      x->rx.reset(argc > 0 ? atom_getfloat(argv) : 0);
    }
    if (x->follower) {
      x->follower->set_threshold(x->rx.ring().threshold());
      x->follower->set_capacity(x->rx.ring().max_threshold());
      x->follower->stop();
    }
  });
}

// resample 1: follow the sender's clock; resample 0: play the ring as it comes.
static void vashrx_tilde_resample(t_vashrx* x, t_floatarg f) {
  vash::guard(console(x), "resample", [&] {
    if (f == 0) {
      x->follower.reset();
      return;
    }
    if (x->follower) return;
    // The follower holds the ring's level above both sides' bursts, where the ring as asked
    // leaves little room over it for a period that comes late and then at once: the ring
    // gets eight more slots (a 1024-frame period of packets), the latency stays as it was.
    x->rx.ring().widen(x->rx.ring().config().held() + kResampleRoom);
    vash::FollowerConfig cfg;
    cfg.channels = x->noutlets;
    cfg.frames_per_packet = x->rx.ring().config().frames_per_packet;
    cfg.samplerate = x->rx.ring().samplerate() > 0 ? x->rx.ring().samplerate() : sys_getsr();
    auto follower = std::make_unique<vash::ClockFollower>(cfg);
    follower->set_threshold(x->rx.ring().threshold());
    follower->set_capacity(x->rx.ring().max_threshold());  // the slots held less the one filling
    x->follower = std::move(follower);
  });
}

static void vashrx_tilde_follow(t_vashrx* x, t_floatarg f) {
  vash::guard(console(x), "follow", [&] { x->rx.follow(f); });
}

static void vashrx_tilde_conceal(t_vashrx* x, t_floatarg f) {
  vash::guard(console(x), "conceal", [&] { x->rx.conceal(f); });
}

static void vashrx_tilde_print(t_vashrx* x) {
  vash::guard(console(x), "print", [&] { x->rx.print(); });
}

static void vashrx_tilde_bang(t_vashrx* x) {
  vash::guard(console(x), "bang", [&] {
    x->rx.bang();
    if (x->follower) vash::emit(x->info, gensym("ratio"), static_cast<t_float>(x->follower->ratio()));
    if (x->rx.automatic()) vash::emit(x->info, gensym("threshold"), x->rx.ring().threshold());
  });
}

// The follower takes the ring's stream a packet at a time; false: nothing waited there.
static bool vashrx_tilde_pull(void* z, float* const* planar, int frames) {
  vash::ReceivingHalf& rx = static_cast<t_vashrx*>(z)->rx;
  const vash::PlayResult r = rx.play(frames, planar);
  return r.kind != vash::PlayResult::kStartup && r.kind != vash::PlayResult::kUnderflow &&
         r.kind != vash::PlayResult::kBadBlock;
}

// No guard: neither the play-out nor the follower can throw.
static t_int* vashrx_tilde_perform(t_int* w) {
  auto* x = reinterpret_cast<t_vashrx*>(w[1]);
  const int n = static_cast<int>(w[2]);
  float* const* out = reinterpret_cast<float* const*>(w + 3);
  if (x->follower)
    x->follower->play(n, out, seconds_now(), x->rx.ring().queued_frames(), vashrx_tilde_pull, x);
  else
    x->rx.play(n, out);
  return w + x->noutlets + 3;
}

// One outlet per channel, or one of them all: the perform routine's words are the same, one
// output vector per channel.
static void vashrx_tilde_dsp(t_vashrx* x, t_signal** sp) {
  vash::guard(console(x), "dsp", [&] {
    const int n = sp[0]->s_n;
    // A multichannel class makes its outlet's signal itself, and zeroes it when it plays
    // nothing.
    if (x->multi) vash::multichannel::set_outlet(&sp[1], x->noutlets);
    if (!x->rx.dsp(sp[0]->s_sr, n)) {
      if (x->multi) dsp_add_zero(sp[1]->s_vec, n * x->noutlets);
      return;
    }
    if (x->follower) x->follower->set_samplerate(sp[0]->s_sr);  // DSP may run at a new rate
    t_int v[2 + vash::kMaxChannels];  // dsp_addv copies the words
    v[0] = reinterpret_cast<t_int>(x);
    v[1] = n;
    for (int k = 0; k < x->noutlets; k++)
      v[2 + k] = reinterpret_cast<t_int>(x->multi ? sp[1]->s_vec + static_cast<size_t>(k) * n
                                                  : sp[1 + k]->s_vec);
    dsp_addv(vashrx_tilde_perform, x->noutlets + 2, v);
  });
}

static int clamp_outlets(t_floatarg f) {
  if (!(f >= 1)) return 1;  // also NaN
  if (f >= vash::kMaxChannels) return vash::kMaxChannels;
  return static_cast<int>(f);
}

// The ring's slots: 4 unless asked, 2 to 64.
static int clamp_slots(t_floatarg f) {
  if (!(f >= 2)) return f == 0 ? 4 : 2;  // absent (0), below 2, or NaN
  if (f >= vash::JitterRing::kMaxSlots) return vash::JitterRing::kMaxSlots;
  return static_cast<int>(f);
}

// [vashrx~ N S]: N signal outlets, a ring of S packet slots. The start-up threshold is S - 1
// until a reset says otherwise (3 with the default ring). [vashrx~ -m N S]: one outlet of N
// channels (N outlets where Pd has no multichannel cords).
static void* vashrx_tilde_new(t_symbol*, int argc, t_atom* argv) {
  const vash::CreationArgs a = vash::parse_creation(argc, argv);
  if (a.bad) {
    pd_error(nullptr, "vashrx~: takes [-m], a number of channels and of slots, not '%s'", a.bad);
    return nullptr;
  }
  const t_floatarg f = a.number[0], slots = a.number[1];
  const bool multi = a.multi && vashrx_multi_class;
  auto* x = reinterpret_cast<t_vashrx*>(pd_new(multi ? vashrx_multi_class : vashrx_class));
  x->noutlets = clamp_outlets(f);
  x->multi = multi;
  vash::ReceivingOptions o{"vashrx~", {}, &vash::kReceiverWording, vashrx_tilde_arrived};
  o.ring.slots = clamp_slots(slots);
  const vash::Console said(x, "vashrx~");
  if (a.given > 0) vash::say_clamped(said, f, "channel", x->noutlets);
  if (a.given > 1) vash::say_clamped(said, slots, "slot", o.ring.slots);
  if (a.multi && !multi) vash::say_no_multichannel(said, x->noutlets, "outlets");
  o.ring.default_threshold = o.ring.slots - 1;
  o.ring.frames_per_packet = 128;
  o.ring.outlets = x->noutlets;
  try {
    new (&x->rx) vash::ReceivingHalf(x, o);
    new (&x->follower) std::unique_ptr<vash::ClockFollower>();
    x->built = true;
  } catch (...) {
    pd_error(x, "vashrx~: out of memory");
    pd_free(&x->x_obj.ob_pd);
    return nullptr;
  }
  for (int k = 0; k < (multi ? 1 : x->noutlets); k++) outlet_new(&x->x_obj, &s_signal);
  outlet_new(&x->x_obj, &s_anything);  // connection state: stays silent over UDP
  x->info = outlet_new(&x->x_obj, &s_anything);
  x->rx.attach(x->info);
  return x;
}

static void vashrx_tilde_free(t_vashrx* x) {
  if (!x->built) return;
  vash::guard(console(x), "free", [&] { x->rx.detach(); });
  using Follower = std::unique_ptr<vash::ClockFollower>;
  x->follower.~Follower();
  x->rx.~ReceivingHalf();
}

static void add_methods(t_class* c) {
  class_addmethod(c, nullfn, gensym("signal"), A_NULL);
  class_addbang(c, vash::method(vashrx_tilde_bang));
  class_addmethod(c, vash::method(vashrx_tilde_dsp), gensym("dsp"), A_CANT, A_NULL);
  class_addmethod(c, vash::method(vashrx_tilde_print), gensym("print"), A_NULL);
  vash::ReceivingMethods<t_vashrx, &t_vashrx::rx>::add(c, false);  // kick, port
  class_addmethod(c, vash::method(vashrx_tilde_reset), gensym("reset"), A_GIMME, A_NULL);
  class_addmethod(c, vash::method(vashrx_tilde_follow), gensym("follow"), A_FLOAT, A_NULL);
  class_addmethod(c, vash::method(vashrx_tilde_resample), gensym("resample"), A_FLOAT, A_NULL);
  class_addmethod(c, vash::method(vashrx_tilde_conceal), gensym("conceal"), A_FLOAT, A_NULL);
  class_sethelpsymbol(c, gensym("vashrx~"));
}

VASH_EXPORT void vashrx_tilde_setup(void) {
  vash::plat::start_sockets();  // once per plug-in, where the system needs it
  vashrx_class = class_new(gensym("vashrx~"), vash::newmethod(vashrx_tilde_new),
                           vash::method(vashrx_tilde_free), sizeof(t_vashrx), 0, A_GIMME, 0);
  add_methods(vashrx_class);
  vashrx_multi_class =
      vash::multichannel::beside(vashrx_class, vash::method(vashrx_tilde_free), sizeof(t_vashrx));
  if (vashrx_multi_class) add_methods(vashrx_multi_class);
}
