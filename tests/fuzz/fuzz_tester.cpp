// The latency tester's intake and latency: its ring (8 slots of 256 frames, 2 outlets, every
// complete packet kept whatever its format; undecodable blocks silenced when measuring, kept
// when echoing) fed any script, with the latency recomputed from the newest counter after
// every datagram accepted and emitted as the tester emits it, against a sending half whose
// packet count moves with its own blocks.
//
// Checked beyond the ring's invariants (ring_driver.h): the latency is -0.2 before any DSP
// start, -0.1 for a counter not older than the count, finite always, and positive for any
// real difference of packets; every output is three floats, the latency first.
//
// Script: the mode, then steps; a step is either a RingDriver step or one of the tester's
// own (sending blocks, a new sample rate, an output).
#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include "ring_driver.h"
#include "vashlat.h"

namespace {

std::vector<std::pair<t_outlet*, float>> g_emitted;

// A tester record as the plug-in builds it (zero-filled, both halves placed into it), with
// the ring configured as the plug-in configures it.
struct Tester {
  alignas(t_vashlat) unsigned char storage[sizeof(t_vashlat)] = {};
  t_vashlat& x = *reinterpret_cast<t_vashlat*>(storage);
  char outlets[3];

  explicit Tester(bool echo) {
    x.mode = echo ? vashlat::kEcho : vashlat::kMeasuring;
    const vash::TesterPolicy policy = vashlat::tester_policy(&x);
    new (&x.tx) vash::SendingHalf(&x, vashlat::sending_options(&policy));
    new (&x.rx) vash::ReceivingHalf(&x, vashlat::receiving_options(&policy, nullptr));
    x.latency_outlet = reinterpret_cast<t_outlet*>(&outlets[0]);
    x.recv_state_outlet = reinterpret_cast<t_outlet*>(&outlets[1]);
    x.recv_info_outlet = reinterpret_cast<t_outlet*>(&outlets[2]);
  }
  ~Tester() {
    x.rx.~ReceivingHalf();
    x.tx.~SendingHalf();
  }
};

void check_latency(const t_vashlat& x, int32_t received, int32_t sent) {
  const float l = x.latency;
  VFUZZ_CHECK(std::isfinite(l), "latency %g is not finite", l);
  if (x.samplerate == 0) {
    VFUZZ_CHECK(l == -0.2f, "latency %g before any DSP start", l);
  } else if (sent <= received) {
    VFUZZ_CHECK(l == -0.1f, "latency %g for counter %d not older than count %d", l, received, sent);
  } else if (static_cast<uint32_t>(sent) - static_cast<uint32_t>(received) < (1u << 23)) {
    VFUZZ_CHECK(l > 0, "latency %g for %d packets of difference", l, sent - received);
  }
}

}  // namespace

// The few Pd functions the rule and the halves' inline parts reach.
extern "C" void outlet_float(t_outlet* o, t_floatarg f) { g_emitted.push_back({o, f}); }
extern "C" void post(const char*, ...) {}
extern "C" void pd_error(const void*, const char*, ...) {}
// The outputs are noted for a clock, which a record built without Pd does not have: the
// test emits them itself with the outbox's flush.
extern "C" void clock_delay(t_clock*, double) {}
extern "C" void clock_unset(t_clock*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vfuzz::Input in(data, size);
  Tester t(in.flag());
  t_vashlat& x = t.x;
  vash::JitterRing& ring = x.rx.ring();
  vfuzz::RingDriver driver(ring);
  // What the tester does after each datagram: the newest number received is the header just
  // stored, or the packet just completed.
  driver.after_intake = [&](const vash::IntakeResult& r) {
    if (!r.read_ok()) return;
    const int32_t received =
        r.kind == vash::IntakeResult::kPacket ? ring.newest_counter() : ring.filling_header().counter;
    const int32_t sent = x.tx.packet_count();
    vashlat_latency_calc(&x, received, sent);
    check_latency(x, received, sent);
  };
  std::vector<float> zeros(vashlat::kFramesPerPacket, 0.0f);
  const float* in_vecs[vashlat::kInlets] = {zeros.data(), zeros.data()};
  for (int steps = 0; steps < 4096 && !in.done(); steps++) {
    switch (in.u8() % 8) {
      case 0: {  // the sending half runs some blocks, which moves the packet count
        const int n = vashlat::kFramesPerPacket >> in.below(9);
        for (int k = 1 + in.u8(); k > 0; k--) x.tx.perform(n, in_vecs);
        break;
      }
      case 1: {
        static const int rates[] = {0, 44100, 48000, 1, 96000, 2147483647};
        x.samplerate = in.pick(rates);
        break;
      }
      case 2: {  // a direct computation with any numbers
        const int32_t received = in.i32(), sent = in.i32();
        vashlat_latency_calc(&x, received, sent);
        check_latency(x, received, sent);
        break;
      }
      case 3: {
        g_emitted.clear();
        vashlat_latency_output(&x);
        VFUZZ_CHECK(g_emitted.empty(), "an output was emitted inside the DSP tick");
        x.tx.outbox().flush();
        VFUZZ_CHECK(g_emitted.size() == 3 && g_emitted[0].first == x.latency_outlet &&
                        g_emitted[0].second == x.latency,
                    "an output is not the latency and two numbers");
        break;
      }
      default:
        driver.step(in);
        break;
    }
  }
  driver.finish();
  return 0;
}
