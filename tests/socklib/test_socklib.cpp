// The socket utility library on loopback sockets and socket pairs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "socklib.h"

using namespace std::chrono_literals;

namespace {

// Closes the descriptor at the end of the scope.
struct Fd {
  // Any negative value means that nothing is owned, and reset() then closes nothing.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // Two copies would close the same number twice, and the second close could hit a descriptor
  // opened in the meantime.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Closes the descriptor held so far and takes over `f`. Without an argument the holder ends up
  // empty; the tests use that to end one side of a connection early, so that its peer sees the end
  // of the stream.
  void reset(int f = -1) {
    if (fd >= 0) close(fd);
    fd = f;
  }
  // Lets an Fd be passed straight to the socket calls. Ownership stays here, so the callee's
  // number must not be closed by hand.
  operator int() const { return fd; }
};

// The number the next new descriptor gets.
int lowest_free_fd() {
  // open() takes the lowest unused number, and closing it at once leaves it free again. Tests ask
  // before and after a call: if the call left number 7 open, the first answer is 7 and the second
  // a higher one.
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

// With both limits set, a read or write that would block for good fails after `seconds` instead,
// so a broken function fails its test rather than hanging the run.
void set_timeout(int fd, int seconds) {
  struct timeval tv = {seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The pair comes back through references because ASSERT_EQ may be used only in functions that
// return void.
void unix_pair(Fd& a, Fd& b) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  a.reset(sv[0]);
  b.reset(sv[1]);
  set_timeout(a, 5);
  set_timeout(b, 5);
}

// Takes the port in host order and converts it here. Port 0 lets bind() choose a free one.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// Reads back what bind() or connect() settled on. The port in the result is still in network
// order, so callers apply ntohs(). If the call fails the zeroed structure is returned, with port
// 0.
sockaddr_in local_name(int fd) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return sa;
}

// A socket of the type bound to 127.0.0.1 on a port of the system's choice.
int bound_loopback(int type, uint16_t* port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in sa = loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  *port = ntohs(local_name(fd).sin_port);
  return fd;
}

// The backlog lets the kernel complete a connection before accept() is called. That is why a
// single thread can connect first and accept afterwards, as tcp_pair() does.
int tcp_listener(uint16_t* port) {
  int fd = bound_loopback(SOCK_STREAM, port);
  if (fd >= 0) listen(fd, 4);
  return fd;
}

// A port that was free a moment ago.
uint16_t free_port(int type) {
  uint16_t port = 0;
  // `s` holds the port just until the return, so the function under test can bind it next. If no
  // socket could be bound, the result is 0.
  Fd s(bound_loopback(type, &port));
  return port;
}

// The port is in host order. A refused socket is closed before -1 is returned, so the polling
// loops below can call this hundreds of times without using up descriptors.
int tcp_connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connected loopback TCP pair.
void tcp_pair(Fd& client, Fd& served) {
  uint16_t port = 0;
  // The listener closes when this function returns; the accepted connection does not depend on it
  // and stays up.
  Fd listener(tcp_listener(&port));
  ASSERT_GE(listener.fd, 0);
  client.reset(tcp_connect(port));
  ASSERT_GE(client.fd, 0);
  served.reset(accept(listener, nullptr, nullptr));
  ASSERT_GE(served.fd, 0);
  set_timeout(client, 5);
  set_timeout(served, 5);
}

// Collects what is written to standard error until take().
class StderrCapture {
 public:
  StderrCapture() {
    // Text buffered earlier must go to the real standard error, not into the pipe.
    fflush(stderr);
    // If there is no pipe, saved_ stays -1, standard error is left alone and take() returns an
    // empty string.
    if (pipe2(pipe_, O_CLOEXEC) != 0) return;
    saved_ = dup(2);
    dup2(pipe_[1], 2);
    // Descriptor 2 is now this process's one write end of the pipe. With a second one left open,
    // the read loop in take() would wait for an end that does not come.
    close(pipe_[1]);
  }
  ~StderrCapture() { take(); }
  // Puts standard error back and returns the collected text. Later calls, the destructor's among
  // them, find saved_ at -1 and just return the same text. Nothing is read before this point, so
  // the text written meanwhile has to fit into the pipe's buffer.
  std::string take() {
    if (saved_ < 0) return out_;
    fflush(stderr);
    // Replacing descriptor 2 also closes the pipe's write end, which lets the loop below read up
    // to the end and stop.
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    char buf[512];
    ssize_t n;
    while ((n = read(pipe_[0], buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
    close(pipe_[0]);
    return out_;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string out_;
};

// SIGUSR1 interrupts blocking calls of the thread it is sent to (no SA_RESTART).
void do_nothing(int) {}
// Holds the handler in place for the object's lifetime. A real function is needed: an ignored
// signal interrupts no call, and the default action of SIGUSR1 ends the process. For the same
// reason a thread that sends the signal must be joined before this object goes away.
class Interrupts {
 public:
  Interrupts() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = do_nothing;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old_);
  }
  ~Interrupts() { sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_;
};

// The line perror() prints for this error, built with strerror() so that the expected text follows
// the C library in use.
std::string perror_line(const char* label, int err) {
  return std::string(label) + ": " + strerror(err) + "\n";
}

}  // namespace

// ---- atoport ----

struct PortCase {
  const char* service;
  const char* proto;
  int port;  // host order, or -1
};

// GoogleTest finds this by the argument's type and uses it to describe the parameter in its
// messages; otherwise it would print raw bytes.
void PrintTo(const PortCase& c, std::ostream* os) { *os << '"' << c.service << "\"/" << c.proto; }

class Atoport : public ::testing::TestWithParam<PortCase> {};

TEST_P(Atoport, NumbersInNetworkOrder) {
  const PortCase& c = GetParam();
  // The swapped 16-bit value is widened without a sign, so no port can be mistaken for -1. On a
  // little-endian machine 8000 is 0x1F40, and the expected result is 0x401F, which is 16415.
  int expected = c.port < 0 ? -1 : static_cast<int>(htons(static_cast<uint16_t>(c.port)));
  EXPECT_EQ(atoport(c.service, c.proto), expected) << '"' << c.service << '"';
}

// Numbers follow the C prefixes: "010" is octal 8, while "08" has a digit outside octal and fails.
// The limits are tested from both sides, with 1 and 65535 accepted, 0 and 65536 refused. A
// trailing blank or letter spoils the whole text.
INSTANTIATE_TEST_SUITE_P(
    Texts, Atoport,
    ::testing::Values(PortCase{"8000", "tcp", 8000}, PortCase{"0x1F40", "tcp", 8000},
                      PortCase{"0X1f40", "udp", 8000}, PortCase{"010", "tcp", 8},
                      PortCase{"1", "udp", 1}, PortCase{"65535", "tcp", 65535},
                      PortCase{"0", "tcp", -1}, PortCase{"65536", "tcp", -1},
                      PortCase{"4294967297", "tcp", -1},  // 1 if cut to 32 bits first
                      PortCase{"-80", "tcp", -1}, PortCase{"12ab", "tcp", -1},
                      PortCase{"80 ", "tcp", -1}, PortCase{"0x", "tcp", -1},
                      PortCase{"08", "tcp", -1}, PortCase{"", "tcp", -1},
                      PortCase{"no-such-service", "udp", -1}));

TEST(AtoportNames, ServiceDatabase) {
  const PortCase names[] = {{"ssh", "tcp", 22}, {"domain", "udp", 53}, {"www", "tcp", 80}};
  int found = 0;
  for (const PortCase& c : names) {
    // Which names exist depends on the machine, so a missing one is passed over rather than
    // counted as a failure.
    if (getservbyname(c.service, c.proto) == nullptr) continue;
    found++;
    EXPECT_EQ(atoport(c.service, c.proto), static_cast<int>(htons(static_cast<uint16_t>(c.port))))
        << c.service << '/' << c.proto;
  }
  // Without this a machine with an empty database would report a pass although nothing was
  // compared.
  if (found == 0) GTEST_SKIP() << "the service database has none of the names";
}

// ---- atoaddr ----

TEST(Atoaddr, DottedQuadsNamesAndFailures) {
  struct in_addr* a = atoaddr("127.0.0.1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->s_addr, htonl(INADDR_LOOPBACK));

  a = atoaddr("localhost");
  ASSERT_NE(a, nullptr);
  // Just the first byte is compared, because a machine may map the name to another address of the
  // loopback network.
  EXPECT_EQ(ntohl(a->s_addr) >> 24, 127u);

  // All ones is the conversion's failure value; it still resolves, through the name lookup.
  a = atoaddr("255.255.255.255");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->s_addr, INADDR_NONE);

  // The empty label between the two dots makes this an invalid host name, so the lookup has to
  // fail.
  EXPECT_EQ(atoaddr("bad..name"), nullptr);
}

// ---- sockGets ----

struct GetsCase {
  const char* name;
  // A std::string rather than a C string, because one case has a zero byte inside its input.
  std::string input;
  unsigned int count;
  std::vector<std::pair<int, std::string>> lines;  // result and stored text of each call
  std::string rest;                                 // left unread after the calls
};

void PrintTo(const GetsCase& c, std::ostream* os) { *os << c.name; }

class SockGets : public ::testing::TestWithParam<GetsCase> {};

TEST_P(SockGets, Lines) {
  const GetsCase& c = GetParam();
  Fd peer, fd;
  unix_pair(peer, fd);
  ASSERT_EQ(write(peer, c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
  // The end of the stream follows right after the input, so a call that runs out of text returns
  // at once instead of waiting for the time-out.
  shutdown(peer, SHUT_WR);

  for (size_t i = 0; i < c.lines.size(); i++) {
    // Room for `count` bytes of text, the terminator and one guard byte. With a count of 3 the
    // text may fill 0 to 2, the terminator goes to 3 at most, and the 'Z' at 4 has to survive.
    std::vector<char> buf(c.count + 2, 'Z');
    int n = sockGets(fd, buf.data(), c.count);
    ASSERT_EQ(n, c.lines[i].first) << "call " << i;
    if (n < 0) continue;
    // With a count of 0 there is no room even for the terminator, so the first byte must stay as
    // it was.
    if (c.count == 0) {
      EXPECT_EQ(buf[0], 'Z') << "stored into a buffer of count 0";
    } else {
      EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), c.lines[i].second) << "call " << i;
      EXPECT_EQ(buf[static_cast<size_t>(n)], '\0') << "call " << i;
    }
    EXPECT_EQ(buf[c.count + 1], 'Z') << "wrote past count + 1 bytes";
  }
  // Draining the socket shows how far the calls have read. In StopsAtTheNewline the carriage
  // return after the first newline has to be still here.
  std::string rest;
  char b[64];
  ssize_t n;
  while ((n = read(fd, b, sizeof b)) > 0) rest.append(b, static_cast<size_t>(n));
  EXPECT_EQ(rest, c.rest) << "read ahead of the line";
}

// A line ends at the newline, and carriage returns are dropped wherever they stand; that way
// "\n\r" works, its "\r" being skipped by the next call. A longer line is cut to the count and its
// tail thrown away: "abcdef\n" with 3 gives "abc", and the next call starts at "xyz". A stream
// that ends before a newline gives -1, even if some characters had come.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SockGets,
    ::testing::Values(
        GetsCase{"PeerLineEnds", "NEGOACK\n\rNEGOOK\n\r", 255,
                 {{7, "NEGOACK"}, {6, "NEGOOK"}, {-1, ""}}, ""},
        GetsCase{"StopsAtTheNewline", "NEGOACK\n\rNEGOOK\n\r", 255, {{7, "NEGOACK"}},
                 "\rNEGOOK\n\r"},
        GetsCase{"LongerThanCount", "abcdef\nxyz\n", 3, {{3, "abc"}, {3, "xyz"}}, ""},
        GetsCase{"ExactlyCount", "abc\nd", 3, {{3, "abc"}}, "d"},
        GetsCase{"CountZero", "abcdef\nxy\nz", 0, {{0, ""}, {0, ""}}, "z"},
        GetsCase{"MaximalLine", std::string(300, 'x') + "\nok\n", 255,
                 {{255, std::string(255, 'x')}, {2, "ok"}}, ""},
        GetsCase{"CarriageReturnsAnywhere", "\r\ra\rb\r\n\rc\r\r\n", 255, {{2, "ab"}, {1, "c"}},
                 ""},
        GetsCase{"EmptyLines", "\n\n", 255, {{0, ""}, {0, ""}, {-1, ""}}, ""},
        GetsCase{"NulIsAByte", std::string("a\0b\n", 4), 255, {{3, std::string("a\0b", 3)}},
                 ""},
        GetsCase{"EndWithoutNewline", "NEGO", 255, {{-1, ""}}, ""},
        GetsCase{"EndAfterDiscarding", "abcdef", 2, {{-1, ""}}, ""},
        GetsCase{"NothingAtAll", "", 255, {{-1, ""}}, ""}),
    [](const ::testing::TestParamInfo<GetsCase>& info) { return std::string(info.param.name); });

TEST(SockGetsFailure, ReadErrorIsMinusOne) {
  char buf[8];
  EXPECT_EQ(sockGets(-1, buf, 7), -1);
}

// ---- sockWrite, sockPuts ----

TEST(SockWrite, ZeroCountAndEmptyTextWriteNothing) {
  Fd a, b;
  unix_pair(a, b);
  EXPECT_EQ(sockWrite(-1, "x", 0), 0) << "a count of 0 must not reach the descriptor";
  EXPECT_EQ(sockWrite(a, "abc", 0), 0);
  EXPECT_EQ(sockPuts(a, ""), 0);
  // Once the sending side is shut, a first read of 0 proves that no byte was sent before the end.
  shutdown(a, SHUT_WR);
  char c;
  EXPECT_EQ(read(b, &c, 1), 0);
}

TEST(SockWrite, PutsSendsTheTextWithoutTerminator) {
  Fd a, b;
  unix_pair(a, b);
  // Ten characters of text and the two line-end characters make 12; a terminating zero sent along
  // would make 13.
  EXPECT_EQ(sockPuts(a, "NEGO 48000\n\r"), 12);
  shutdown(a, SHUT_WR);
  char buf[32];
  // More is asked for than was sent, so this call depends on the shutdown above to finish.
  EXPECT_EQ(sockRead(b, buf, sizeof buf), 12);
  EXPECT_EQ(std::string(buf, 12), "NEGO 48000\n\r");
}

TEST(SockWrite, FailuresAreMinusOne) {
  EXPECT_EQ(sockWrite(-1, "abc", 3), -1);
  Fd a, b;
  unix_pair(a, b);
  // With the reading end gone, the write has to fail with EPIPE.
  b.reset();
  struct sigaction ign, old;
  memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  // The default action of SIGPIPE would end the whole test program before the result could be
  // checked, so it is ignored around the call and restored afterwards.
  sigaction(SIGPIPE, &ign, &old);
  int n = sockWrite(a, "abc", 3);
  // Saved at once, since the next sigaction() could change errno.
  int err = errno;
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, EPIPE);
}

TEST(SockWrite, WholeBufferThroughPartialAndInterruptedWrites) {
  Fd a, b;
  unix_pair(a, b);
  Interrupts interrupts;
  // 4 MiB, more than the socket is expected to buffer, so the writer has to wait for the reader
  // again and again.
  const size_t size = 4u << 20;
  std::vector<char> data(size);
  // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is
  // 1792 + 1, which is 1 in eight bits. A block that is lost or sent twice therefore shows up in
  // the comparison.
  for (size_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 7 + i / 251);
  // The signal must reach the thread that is inside sockWrite, so its identity is taken here and
  // not in the reader.
  pthread_t writer = pthread_self();
  std::vector<char> got;
  got.reserve(size);
  std::thread reader([&] {
    char buf[4096];
    for (int i = 0; i < 1000000 && got.size() < size; i++) {
      ssize_t n = read(b, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
      // Sent after each piece, so that the writer is interrupted both while it waits for room and
      // after part of the data has gone out.
      pthread_kill(writer, SIGUSR1);
    }
  });
  int n = sockWrite(a, data.data(), static_cast<unsigned int>(size));
  // The join comes before `got` is looked at, which the reader fills, and before `interrupts`
  // restores the old signal action.
  reader.join();
  EXPECT_EQ(n, static_cast<int>(size));
  EXPECT_TRUE(got == data) << "received " << got.size() << " bytes, not the buffer";
}

// ---- sockRead, XXsockRead, iread ----

TEST(SockRead, ShortStreamGivesWhatCameBeforeTheEnd) {
  Fd a, b;
  unix_pair(a, b);
  std::string sent(40, 'q');
  // A last byte unlike the others shows whether the tail of the short read is in its place.
  sent[39] = 'e';
  ASSERT_EQ(write(a, sent.data(), 40), 40);
  a.reset();
  char buf[100];
  ASSERT_EQ(sockRead(b, buf, 100), 40);
  EXPECT_EQ(std::string(buf, 40), sent);
  // A further call at the end of the stream has nothing to give and returns 0, not an error.
  EXPECT_EQ(sockRead(b, buf, 100), 0);
}

TEST(SockRead, XXShortStreamGivesWhatCameBeforeTheEnd) {
  Fd a, b;
  unix_pair(a, b);
  ASSERT_EQ(write(a, "0123456789", 10), 10);
  a.reset();
  char buf[100];
  ASSERT_EQ(XXsockRead(b, buf, 100), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
}

TEST(SockRead, CountZeroReadsNothing) {
  Fd a, b;
  unix_pair(a, b);
  ASSERT_EQ(write(a, "x", 1), 1);
  char buf[4] = {'Z', 'Z', 'Z', 'Z'};
  EXPECT_EQ(sockRead(b, buf, 0), 0);
  EXPECT_EQ(XXsockRead(b, buf, 0), 0);
  EXPECT_EQ(XXsockRead(b, buf, -5), 0);
  EXPECT_EQ(buf[0], 'Z');
  // The byte sent at the start must still be there, which shows that none of the calls with a
  // count of 0 or below touched the stream.
  EXPECT_EQ(read(b, buf, 4), 1) << "the pending byte was consumed";
}

TEST(SockRead, ResetIsMinusThreeOtherFailuresMinusOne) {
  char buf[100];
  EXPECT_EQ(sockRead(-1, buf, 100), -1);
  EXPECT_EQ(XXsockRead(-1, buf, 100), -1);

  for (bool xx : {false, true}) {
    Fd client, served;
    tcp_pair(client, served);
    // Lingering switched on with a time of 0 makes close() drop the connection with a reset
    // instead of an orderly end.
    struct linger abort_close = {1, 0};
    ASSERT_EQ(setsockopt(served, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close), 0);
    served.reset();  // sends a reset
    // Both functions meet the same reset, but sockRead has a result of its own for it while
    // XXsockRead treats it like other errors.
    if (xx)
      EXPECT_EQ(XXsockRead(client, buf, 100), -1);
    else
      EXPECT_EQ(sockRead(client, buf, 100), -3);
  }
}

TEST(SockRead, CollectsPiecesAcrossInterruptedReads) {
  Fd a, b;
  unix_pair(a, b);
  Interrupts interrupts;
  pthread_t me = pthread_self();
  std::string expected;
  // Ten letters from 'a' to 'j', ten times each, so a piece that is lost or stored at the wrong
  // offset changes the text.
  for (int p = 0; p < 10; p++) expected += std::string(10, static_cast<char>('a' + p));
  std::thread peer([&] {
    for (int p = 0; p < 10; p++) {
      // Three signals before each piece are meant to find the reader blocked, with a growing part
      // of the buffer already filled.
      for (int k = 0; k < 3; k++) {
        std::this_thread::sleep_for(3ms);
        pthread_kill(me, SIGUSR1);
      }
      if (write(a, expected.data() + 10 * p, 10) != 10) break;
    }
  });
  char buf[100];
  int n = sockRead(b, buf, 100);
  peer.join();
  ASSERT_EQ(n, 100);
  EXPECT_EQ(std::string(buf, 100), expected);
}

TEST(SockRead, IreadRetriesInterruptsXXsockReadFails) {
  Fd a, b;
  unix_pair(a, b);
  Interrupts interrupts;
  pthread_t me = pthread_self();
  std::atomic<bool> done{false};
  char buf[100];

  std::thread peer([&] {
    for (int k = 0; k < 5; k++) {
      std::this_thread::sleep_for(5ms);
      pthread_kill(me, SIGUSR1);
    }
    (void)!write(a, "abc", 3);
  });
  // Five signals arrive before the data does, and the call has to outlast them and return the
  // three bytes.
  EXPECT_EQ(iread(b, buf, 100), 3);
  // The first sender must be finished here, or its signals could disturb the next part.
  peer.join();

  // No data ever comes: only a signal can end the read before the 5 s time-out.
  std::thread nagger([&] {
    // The signal is repeated because one that arrives before the read has begun is lost. The 400
    // rounds of 5 ms come to about 2 s, well inside the time-out.
    for (int k = 0; k < 400 && !done; k++) {
      std::this_thread::sleep_for(5ms);
      pthread_kill(me, SIGUSR1);
    }
  });
  int n = XXsockRead(b, buf, 10);
  int err = errno;
  done = true;
  nagger.join();
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, EINTR);
}

// ---- makeConnection ----

TEST(MakeConnection, DatagramBindsAndDoesNotConnect) {
  uint16_t port = free_port(SOCK_DGRAM);
  // For a datagram socket the address names the local end to bind, not a peer.
  Fd s(makeConnection(std::to_string(port).c_str(), SOCK_DGRAM, "127.0.0.1"));
  ASSERT_GE(s.fd, 0);
  sockaddr_in me = local_name(s);
  EXPECT_EQ(me.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(me.sin_port), port);
  sockaddr_in peer;
  socklen_t len = sizeof peer;
  // A connected socket would have a peer name; the ENOTCONN checked next tells that the failure
  // has this very reason.
  EXPECT_NE(getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(errno, ENOTCONN);

  // An unrelated sender reaches the socket, which shows that it is usable as a receiver.
  Fd out(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to = loopback(port);
  ASSERT_EQ(sendto(out, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  set_timeout(s, 5);
  char buf[8];
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 4);
}

TEST(MakeConnection, StreamConnectsByName) {
  uint16_t port = 0;
  Fd listener(tcp_listener(&port));
  ASSERT_GE(listener.fd, 0);
  Fd s(makeConnection(std::to_string(port).c_str(), SOCK_STREAM, "localhost"));
  ASSERT_GE(s.fd, 0);
  Fd served(accept(listener, nullptr, nullptr));
  ASSERT_GE(served.fd, 0);
  set_timeout(served, 5);
  // Six bytes go out, and the reading side gets five because sockGets drops the newline.
  ASSERT_EQ(sockPuts(s, "hello\n"), 6);
  char buf[16];
  EXPECT_EQ(sockGets(served, buf, 15), 5);
  EXPECT_STREQ(buf, "hello");
}

TEST(MakeConnection, FailuresReportAndLeakNothing) {
  uint16_t closed = 0;
  Fd unlistened(bound_loopback(SOCK_STREAM, &closed));  // bound, never listening: refuses
  // This datagram port stays occupied for the whole test, which is what makes the last case fail
  // in bind().
  uint16_t taken = 0;
  Fd occupant(bound_loopback(SOCK_DGRAM, &taken));
  ASSERT_GE(unlistened.fd, 0);
  ASSERT_GE(occupant.fd, 0);

  // The table goes through the steps in which the call can fail. A service that gives no port is
  // reported with the same text as a bad type. The bind to a foreign address uses one reserved for
  // documentation, which no interface should have.
  struct Case {
    std::string service;
    int type;
    const char* address;
    std::string err;
  } cases[] = {
      {"8000", SOCK_RAW, "127.0.0.1", "makeConnection: Invalid socket type\n"},
      {"8000", 77, "127.0.0.1", "makeConnection: Invalid socket type\n"},
      {"no-such-service", SOCK_STREAM, "127.0.0.1", "makeConnection: Invalid socket type\n"},
      {"0", SOCK_DGRAM, "127.0.0.1", "makeConnection: Invalid socket type\n"},
      {"8000", SOCK_STREAM, "bad..name", "makeConnection: Invalid network address\n"},
      {std::to_string(closed), SOCK_STREAM, "127.0.0.1", perror_line("connect", ECONNREFUSED)},
      {"9", SOCK_DGRAM, "192.0.2.1", perror_line("bind", EADDRNOTAVAIL)},
      {std::to_string(taken), SOCK_DGRAM, "127.0.0.1", perror_line("bind", EADDRINUSE)},
  };
  for (const Case& c : cases) {
    StderrCapture capture;
    // Both measurements are taken while the capture holds its own descriptors, so those cancel
    // out.
    int before = lowest_free_fd();
    int s = makeConnection(c.service.c_str(), c.type, c.address);
    int after = lowest_free_fd();
    std::string err = capture.take();
    // A socket returned by mistake is closed, so that one wrong case does not upset the cases
    // after it.
    if (s >= 0) close(s);
    EXPECT_EQ(s, -1) << c.service << ' ' << c.address;
    EXPECT_EQ(err, c.err) << c.service << ' ' << c.address;
    EXPECT_EQ(after, before) << "descriptor left open: " << c.service << ' ' << c.address;
  }
}

// ---- ClientSocket ----

TEST(ClientSocket, ConnectsWithAHostOrderPort) {
  uint16_t port = 0;
  Fd listener(tcp_listener(&port));
  ASSERT_GE(listener.fd, 0);
  // The port is passed as it is, while getConnection below expects it already converted by
  // htons().
  Fd s(ClientSocket("127.0.0.1", port));
  ASSERT_GE(s.fd, 0);
  Fd served(accept(listener, nullptr, nullptr));
  ASSERT_GE(served.fd, 0);
  sockaddr_in peer;
  socklen_t len = sizeof peer;
  ASSERT_EQ(getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(ntohs(peer.sin_port), port);
}

TEST(ClientSocket, FailuresReportAndLeakNothing) {
  uint16_t closed = 0;
  Fd unlistened(bound_loopback(SOCK_STREAM, &closed));
  ASSERT_GE(unlistened.fd, 0);
  // A refused connection is expected to leave two lines, one in the form of perror() and one of
  // the function's own; a bad address leaves a single line.
  struct Case {
    const char* address;
    uint16_t port;
    std::string err;
  } cases[] = {
      {"127.0.0.1", closed, perror_line("connect", ECONNREFUSED) + "connect() failed!\n"},
      {"bad..name", closed, "ClientSocket(): Invalid network address\n"},
  };
  for (const Case& c : cases) {
    StderrCapture capture;
    int before = lowest_free_fd();
    int s = ClientSocket(c.address, c.port);
    int after = lowest_free_fd();
    std::string err = capture.take();
    if (s >= 0) close(s);
    EXPECT_EQ(s, -1) << c.address;
    EXPECT_EQ(err, c.err) << c.address;
    EXPECT_EQ(after, before) << "descriptor left open: " << c.address;
  }
}

// ---- getConnection, ServerSocket ----

TEST(GetConnection, DatagramIsBoundToTheWildcardAndNotListening) {
  uint16_t port = free_port(SOCK_DGRAM);
  // Neither a descriptor nor the failure value, so the comparison below proves that the call
  // stored something.
  int listener = -2;
  Fd s(getConnection(SOCK_DGRAM, htons(port), &listener, 5));
  ASSERT_GE(s.fd, 0);
  // A datagram socket has no separate listener: both values name one descriptor, so just one Fd
  // may own it.
  EXPECT_EQ(listener, s.fd);
  sockaddr_in me = local_name(s);
  EXPECT_EQ(me.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(ntohs(me.sin_port), port);
  // SO_ACCEPTCONN reads as 0 for a socket on which listen() was not called.
  int v = -1;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &v, &len), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &v, &len), 0);
  EXPECT_NE(v, 0);

  uint16_t port2 = free_port(SOCK_DGRAM);
  // The place for the listener is optional, and a null pointer must be accepted.
  Fd s2(getConnection(SOCK_DGRAM, htons(port2), nullptr, 5));
  ASSERT_GE(s2.fd, 0);
  EXPECT_EQ(ntohs(local_name(s2).sin_port), port2);
}

// A plug-in must never end its host: each failure is reported on standard error as before and
// returned as -1 with errno set; the socket is closed and the listener place holds -1.
TEST(GetConnection, FailuresReturnMinusOneAndTheProcessGoesOn) {
  // Neither occupant sets SO_REUSEADDR. On Linux two sockets can share a port that way only if
  // both have it, so the bind under test is refused.
  Fd occupant(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in any;
  memset(&any, 0, sizeof any);
  any.sin_family = AF_INET;
  ASSERT_EQ(bind(occupant, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const uint16_t taken = ntohs(local_name(occupant).sin_port);
  Fd udp_occupant(socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_EQ(bind(udp_occupant, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const uint16_t udp_taken = ntohs(local_name(udp_occupant).sin_port);
  const std::string bind_lines =
      "Unable to bind to socket\nProbably the port is already in use!\n"
      "Or you do not have permission to bind!\n";
  struct Case {
    const char* what;
    int type;
    uint16_t port;
    int err;
    std::string lines;
  } cases[] = {
      {"no socket of that type", 12345, 9, EINVAL,
       "Unable to open socket!\n" + perror_line("socket", EINVAL)},
      {"datagram port taken", SOCK_DGRAM, udp_taken, EADDRINUSE, bind_lines},
      {"stream port taken", SOCK_STREAM, taken, EADDRINUSE, bind_lines},
  };
  for (const Case& c : cases) {
    // Each failure is tried with and without a place for the listener, since storing -1 through a
    // null pointer would crash.
    for (bool with_place : {true, false}) {
      int listener = 77;
      // Taken before the capture opens its pipe; the second measurement comes after take() has
      // closed it again.
      int before = lowest_free_fd();
      StderrCapture capture;
      errno = 0;
      int s = getConnection(c.type, htons(c.port), with_place ? &listener : nullptr, 1);
      // Read before take(), whose system calls could change errno.
      int err = errno;
      std::string lines = capture.take();
      EXPECT_EQ(s, -1) << c.what;
      EXPECT_EQ(err, c.err) << c.what;
      EXPECT_EQ(lines, c.lines) << c.what;
      if (with_place) {
        EXPECT_EQ(listener, -1) << c.what;
      }
      EXPECT_EQ(lowest_free_fd(), before) << "descriptor left open: " << c.what;
    }
  }
  StderrCapture capture;
  EXPECT_EQ(ServerSocket(taken, 1), -1) << "ServerSocket passes the failure on";
  EXPECT_EQ(capture.take(), bind_lines);
}

// A failing accept (here: no descriptor left for the connection) ends the accept loop with -1
// instead of ending the process. The loop runs in a child, which reports through its status.
TEST(GetConnection, AcceptFailureReturnsMinusOne) {
  const uint16_t port = free_port(SOCK_STREAM);
  // Empties the stdio buffers, so the child does not start with a copy of pending text that could
  // be printed twice.
  fflush(stdout);
  fflush(stderr);
  pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(devnull);
    // Room for the listening socket and nothing more.
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // The limit is one above the highest number allowed. If 5 is the lowest free number, the limit
    // becomes 6: the listener gets 5, and accept() fails with EMFILE because it would need 6.
    lim.rlim_cur = static_cast<rlim_t>(lowest_free_fd() + 1);
    setrlimit(RLIMIT_NOFILE, &lim);
    int listener = 77;
    errno = 0;
    int r = getConnection(SOCK_STREAM, htons(port), &listener, 4);
    // The child must leave with _exit(), or it would go on as a second copy of the test program.
    // Status 0 stands for all three conditions together.
    _exit(r == -1 && errno == EMFILE && listener == -1 ? 0 : 3);
  }
  // An ASSERT leaves the test early, so the child is ended in a destructor, which runs on each way
  // out.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      // More than a shortcut: kill() with -1 would signal every process this user may signal.
      if (pid <= 0) return;  // already reaped
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{server};
  Fd c;
  int status = -1;
  for (int i = 0; i < 300 && reaper.pid > 0; i++) {
    // A connection is what makes the server call reach its failing accept(). It is retried until
    // the server listens, then kept open; the loop gives up after about 3 s.
    if (c.fd < 0) c.reset(tcp_connect(port));
    if (waitpid(server, &status, WNOHANG) == server) reaper.pid = -1;
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(reaper.pid, -1) << "the accept loop did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the process was ended; 3: a wrong result";
}

// The accept loop never returns in its own process, so it runs in a child of the test; each
// connection is then served by a grandchild that reports whether it still holds the listener.
TEST(ServerSocket, EachConnectionIsServedByItsOwnChild) {
  uint16_t port = free_port(SOCK_STREAM);
  fflush(stdout);
  fflush(stderr);
  pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    int listener_fd = lowest_free_fd();  // the number the listening socket will get
    // In the grandchild this returns the accepted connection. The child itself stays in the accept
    // loop and does not get to the lines below.
    int conn = ServerSocket(port, 4);
    char line[64];
    snprintf(line, sizeof line, "served %s\n",
             fcntl(listener_fd, F_GETFD) < 0 ? "without listener" : "with listener");
    sockPuts(conn, line);
    // Ending the grandchild closes its connection, and the client reads that as the end of the
    // stream.
    _exit(0);
  }
  // This server does not end by itself, so it is killed however the test finishes.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{server};

  // The second round shows that the loop goes on accepting after a connection has been handed
  // over.
  for (int round = 0; round < 2; round++) {
    Fd c;
    for (int i = 0; i < 300 && c.fd < 0; i++) {
      c.reset(tcp_connect(port));
      if (c.fd >= 0) break;
      // With WNOHANG, 0 means that the child is still running; a server that died is reported here
      // instead of after all the retries.
      ASSERT_EQ(waitpid(server, nullptr, WNOHANG), 0) << "the server process ended";
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(c.fd, 0) << "no server on port " << port;
    set_timeout(c, 5);
    char buf[256];
    EXPECT_EQ(sockGets(c, buf, 255), 23) << "round " << round;
    EXPECT_STREQ(buf, "served without listener") << "round " << round;
    char extra;
    // The end arrives only when each process has closed the connection. If the accepting process
    // kept its copy, this read would run into the time-out and return -1.
    EXPECT_EQ(read(c, &extra, 1), 0) << "the connection outlived its child (round " << round << ")";
  }
}

// ---- getPeerInfo, getHostByName ----

TEST(GetPeerInfo, LoopbackPair) {
  Fd client, served;
  tcp_pair(client, served);
  struct in_addr lo;
  lo.s_addr = htonl(INADDR_LOOPBACK);
  // Whether the loopback address has a name depends on the machine, so the expectation is taken
  // from the same lookup. Without a name the call gives -1, but address and port must be filled in
  // all the same.
  struct hostent* h = gethostbyaddr(&lo, sizeof lo, AF_INET);
  // Copied, because the lookup returns static storage that a later lookup may overwrite.
  std::string name = h ? h->h_name : "";

  char host[1025] = "unset", addr[16] = "unset";
  uint16_t port = 0;
  int rc = getPeerInfo(served, host, addr, &port);
  EXPECT_STREQ(addr, "127.0.0.1");
  EXPECT_EQ(port, ntohs(local_name(client).sin_port));
  if (name.empty()) {
    EXPECT_EQ(rc, -1);
  } else {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(host), name);
  }

  // A socket that was not connected has no peer to report.
  Fd lone(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(getPeerInfo(lone, host, addr, &port), -1);
}

TEST(GetHostByName, OfficialNameOrEmpty) {
  char buf[1025] = "junk";
  EXPECT_EQ(getHostByName(buf, "localhost"), 0);
  EXPECT_STREQ(buf, "localhost");
  // Fresh junk, so that the empty string below proves the failed call cleared the buffer.
  strcpy(buf, "junk");
  EXPECT_EQ(getHostByName(buf, "bad..name"), -1);
  EXPECT_STREQ(buf, "");
}
