// The receivers' shared intake on real loopback sockets: each wake gives every ready socket
// its turn, each socket gives at most its share of a tick, what is left comes at the next
// tick, and a socket taken out
// never hands anything more to its sink, even from the middle of a wake. Built twice: with
// Linux's socket set, and with the plain-POSIX layer, where each socket is woken on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "udp_intake.h"

namespace plat = vash::plat;
using vash::IntakeSink;
using vash::UdpIntake;

namespace {

// A bound loopback socket and a sender connected to it.
struct Port {
  plat::Socket rx = plat::open_socket(AF_INET, SOCK_DGRAM, 0);
  plat::Socket tx = plat::open_socket(AF_INET, SOCK_DGRAM, 0);
  Port() {
    plat::ask_receive_buffer(rx, 1 << 20);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Port() {
    plat::close_socket(rx);
    plat::close_socket(tx);
  }
  // Datagrams numbered from `first`, `size` bytes each (the number in the first four).
  void send(int count, int first = 0, size_t size = 8) {
    std::vector<unsigned char> d(size < 4 ? 4 : size, 0);
    for (int i = 0; i < count; i++) {
      const int32_t n = first + i;
      std::memcpy(d.data(), &n, 4);
      ASSERT_EQ(plat::send_packet(tx, d.data(), size), static_cast<ssize_t>(size));
    }
  }
};

// What one socket's sink was handed.
struct Record {
  std::vector<int32_t> numbers;
  std::vector<size_t> sizes;
  std::vector<int> errors;
  std::function<void()> on_datagram;  // runs after each datagram is recorded

