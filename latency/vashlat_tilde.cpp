// Pd class vashlat~: a latency tester made of a sending half and a receiving half
// (pdlayer/), both of two channels and 256-frame packets.
//
// What the tester does beyond a plain sender and receiver:
//   - echo mode plays into the echo buffers and sends those back, stamping each packet with
//     the counter of the packet it is playing; its signal outlets play silence
//     (vashlat_tilde_echo_perform);
//   - the latency is recomputed from the newest counter received after every datagram the
//     intake accepts (after_intake) and output once per played block, computed again against
//     the packet count that goes out with it: noted in the DSP tick, emitted by a clock after
//     it;
//   - every tenth overflow posts a quota line; formats it cannot decode are kept in the ring,
//     played as silence when measuring and as a repeat of the previous block when echoing.
#include <m_pd.h>

#include <cstddef>
#include <new>

#include "half_methods.h"
#include "udp_listen.h"
#include "vashlat.h"

using vash::IntakeResult;
using vash::PlayResult;
using namespace vashlat;

static t_class* vashlat_class;

static const vash::Console& console(t_vashlat* x) { return x->tx.console(); }

static bool played(const PlayResult& r) {
  return r.kind == PlayResult::kPlayed || r.kind == PlayResult::kUndecodable;
}

// ---- DSP ----

// One block of the sending half (the echo's packets carry echo_stamp, its tester policy).
static void send_block(t_vashlat* x, int n, const float* const* in) {
  if (n != x->tx.blocksize()) post("vashlat: Buffer resize");
  x->tx.perform(n, in);
}

// One block of the receiving half onto out[0..kOutlets-1].
static PlayResult play_block(t_vashlat* x, int n, float* const* out) {
  if (n != x->rx.ring().blocksize()) post("vashlat~: frame resize required");
  return x->rx.play(n, out);
}

void send_routine(t_int* w, int first) {
  auto* x = reinterpret_cast<t_vashlat*>(w[1]);
  vash::guard(console(x), "perform", [&] {
    const float* in[kInlets];
    for (int c = 0; c < kInlets; c++) in[c] = reinterpret_cast<const float*>(w[first + c]);
    send_block(x, static_cast<int>(w[2]), in);
  });
}

void receive_routine(t_int* w, int first) {
  auto* x = reinterpret_cast<t_vashlat*>(w[1]);
  vash::guard(console(x), "perform", [&] {
    const PlayResult r =
        play_block(x, static_cast<int>(w[2]), reinterpret_cast<float* const*>(w + first));
    if (played(r)) vashlat_latency_output(x);
  });
}

static t_int* vashlat_tilde_perform(t_int* w) {
  send_routine(w, 3);
  receive_routine(w, 3 + kInlets);
  return w + kInlets + kOutlets + 3;
}

static t_int* vashlat_tilde_echo_perform(t_int* w) {
  auto* x = reinterpret_cast<t_vashlat*>(w[1]);
  const int n = static_cast<int>(w[2]);
  vash::guard(console(x), "perform", [&] {
    float* echo[kInlets] = {x->echo_buffers[0], x->echo_buffers[1]};
    const PlayResult r = play_block(x, n, echo);
    // In start-up and underrun nothing is sent: the echo follows the stream it receives.
    if (played(r)) {
      vashlat_latency_output(x);
      const float* in[kInlets] = {echo[0], echo[1]};
      // The number of the packet whose sound goes back, so that the reading holds the echo's
      // own wait in its ring.
      x->echo_stamp = r.counter;
      send_block(x, n, in);
    }
  });
  // The echo's own outlets carry nothing: Pd reuses signal buffers, so they must be written.
  for (int k = 0; k < kOutlets; k++) {
    float* out = reinterpret_cast<float*>(w[3 + kInlets + k]);
    for (int i = 0; i < n; i++) out[i] = 0.0f;
  }
  return w + kInlets + kOutlets + 3;
}

static void vashlat_tilde_dsp(t_vashlat* x, t_signal** sp) {
  vash::guard(console(x), "dsp", [&] {
    const int n = sp[0]->s_n;
    const float sr = sp[0]->s_sr;
    x->samplerate = vash::truncated_samplerate(sr);
    x->rx.ring().set_samplerate(sr);
    if (!x->tx.dsp(sr, n)) return;
    t_int v[2 + kInlets + kOutlets];  // dsp_addv copies the words
    v[0] = reinterpret_cast<t_int>(x);
    v[1] = n;
    for (int k = 0; k < kInlets + kOutlets; k++) v[2 + k] = reinterpret_cast<t_int>(sp[k]->s_vec);
    if (x->mode == kMeasuring)
      dsp_addv(vashlat_tilde_perform, 2 + kInlets + kOutlets, v);
    else if (x->mode == kEcho)
      dsp_addv(vashlat_tilde_echo_perform, 2 + kInlets + kOutlets, v);
    else
      console(x).error("creation argument can be either 1 or 2");
  });
}

