// The platform layer where it carries logic of its own: the wake-up channels (and the stop
// token and hand-over built on them), a datagram's whole length, the system's error texts,
// entropy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "handover.h"
#include "platform.h"
#include "stop_token.h"

namespace plat = vash::plat;

namespace {

bool readable_now(plat::Socket s) {
  plat::PollFd p{s, POLLIN, 0};
  return plat::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Binds `s` to a free port on loopback and returns its address.
sockaddr_in bind_loopback(plat::Socket s) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  return a;
}

// A UDP socket on loopback and a second one connected to it.
struct UdpPair {
  plat::Socket rx = plat::open_socket(AF_INET, SOCK_DGRAM, 0);
  plat::Socket tx = plat::open_socket(AF_INET, SOCK_DGRAM, 0);
  UdpPair() {
    sockaddr_in a = bind_loopback(rx);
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
  // More wake-ups than a pipe holds: a full channel has one pending already.
  for (int i = 0; i < 70000; i++) plat::wake(w);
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

TEST(Platform, AStopEndsAWaitOnAnotherThreadAndAHandoverWakesItsPoll) {
  UdpPair u;  // its receiving socket never becomes readable
  ASSERT_GE(u.rx, 0);
  vash::StopToken tok;
  vash::Handover h;
  ASSERT_TRUE(h.ok());
  bool waited = true;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread worker([&] {
    waited = tok.wait_fd(u.rx, POLLIN);
    h.wake();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tok.stop();
  plat::PollFd p{h.fd(), POLLIN, 0};
  EXPECT_EQ(plat::poll(&p, 1, 5000), 1) << "the worker's wake-up reaches the poll";
  worker.join();
  EXPECT_FALSE(waited) << "a stopped wait says so";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  h.clear();
  EXPECT_FALSE(readable_now(h.fd()));
  EXPECT_EQ(tok.wait_fd_for(u.rx, POLLIN, std::chrono::milliseconds(1000)),
            vash::StopToken::Wait::kStopped)
      << "a stop holds for every later wait";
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
    if (len > 0) {  // an empty vector's data() may be null, which memcmp may not be given
      EXPECT_EQ(std::memcmp(buf, out.data(), std::min(len, sizeof buf)), 0) << len << " bytes";
    }
  }
  EXPECT_EQ(plat::recv_datagram(u.rx, buf, sizeof buf), -1) << "each read took one datagram";
}

TEST(Platform, ErrorTextsAreTheSystemsOwn) {
  for (int err : {ECONNREFUSED, EAGAIN, EINVAL, EADDRINUSE, EMSGSIZE, 0}) {
    char buf[96];
    EXPECT_EQ(std::string(plat::error_text(err, buf, sizeof buf)), std::string(strerror(err)))
        << err;
    char small[4];  // a text longer than the buffer is given whole, or cut but ended
    const char* t = plat::error_text(err, small, sizeof small);
    EXPECT_TRUE(std::string(strerror(err)).rfind(t, 0) == 0) << err << ": " << t;
  }
  char buf[96];
  EXPECT_STRNE(plat::error_text(123456, buf, sizeof buf), "") << "an unknown error has a text";
  // A real socket error: a connection refused on loopback. Its text is one line, as the
  // console shows it.
  plat::Socket s = plat::open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  const sockaddr_in a = bind_loopback(s);
  plat::close_socket(s);  // nobody listens there now
  s = plat::open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  const int err = plat::last_error();
  plat::close_socket(s);
  const std::string text = plat::error_text(err, buf, sizeof buf);
  EXPECT_FALSE(text.empty()) << err;
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << err << ": " << text;
  EXPECT_NE(text.back(), '.') << err << ": " << text;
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
