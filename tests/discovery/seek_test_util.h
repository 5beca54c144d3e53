// Helpers for the tests of the discovery core: a private network for the test process, a
// collector of the core's events and small scripted TCP/UDP peers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "any_addr.h"
#include "seek_core.h"

namespace st {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using vash::seek::Event;
using vash::seek::SeekConfig;
using vash::seek::SeekCore;

// Moves the whole test process into a network of its own, with a loopback that carries
// multicast. ctest runs every test case in its own process, so the protocol's fixed ports
// never collide between tests running in parallel. Returns false without privileges.
inline bool private_network() {
  static bool done = false;
  if (done) return true;
  signal(SIGPIPE, SIG_IGN);
  if (unshare(CLONE_NEWNET) != 0) return false;
  int r = std::system(
      "ip link set lo up && ip link set lo multicast on && "
      "ip route add 224.0.0.0/4 dev lo");
  done = r == 0;
  return done;
}

#define NEED_PRIVATE_NETWORK() \
  if (!st::private_network()) GTEST_SKIP() << "needs root for a private network namespace"

// Fast timings for tests; ports stay the protocol's.
inline SeekConfig fast_config() {
  SeekConfig c;
  c.retry = 200ms;
  c.announce_period = 20000ms;
  c.heartbeat = 150ms;
  c.stagger = 50ms;
  c.reply_time = 3000ms;
  c.backoff = 200ms;
  c.first_wait = 300ms;
  return c;
}

inline uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// Everything a core emitted, collected from its queue.
class Events {
 public:
  explicit Events(SeekCore& core) : core_(core) {}
  void poll() {
    for (Event& e : core_.take_events()) all.push_back(std::move(e));
  }
  // Waits until `pred` holds for the events so far. Bounded by the timeout.
  bool wait(const std::function<bool(const std::vector<Event>&)>& pred, Ms timeout = 3000ms) {
    auto end = Clock::now() + timeout;
    for (;;) {
      poll();
      if (pred(all)) return true;
      if (Clock::now() >= end) return false;
      pollfd p{core_.wakeup_fd(), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }
  bool wait_line(const std::string& text, Ms timeout = 3000ms) {
    return wait([&](const std::vector<Event>& ev) { return has_line(ev, text); }, timeout);
  }
  static bool has_line(const std::vector<Event>& ev, const std::string& text) {
    for (auto& e : ev)
      if ((e.kind == Event::kPost || e.kind == Event::kError) && e.text == text) return true;
    return false;
  }
  size_t count_line(const std::string& text) const {
    size_t n = 0;
    for (auto& e : all)
      if ((e.kind == Event::kPost || e.kind == Event::kError) && e.text == text) n++;
    return n;
  }
  // The outlet messages, as "port P" and "connect ADDR P".
  std::vector<std::string> outlets() const {
    std::vector<std::string> out;
    for (auto& e : all) {
      if (e.kind == Event::kPort) out.push_back("port " + std::to_string((long long)e.value));
      if (e.kind == Event::kConnect)
        out.push_back("connect " + e.text + " " + std::to_string((long long)e.value));
    }
    return out;
  }
  std::string dump() const {
    std::string s;
    for (auto& e : all) {
      const char* k[] = {"post", "error", "port", "connect"};
      s += std::string(k[e.kind]) + ": " + e.text +
           (e.kind >= Event::kPort ? " " + std::to_string(e.value) : "") + "\n";
    }
    return s;
  }
  std::vector<Event> all;

 private:
  SeekCore& core_;
};

// ---- scripted peers ----

inline sockaddr_in addr(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(port);
  return a;
}

// A listening TCP socket on all addresses; -1 on failure.
inline int tcp_listen(uint16_t port, int backlog = 4) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = vash::any_addr(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A TCP socket bound to the port without SO_REUSEADDR and not listening: nobody else can
// bind the port, and connections to it are refused.
inline int tcp_bind_only(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = vash::any_addr(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

inline int tcp_accept(int l, Ms timeout = 3000ms) {
  pollfd p{l, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
  return accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
}

// Connects to 127.0.0.1:port, retrying while it is refused (the server may not listen yet).
inline int tcp_connect(uint16_t port, Ms timeout = 3000ms) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = addr(loopback(), port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    close(s);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// Reads up to and including the terminator, bounded by time. nullopt on timeout or end.
inline std::optional<std::string> read_until(int fd, const std::string& term,
                                             Ms timeout = 3000ms) {
  std::string got;
  auto end = Clock::now() + timeout;
  while (got.size() < 4096) {
    auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char c;
    if (read(fd, &c, 1) != 1) return std::nullopt;
    got += c;
    if (got.size() >= term.size() && got.compare(got.size() - term.size(), term.size(), term) == 0)
      return got;
  }
  return std::nullopt;
}

// A negotiation line as sent: ends in LF CR.
inline std::optional<std::string> read_line(int fd, Ms timeout = 3000ms) {
  return read_until(fd, "\n\r", timeout);
}

inline void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// True when the peer closed the connection (within the timeout).
inline bool closed_by_peer(int fd, Ms timeout = 3000ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  return read(fd, &c, 1) <= 0;
}

// A UDP socket that receives the discovery group on the protocol's port. Binds with
// SO_REUSEADDR, so a core's listener cannot bind the port after it.
inline int group_receiver(uint16_t port = vash::seek::kDiscoveryPort) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = vash::any_addr(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  ip_mreq m{};
  inet_pton(AF_INET, vash::seek::kGroup, &m.imr_multiaddr);
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  return s;
}

inline std::optional<std::string> recv_datagram(int s, Ms timeout = 3000ms) {
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[2048];
  ssize_t n = recv(s, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Sends a discovery message as a peer does: the text in a zero-filled 256-byte datagram.
inline void send_discovery(const std::string& text, const char* to = "127.0.0.1",
                           uint16_t port = vash::seek::kDiscoveryPort, size_t size = 256) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string d = text;
  if (d.size() < size) d.resize(size, '\0');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, to, &a.sin_addr);
  sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(s);
}

inline std::string adv_text(const std::string& nid, const std::string& tags, int sr = 44100,
                            int bs = 64, const std::string& kind = "ADV") {
  return "Qarn-" + kind + "\r\nAPP:puredata\r\nNID:" + nid + "\r\nTAG:" + tags + "\r\nSMP:" +
         std::to_string(sr) + "|" + std::to_string(bs) + "\r\n";
}

// Closes the descriptor when the scope ends.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(int f) {
    if (fd >= 0) close(fd);
    fd = f;
    return *this;
  }
  operator int() const { return fd; }
};

// ---- cores and scripted peers of the negotiation ----

inline std::unique_ptr<SeekCore> make_core(const char* name, float sr = 44100,
                                    std::vector<std::string> tags = {},
                                    SeekConfig cfg = fast_config()) {
  auto core = std::make_unique<SeekCore>(name, sr, 64, cfg);
  core->list(tags);
  core->start();
  return core;
}

// Sends the peer's ADV to the core until its client connects to our negotiation server;
// `adv` makes each one (a peer with a secret stamps every announcement afresh).
inline int adv_until_connected(int listener, const std::function<std::string()>& adv) {
  for (int i = 0; i < 30; i++) {
    send_discovery(adv());
    int c = tcp_accept(listener, 100ms);
    if (c >= 0) return c;
  }
  return -1;
}
inline int adv_until_connected(int listener, const std::string& adv) {
  return adv_until_connected(listener, [&adv] { return adv; });
}

inline bool has_outlets(const std::vector<Event>& ev) {
  for (auto& e : ev)
    if (e.kind == Event::kConnect) return true;
  return false;
}

// Drives a server-side dialogue up to the port agreement; returns the connection.
inline int negotiate_with_server(uint16_t proposal, const char* sr = "44100") {
  int c = tcp_connect(vash::seek::kNegotiationPort);
  if (c < 0) return -1;
  write_all(c, "NEGOSTART\n\r");
  if (read_line(c) != "NEGOACK\n\r") return close(c), -1;
  write_all(c, std::string(sr) + "\n\r");
  if (read_line(c) != "NEGOOK\n\r") return close(c), -1;
  write_all(c, std::to_string(proposal) + "\n\r");
  if (read_line(c) != "NEGOOK\n\r") return close(c), -1;
  return c;
}

// ---- peers at addresses of their own (the whole 127/8 is this host) ----

inline sockaddr_in addr_of(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A listening TCP socket on one address only; -1 on failure.
inline int tcp_listen_on(const char* ip, uint16_t port, int backlog = 4) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = addr_of(ip, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Connects from address `from` to 127.0.0.1:port; -1 on failure.
inline int tcp_connect_from(const char* from, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src = addr_of(from, 0), dst = addr(loopback(), port);
  if (bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A discovery datagram from address `from` to the core on this host.
inline void send_discovery_from(const std::string& text, const char* from) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in src = addr_of(from, 0), dst = addr(loopback(), vash::seek::kDiscoveryPort);
  std::string d = text;
  if (d.size() < 256) d.resize(256, '\0');
  if (bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0)
    sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  close(s);
}

// Sends as much of `bytes` as the connection takes within the timeout, without blocking.
inline size_t send_some(int fd, const std::string& bytes, Ms timeout = 2000ms) {
  auto end = Clock::now() + timeout;
  size_t off = 0;
  while (off < bytes.size() && Clock::now() < end) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 20);
  }
  return off;
}

// Reads what is left on the connection until the peer closes it: true once closed.
inline bool read_to_end(int fd, Ms timeout = 3000ms) {
  auto end = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[256];
    if (read(fd, buf, sizeof buf) <= 0) return true;
  }
}

}  // namespace st