// ---- receiving half: what the tester adds to the intake ----

static void after_intake(void* owner, const IntakeResult& r) {
  auto* x = static_cast<t_vashlat*>(owner);
  const vash::JitterRing& ring = x->rx.ring();
  if (r.kind == IntakeResult::kPacket && r.overflow && ring.overflows() % 10 == 0)
    post("New buffer overflow: quota %d\n", ring.overflows());
  // The newest number received: the header just stored (its payload still to come), or the
  // packet just completed. (The header at the write index after a complete packet is the one
  // that slot held a ring's length earlier, and would read eight packets too much.)
  if (!r.read_ok()) return;
  const int32_t received =
      r.kind == IntakeResult::kPacket ? ring.newest_counter() : ring.filling_header().counter;
  vashlat_latency_calc(x, received, x->tx.packet_count());
}

// ---- reports ----

static void vashlat_tilde_print(t_vashlat* x) {
  vash::guard(console(x), "print", [&] {
    x->rx.print();
    console(x).post("LATENCY = %g", static_cast<double>(x->latency));
  });
}

static void vashlat_tilde_bang(t_vashlat* x) {
  vash::guard(console(x), "bang", [&] {
    x->tx.bang_stream();
    x->rx.bang_counters(x->recv_info_outlet);
    x->tx.bang_host();
  });
}

// ---- life ----

static void* vashlat_tilde_new(t_floatarg f) {
  auto* x = reinterpret_cast<t_vashlat*>(pd_new(vashlat_class));
  x->mode = vash::truncate_to_int(f);
  const vash::TesterPolicy policy = tester_policy(x);
  try {
    new (&x->tx) vash::SendingHalf(x, sending_options(&policy));
    try {
      new (&x->rx) vash::ReceivingHalf(x, receiving_options(&policy, after_intake));
    } catch (...) {
      x->tx.~SendingHalf();
      throw;
    }
    x->built = true;
  } catch (...) {
    pd_error(x, "vashlat~: out of memory");
    pd_free(&x->head.x_obj.ob_pd);
    return nullptr;
  }
  t_object* obj = &x->head.x_obj;
  inlet_new(obj, &obj->ob_pd, &s_signal, &s_signal);
  for (int k = 0; k < kOutlets; k++) outlet_new(obj, &s_signal);
  t_outlet* state = outlet_new(obj, &s_float);
  t_outlet* info = outlet_new(obj, &s_list);
  x->recv_state_outlet = outlet_new(obj, &s_anything);
  x->recv_info_outlet = outlet_new(obj, &s_anything);
  x->latency_outlet = outlet_new(obj, &s_anything);
  x->tx.attach(state, info);
  x->rx.attach(x->recv_info_outlet);
  vash::plat::ignore_broken_pipes();
  return x;
}

static void vashlat_tilde_free(t_vashlat* x) {
  if (!x->built) return;
  vash::guard(console(x), "free", [&] {
    x->tx.detach();
    x->rx.detach();
  });
  x->rx.~ReceivingHalf();
  x->tx.~SendingHalf();
}

void vashlat_tilde_setup(void) {
  vash::plat::start_sockets();  // once per plug-in, where the system needs it
  vashlat_class = class_new(gensym("vashlat~"), vash::newmethod(vashlat_tilde_new),
                            vash::method(vashlat_tilde_free), sizeof(t_vashlat), 0, A_DEFFLOAT,
                            0);
  class_addmethod(vashlat_class, vash::method(vashlat_tilde_dsp), gensym("dsp"), A_CANT, A_NULL);
  class_domainsignalin(vashlat_class, static_cast<int>(offsetof(t_vashlat_head, main_inlet_scalar)));
  class_addbang(vashlat_class, vash::method(vashlat_tilde_bang));
  class_addmethod(vashlat_class, vash::method(vashlat_tilde_print), gensym("print"), A_NULL);
  // connect, disconnect, channels, format, host, and a float on the left inlet (it replaces
  // the scalar-storing float method: a float connects or disconnects)
  vash::SendingMethods<t_vashlat, &t_vashlat::tx>::add(vashlat_class);
  vash::ReceivingMethods<t_vashlat, &t_vashlat::rx>::add(vashlat_class);  // kick, reset, port
  class_sethelpsymbol(vashlat_class, gensym("vashlat~"));
}
