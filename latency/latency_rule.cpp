// The latency rule and its three outputs, noted in the DSP tick and emitted after it.
//
// The measurement counts packets, not time: the difference between the packet count and a
// returned counter is a number of packets, each 256 frames long whatever the DSP block size,
// so the latency is that difference x 256 / sample rate, in seconds of round trip. Each output
// carries the counter and the count it was computed from.
#include <cstdint>

#include "vashlat.h"

namespace {
constexpr float kNoDsp = -0.2f;
constexpr float kNotOlder = -0.1f;

void emit_latency(void* z, const t_float* v) {
  auto* x = static_cast<t_vashlat*>(z);
  outlet_float(x->latency_outlet, v[0]);
  outlet_float(x->recv_state_outlet, v[1]);
  outlet_float(x->recv_info_outlet, v[2]);
}
}  // namespace

void vashlat_latency_calc(t_vashlat* x, int received, int sent) {
  vash::guard(x->tx.console(), "latency", [&] {
    x->latency_counter = received;
    if (x->samplerate == 0) {
      x->latency = kNoDsp;
    } else if (sent <= received) {
      x->latency = kNotOlder;
    } else {
      // A 32-bit product, wrapping like the counters do (a hostile counter cannot make it
      // undefined).
      const uint32_t packets = static_cast<uint32_t>(sent) - static_cast<uint32_t>(received);
      const int32_t frames =
          static_cast<int32_t>(packets * static_cast<uint32_t>(vashlat::kFramesPerPacket));
      x->latency = static_cast<float>(frames / static_cast<double>(x->samplerate));
    }
  });
}

void vashlat_latency_output(t_vashlat* x) {
  vash::guard(x->tx.console(), "latency output", [&] {
    // The count may have moved on since the intake computed the latency (this very tick's
    // packet, say): computed again against the count that goes out with it.
    const int32_t received = x->latency_counter;
    const int sent = x->tx.packet_count();
    vashlat_latency_calc(x, received, sent);
    x->tx.outbox().note(emit_latency, x, x->latency, static_cast<t_float>(received),
                        static_cast<t_float>(sent));
  });
}
