// vashlat_latency_calc and vashlat_latency_output on a tester record, without Pd.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "vashlat.h"

namespace {

std::vector<std::pair<t_outlet*, float>> g_emitted;

// A tester record built the way the plug-in builds it (zero-filled, then the two halves
// placed into it), without Pd: the halves' constructors make no Pd call.
struct Tester {
  alignas(t_vashlat) unsigned char storage[sizeof(t_vashlat)] = {};
  t_vashlat& x = *reinterpret_cast<t_vashlat*>(storage);
  std::vector<float> zeros = std::vector<float>(vashlat::kFramesPerPacket, 0.0f);

  Tester() {
    x.mode = vashlat::kMeasuring;
    const vash::TesterPolicy policy = vashlat::tester_policy(&x);
    new (&x.tx) vash::SendingHalf(&x, vashlat::sending_options(&policy));
    new (&x.rx) vash::ReceivingHalf(&x, vashlat::receiving_options(&policy, nullptr));
  }
  ~Tester() {
    x.rx.~ReceivingHalf();
    x.tx.~SendingHalf();
  }
  // Runs the sending half for `blocks` blocks of n frames (no socket: only the count moves).
  void run_sender(int n, int blocks) {
    const float* in[2] = {zeros.data(), zeros.data()};
    for (int i = 0; i < blocks; i++) x.tx.perform(n, in);
  }
  // Stores a header with this counter at the ring's write index.
  void receive_header(int32_t counter) {
    vash::stream_tag t{};
    t.byte_order = 1;
    t.format = vash::FORMAT_FLOAT;
    t.channels = 2;
    t.counter = counter;
    t.framesize = 2048;
    auto recv = [&](void* buf, size_t len) -> ssize_t {
      std::memcpy(buf, &t, sizeof t < len ? sizeof t : len);
      return sizeof t;
    };
    ASSERT_EQ(x.rx.ring().intake(recv).kind, vash::IntakeResult::kHeader);
  }
};

}  // namespace

// The few Pd functions the rule and the halves' inline parts reach.
extern "C" void outlet_float(t_outlet* o, t_floatarg f) { g_emitted.push_back({o, f}); }
extern "C" void post(const char*, ...) {}
extern "C" void pd_error(const void*, const char*, ...) {}
// The outputs are noted for a clock, which a record built without Pd does not have: the
// test emits them itself with the outbox's flush.
extern "C" void clock_delay(t_clock*, double) {}
extern "C" void clock_unset(t_clock*) {}

TEST(LatencyRule, ComputationTable) {
  struct Case {
    int samplerate, blocksize, sent, received;
    float want;
  } cases[] = {
      {44100, 64, 30, 20, 0.058049887f},   // 10 packets x 256 frames / 44100
      {44100, 256, 30, 20, 0.058049887f},  // a packet is 256 frames whatever the block size
      {44100, 32, 30, 20, 0.058049887f},
      {0, 64, 30, 20, -0.2f},              // no DSP start yet
      {0, 64, 20, 30, -0.2f},
      {44100, 64, 20, 20, -0.1f},  // the counter is not older than the count
      {44100, 64, 20, 21, -0.1f},
      {44100, 64, 12, 0, 3072.0f / 44100},  // a counter still 0 (nothing received back yet)
      {48000, 64, 5, -1000, 257280.0f / 48000},
      {48000, 128, 15, 0, 0.08f},  // 15 packets at 48 kHz: 80 ms of round trip
  };
  for (const Case& c : cases) {
    Tester t;
    t.x.samplerate = c.samplerate;
    t.run_sender(c.blocksize, 1);
    ASSERT_EQ(t.x.tx.blocksize(), c.blocksize);
    vashlat_latency_calc(&t.x, c.received, c.sent);
    EXPECT_FLOAT_EQ(t.x.latency, c.want) << "sr " << c.samplerate << " block " << c.blocksize
                                         << " sent " << c.sent << " received " << c.received;
  }
}

TEST(LatencyRule, OutputSendsLatencyCounterAndCountInThatOrder) {
  Tester t;
  char tokens[3];  // three distinct outlets, never dereferenced
  t_outlet* lat = reinterpret_cast<t_outlet*>(&tokens[0]);
  t_outlet* ctr = reinterpret_cast<t_outlet*>(&tokens[1]);
  t_outlet* cnt = reinterpret_cast<t_outlet*>(&tokens[2]);
  t.x.latency_outlet = lat;
  t.x.recv_state_outlet = ctr;
  t.x.recv_info_outlet = cnt;
  t.x.samplerate = 44100;
  t.run_sender(64, 4 * 9);  // 9 packets
  t.receive_header(5);
  vashlat_latency_calc(&t.x, t.x.rx.ring().filling_header().counter, t.x.tx.packet_count());
  g_emitted.clear();
  vashlat_latency_output(&t.x);
  EXPECT_TRUE(g_emitted.empty()) << "emitted inside the DSP tick";
  t.x.tx.outbox().flush();  // what the clock does after the tick
  std::vector<std::pair<t_outlet*, float>> want = {
      {lat, 4 * 256 / 44100.0f}, {ctr, 5.0f}, {cnt, 9.0f}};
  ASSERT_EQ(g_emitted.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(g_emitted[i].first, want[i].first) << "output " << i;
    EXPECT_FLOAT_EQ(g_emitted[i].second, want[i].second) << "output " << i;
  }
  // The intake computed from a newer counter than the header at the write index (6, a packet
  // completed), and the count moves on before the next played block (that tick's packet):
  // the output shows the counter it was computed from and agrees with itself,
  // (count - counter) x 256 / rate.
  vashlat_latency_calc(&t.x, 6, t.x.tx.packet_count());
  t.run_sender(64, 4);
  g_emitted.clear();
  vashlat_latency_output(&t.x);
  t.x.tx.outbox().flush();
  want = {{lat, 4 * 256 / 44100.0f}, {ctr, 6.0f}, {cnt, 10.0f}};
  ASSERT_EQ(g_emitted.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(g_emitted[i].first, want[i].first) << "output " << i;
    EXPECT_FLOAT_EQ(g_emitted[i].second, want[i].second) << "output " << i;
  }
}
