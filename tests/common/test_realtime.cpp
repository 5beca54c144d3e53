// The DSP-side paths allocate nothing: the sender's packet assembly with its sends, and the
// receiving ring's intake and play-out, good input and bad alike.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "jitter_ring.h"
#include "pd_harness.h"
#include "sender_core.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

// Counts the allocations made between construction and destruction.
struct AllocationCounter {
  AllocationCounter() {
    allocations = 0;
    counting = true;
  }
  ~AllocationCounter() { counting = false; }
  long count() const { return allocations.load(); }
};
}  // namespace

// Every allocation of the program goes through here (the array forms forward to these).
__attribute__((noinline)) void* operator new(std::size_t n) {
  if (counting) allocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace vash;
using namespace std::chrono_literals;

namespace {

struct NullHost : SenderHost {
  void say(Cause, const char*) override {}
  void state(float) override {}
};

}  // namespace

TEST(RealTime, SenderPerformAllocatesNothingWhileSending) {
  vt::UdpPeer peer;
  auto core = std::make_shared<SenderCore>(8);
  NullHost h;
  core->connect("127.0.0.1", static_cast<float>(peer.port()), h);
  for (int i = 0; i < 200 && !core->connected(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(core->connected());
  core->drain(h);
  std::vector<std::vector<float>> in(8, std::vector<float>(64, 0.25f));
  std::vector<const float*> ptr;
  for (auto& v : in) ptr.push_back(v.data());
  for (const char* fmt : {"float", "16bit", "8bit"}) {
    core->format(fmt, h);
    core->perform(64, ptr.data(), h);  // the format change waits for a boundary
    core->perform(64, ptr.data(), h);
    AllocationCounter c;
    for (int i = 0; i < 1000; i++) core->perform(64, ptr.data(), h);
    EXPECT_EQ(c.count(), 0) << fmt;
  }
  ASSERT_TRUE(core->connected()) << "the link broke: the sends were not exercised";
}

// A send that fails inside the tick: the tick stops sending on the link and leaves its
// report (and the closing of the socket) to its host, without allocating.
TEST(RealTime, SenderPerformAllocatesNothingWhenASendFails) {
  struct DeferringHost : NullHost {
    bool deferred = false;
    bool defer_failure() override { return deferred = true; }
  };
  auto core = std::make_shared<SenderCore>(2);
  DeferringHost h;
  core->connect("127.0.0.1", static_cast<float>(vt::free_udp_port()), h);  // nothing listens
  for (int i = 0; i < 200 && core->worker_running(); i++) {
    std::this_thread::sleep_for(10ms);
    core->drain(h);
  }
  ASSERT_TRUE(core->connected());
  std::vector<float> v(64, 0.25f);
  const float* ptr[2] = {v.data(), v.data()};
  long allocated = 0;
  for (int i = 0; i < 400 && !h.deferred; i++) {
    {
      AllocationCounter c;
      core->perform(64, ptr, h);
      allocated += c.count();
    }
    if (i % 2) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(h.deferred) << "no send failed";
  EXPECT_EQ(allocated, 0);
  EXPECT_TRUE(core->report_failure(h));
}

TEST(RealTime, RingIntakeAndPlayAllocateNothingEvenOnHostileInput) {
  RingConfig cfg;
  cfg.outlets = 8;
  JitterRing ring(cfg);
  std::vector<std::vector<float>> out(8, std::vector<float>(64));
  std::vector<float*> optr;
  for (auto& v : out) optr.push_back(v.data());
  // Datagrams prepared up front: good packets mixed with hostile headers and junk.
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> datagrams;
  for (int k = 0; k < 400; k++) {
    stream_tag t{};
    t.byte_order = 1;
    t.format = (k % 3 == 0) ? FORMAT_FLOAT : (k % 3 == 1) ? FORMAT_16BIT : FORMAT_8BIT;
    t.channels = 8;
    t.counter = k;
    t.framesize = 128 * 8 * bytes_per_sample(t.format);
    if (k % 5 == 4) t.framesize = -static_cast<int>(rng() % 100000);
    if (k % 7 == 6) t.channels = static_cast<int8_t>(-1 - static_cast<int>(rng() % 100));
    std::vector<uint8_t> h(24);
    std::memcpy(h.data(), &t, 24);
    datagrams.push_back(h);
    std::vector<uint8_t> body(static_cast<size_t>(std::max(0, t.framesize)) + rng() % 64);
    for (auto& b : body) b = static_cast<uint8_t>(rng());
    datagrams.push_back(body);
  }
  size_t next = 0;
  auto recv = [&](void* buf, size_t len) -> ssize_t {
    const auto& d = datagrams[next++ % datagrams.size()];
    size_t n = std::min(len, d.size());
    if (n) std::memcpy(buf, d.data(), n);  // an empty datagram has no data pointer
    return static_cast<ssize_t>(n);
  };
  AllocationCounter c;
  for (int i = 0; i < 4000; i++) {
    ring.intake(recv);
    if (i % 2) ring.play(64, optr.data());
  }
  EXPECT_EQ(c.count(), 0);
  EXPECT_GT(ring.packet_count() + ring.underflows(), 0);
}
