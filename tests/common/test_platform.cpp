// The platform layer where it carries logic of its own: the wake-up channels, a datagram's
// whole length, the system's error texts, entropy.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform.h"

namespace plat = vash::plat;

namespace {

bool readable_now(plat::Socket s) {
  plat::PollFd p{s, POLLIN, 0};
  return plat::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// A UDP socket on loopback and a second one connected to it.
struct UdpPair {
  plat::Socket rx = plat::open_socket(AF_INET, SOCK_DGRAM, 0);
  plat::Socket tx = plat::open_socket(AF_INET, SOCK_DGRAM, 0);
  UdpPair() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~UdpPair() {
    plat::close_socket(rx);
    plat::close_socket(tx);
  }
};

}  // namespace

TEST(Platform, WakeupIsReadableUntilDrainedAndNeverBlocksItsWriter) {
  plat::Wakeup w;
  ASSERT_TRUE(plat::open_wakeup(w));
  EXPECT_FALSE(readable_now(w.rd));
  // Far more wake-ups than the channel holds: a full channel has one pending already.
  for (int i = 0; i < 200000; i++) plat::wake(w);
  EXPECT_TRUE(readable_now(w.rd));
  plat::drain(w);
  EXPECT_FALSE(readable_now(w.rd)) << "drain reads every pending byte";
  plat::wake(w);
  EXPECT_TRUE(readable_now(w.rd)) << "a wake after a drain is seen";
  plat::close_wakeup(w);
  EXPECT_EQ(w.rd, plat::kNoSocket);
  EXPECT_EQ(w.wr, plat::kNoSocket);
}

TEST(Platform, LatchStaysReadableOnceSet) {
  plat::Wakeup w;
  ASSERT_TRUE(plat::open_latch(w));
  EXPECT_FALSE(readable_now(w.rd));
  plat::wake(w);
  plat::wake(w);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(readable_now(w.rd)) << "look " << i;
  plat::close_wakeup(w);
}

TEST(Platform, DatagramLengthIsTheWholeDatagramWhateverFits) {
  UdpPair u;
  ASSERT_GE(u.rx, 0);
  ASSERT_GE(u.tx, 0);
  char buf[24];
  errno = 0;
  EXPECT_EQ(plat::recv_datagram(u.rx, buf, sizeof buf), -1) << "nothing there: no wait";
  EXPECT_TRUE(plat::would_block(plat::last_error()));
  for (size_t len : {size_t(24), size_t(0), size_t(7), size_t(1000), size_t(60000)}) {
    std::vector<unsigned char> out(len);
    for (size_t i = 0; i < len; i++) out[i] = static_cast<unsigned char>(i * 7 + len);
    ASSERT_EQ(plat::send_packet(u.tx, out.data(), len), static_cast<ssize_t>(len));
    ssize_t got = -1;
    for (int tries = 0; tries < 200 && got < 0; tries++) {
      plat::PollFd p{u.rx, POLLIN, 0};
      plat::poll(&p, 1, 10);
      got = plat::recv_datagram(u.rx, buf, sizeof buf);
    }
    EXPECT_EQ(got, static_cast<ssize_t>(len)) << len << " bytes";
    EXPECT_EQ(std::memcmp(buf, out.data(), std::min(len, sizeof buf)), 0) << len << " bytes";
  }
  EXPECT_EQ(plat::recv_datagram(u.rx, buf, sizeof buf), -1) << "each read took one datagram";
}

TEST(Platform, ErrorTextsAreTheSystemsOwn) {
  for (int err : {ECONNREFUSED, EAGAIN, EINVAL, EADDRINUSE, EMSGSIZE, 0, 123456}) {
    char buf[96];
    EXPECT_EQ(std::string(plat::error_text(err, buf, sizeof buf)), std::string(strerror(err)))
        << err;
    char small[4];  // a text longer than the buffer is given whole, or cut but ended
    const char* t = plat::error_text(err, small, sizeof small);
    EXPECT_TRUE(std::string(strerror(err)).rfind(t, 0) == 0) << err << ": " << t;
  }
}

TEST(Platform, EntropyFillsAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; i++) {
    unsigned char b[32] = {0};
    ASSERT_EQ(plat::system_entropy(b, sizeof b), sizeof b);
    seen.insert(std::string(reinterpret_cast<char*>(b), sizeof b));
  }
  EXPECT_EQ(seen.size(), 4u);
}