  IntakeSink sink() { return IntakeSink{this, datagram, failed}; }
  static void datagram(void* z, const unsigned char* data, size_t kept, size_t whole) {
    auto* r = static_cast<Record*>(z);
    int32_t n = -1;
    if (kept >= 4) std::memcpy(&n, data, 4);
    r->numbers.push_back(n);
    r->sizes.push_back(whole);
    if (r->on_datagram) r->on_datagram();
  }
  static void failed(void* z, int err) { static_cast<Record*>(z)->errors.push_back(err); }
};

// Loopback hands a datagram over within the send, but its wake-up may lag a little.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// One wake of everything: the set's, or each socket's in turn where there is no set.
int wake(UdpIntake& in, const std::vector<UdpIntake::Key>& keys, double tick) {
  if (in.shared()) return in.drain(tick);
  int n = 0;
  for (UdpIntake::Key k : keys) n += in.drain(k, tick);
  return n;
}

std::vector<int32_t> count_up(int from, int to) {
  std::vector<int32_t> v;
  for (int i = from; i < to; i++) v.push_back(i);
  return v;
}

}  // namespace

TEST(UdpIntake, EveryReadySocketHasItsTurnAndAFloodAtMostItsShareOfATick) {
  UdpIntake in;
#if defined(__linux__)
  ASSERT_TRUE(in.shared()) << "Linux has a socket set";
  ASSERT_GE(in.descriptor(), 0);
#else
  ASSERT_FALSE(in.shared());
#endif
  constexpr int kQuiet = 3;
  constexpr int kFlood = 3 * UdpIntake::kBatch + 5;
  Port flood, quiet[kQuiet];
  Record fr, qr[kQuiet];
  std::vector<UdpIntake::Key> keys{in.add(flood.rx, fr.sink())};
  for (int i = 0; i < kQuiet; i++) keys.push_back(in.add(quiet[i].rx, qr[i].sink()));
  for (UdpIntake::Key k : keys) ASSERT_NE(k, 0u);
  EXPECT_EQ(in.size(), kQuiet + 1);
  flood.send(kFlood);
  for (int i = 0; i < kQuiet; i++) quiet[i].send(2, 100 * i);
  settle();

  EXPECT_EQ(wake(in, keys, 1), UdpIntake::kBatch + 2 * kQuiet);
  EXPECT_EQ(fr.numbers, count_up(0, UdpIntake::kBatch)) << "a batch, in order";
  for (int i = 0; i < kQuiet; i++) EXPECT_EQ(qr[i].numbers, count_up(100 * i, 100 * i + 2)) << i;
  // Within the same tick the flood has had its share: a quiet socket that gets more
  // meanwhile is served, the flood waits (paused in the set) however often the tick wakes.
  quiet[0].send(1, 7);
  settle();
  EXPECT_EQ(wake(in, keys, 1) + wake(in, keys, 1), 1);
  EXPECT_EQ(qr[0].numbers, (std::vector<int32_t>{0, 1, 7}));
  EXPECT_EQ(fr.numbers.size(), static_cast<size_t>(UdpIntake::kBatch));
  EXPECT_EQ(in.paused(), in.shared() ? 1 : 0);
  // Each tick after, resumed, it gives its share again, until it is all taken.
  for (int tick = 2; tick < 12 && static_cast<int>(fr.numbers.size()) < kFlood; tick++) {
    in.resume();
    EXPECT_EQ(in.paused(), 0);
    wake(in, keys, tick);
    EXPECT_LE(fr.numbers.size(), static_cast<size_t>(tick * UdpIntake::kBatch));
  }
  EXPECT_EQ(fr.numbers, count_up(0, kFlood));
  if (in.shared()) {
    EXPECT_EQ(in.drain(20), 0) << "nothing ready, nothing read";
    EXPECT_TRUE(fr.errors.empty() && qr[1].errors.empty()) << "and nothing said";
  } else {
    // A socket woken with nothing there says so, as one read would.
    const size_t said = qr[1].errors.size();
    EXPECT_EQ(in.drain(keys[2], 20), 0);
    ASSERT_EQ(qr[1].errors.size(), said + 1);
    for (int err : qr[1].errors) EXPECT_TRUE(plat::would_block(err)) << err;
  }
}

TEST(UdpIntake, ADatagramKeepsItsWholeLengthWhateverFits) {
  UdpIntake in;
  Port p;
  Record r;
  const UdpIntake::Key k = in.add(p.rx, r.sink());
  const size_t sizes[] = {0, 24, UdpIntake::kRoom, UdpIntake::kRoom + 1, 60000};
  for (size_t s : sizes) p.send(1, 5, s);
  settle();
  wake(in, {k}, 1);
  EXPECT_EQ(r.sizes, std::vector<size_t>(std::begin(sizes), std::end(sizes)));
  EXPECT_EQ(r.numbers, (std::vector<int32_t>{-1, 5, 5, 5, 5}));
}

// Receivers are freed while others go on: a key taken out reaches nothing, whether its
// datagrams wait in the kernel, were reported ready in this very wake, or were read in the
// same batch as the one that took it out; its entry, taken anew, serves only the new socket.
TEST(UdpIntake, ASocketTakenOutNeverReachesItsSinkAgain) {
  UdpIntake in;
  Port a, b, c, d;
  Record ra, rb, rc, rd;
  const UdpIntake::Key ka = in.add(a.rx, ra.sink());
  UdpIntake::Key kb = in.add(b.rx, rb.sink());
  const UdpIntake::Key kc = in.add(c.rx, rc.sink());
  UdpIntake::Key kd = 0;

  // Taken out with datagrams waiting: they are never handed over, the others still are.
  a.send(3);
  c.send(2);
  settle();
  in.remove(ka);
  in.remove(ka);  // twice is harmless
  EXPECT_EQ(in.size(), 2);
  wake(in, {ka, kb, kc}, 1);
  EXPECT_TRUE(ra.numbers.empty());
  EXPECT_EQ(rc.numbers, count_up(0, 2));

  // A sink that takes its own socket out after its first datagram gets no second one of the
  // batch, and one that takes another out (b) while that one's report waits in the same
  // wake: b gets nothing, and the socket d that takes over b's entry gets only its own.
  UdpIntake::Key kc_live = kc;
  rc.on_datagram = [&] {
    EXPECT_TRUE(in.draining());
    in.remove(kc_live);
    in.remove(kb);
    kd = in.add(d.rx, rd.sink());
  };
  rc.numbers.clear();
  b.send(4);
  c.send(4, 10);
  d.send(1, 50);
  settle();
  // Whichever of b and c the wake takes first, b gives at most what came before c's turn.
  wake(in, {kb, kc}, 2);
  EXPECT_EQ(rc.numbers, (std::vector<int32_t>{10}));
  const size_t b_before = rb.numbers.size();
  EXPECT_TRUE(b_before == 0 || b_before == 4) << b_before;
  ASSERT_NE(kd, 0u);
  EXPECT_NE(kd, kb) << "a new key for the entry taken anew";
  for (int w = 0; w < 3; w++) wake(in, {kb, kc, kd}, 3 + w);
  EXPECT_EQ(rb.numbers.size(), b_before) << "nothing more for b";
  EXPECT_EQ(rc.numbers.size(), 1u) << "nothing more for c";
  EXPECT_EQ(rd.numbers, (std::vector<int32_t>{50}));
  EXPECT_FALSE(in.draining());
  in.remove(kd);
  EXPECT_EQ(in.size(), 0);
}
