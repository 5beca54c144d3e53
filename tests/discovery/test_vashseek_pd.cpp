// vashseek in real Pd processes, each on its own host of a namespaced LAN: announcements,
// tag filters, search, the negotiated outlet messages on both sides, and audio set up by them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <iostream>
#include <memory>
#include <regex>

#include "netlab.h"
#include "pd_harness.h"

using namespace vt;

namespace {

struct Link {
  int port;          // "port" on the left outlet
  std::string peer;  // "connect" on the right outlet
  int peer_port;
  bool operator==(const Link& o) const {
    return port == o.port && peer == o.peer && peer_port == o.peer_port;
  }
};

std::string show(const std::vector<Link>& v) {
  std::string s;
  for (auto& l : v) s += "[port " + std::to_string(l.port) + ", connect " + l.peer + " " +
                         std::to_string(l.peer_port) + "] ";
  return s;
}

struct Options {
  std::string name;
  std::vector<std::string> on_load;  // messages to the vashseek at load, e.g. "list drums"
  std::string audio;                 // a constant to send through vashtx~; empty: no audio
  bool hold_reply_port = false;      // a [netreceive 8026] keeps the search from listening
};

// One Pd on host i with a vashseek whose outlets are printed as portout/connout and, for
// audio, drive a vashrx~ and a vashtx~.
std::unique_ptr<PdProcess> start_host(const lab::Lan& lan, int i, const Options& o) {
  Patch p;
  int seek = p.obj("vashseek " + o.name);
  p.print(seek, 0, "portout");
  p.print(seek, 1, "connout");
  p.control("seek", seek);
  if (!o.on_load.empty()) {
    int lb = p.obj("loadbang");
    std::string text;
    for (auto& m : o.on_load) text += (text.empty() ? "" : ", ") + m;
    int msg = p.msg(text);
    p.connect(lb, 0, msg, 0);
    p.connect(msg, 0, seek, 0);
  }
  if (o.hold_reply_port) p.obj("netreceive 8026");
  if (!o.audio.empty()) {
    int rx = p.obj("vashrx~ 1");
    int tx = p.obj("vashtx~ 1");
    int sig = p.obj("sig~ " + o.audio);
    p.connect(seek, 0, rx, 0);
    p.connect(seek, 1, tx, 0);
    p.connect(sig, 0, tx, 0);
    int snap = p.obj("snapshot~");
    int metro = p.obj("metro 100");
    int lb = p.obj("loadbang");
    p.connect(lb, 0, metro, 0);
    p.connect(metro, 0, snap, 0);
    p.connect(rx, 0, snap, 0);
    p.print(snap, 0, "rxval");
    p.dsp_on_load();
  }
  PdOptions opts;
  opts.prefix = lan.exec(i);
  opts.control_netns = lan.host(i);
  return std::make_unique<PdProcess>(p, opts);
}

// The outlet messages so far, paired: each "port" is followed by its "connect".
std::vector<Link> links(const PdProcess& pd) {
  std::vector<Link> out;
  std::regex port_rx("^portout: port (-?[0-9]+)$");
  std::regex conn_rx("^connout: connect ([0-9.]+) (-?[0-9]+)$");
  int pending = -1;
  for (auto& l : pd.lines_matching("^(portout|connout): ")) {
    std::smatch m;
    if (std::regex_match(l, m, port_rx)) {
      pending = std::stoi(m[1]);
    } else if (std::regex_match(l, m, conn_rx) && pending >= 0) {
      out.push_back({pending, m[1], std::stoi(m[2])});
      pending = -1;
    } else {
      out.push_back({-1, "malformed: " + l, -1});
    }
  }
  return out;
}

// Every link of `a` (at address ia) has its mirror image among the links of `b` (at ib).
void expect_complementary(const std::vector<Link>& a, const std::string& ia,
                          const std::vector<Link>& b, const std::string& ib) {
  for (auto& l : a) {
    EXPECT_EQ(l.peer, ib) << show(a);
    Link mirror{l.peer_port, ia, l.port};
    bool found = false;
    for (auto& m : b) found = found || m == mirror;
    EXPECT_TRUE(found) << "no mirror of " << show({l}) << " in " << show(b);
    EXPECT_EQ(std::abs(l.port - l.peer_port), 1) << show({l});
  }
}

bool wait_until(const std::function<bool()>& pred, Ms timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// A stranger on host i of the LAN: `body` runs in a thread that has joined that host's
// network, until it returns or the stranger is let go (its flag is set then).
class Stranger {
 public:
  Stranger(const lab::Lan& lan, int i, std::function<void(const std::atomic<bool>&)> body)
      : ns_("/var/run/netns/" + lan.host(i)) {
    thread_ = std::thread([this, body] {
      int fd = open(ns_.c_str(), O_RDONLY | O_CLOEXEC);
      joined_ = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      if (joined_) body(stop_);
    });
  }
  ~Stranger() {
    stop_ = true;
    thread_.join();
  }
  bool joined() const { return joined_; }

 private:
  std::string ns_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> joined_{false};
  std::thread thread_;
};

// A TCP connection being opened without waiting for it.
int connect_soon(const std::string& ip, int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

bool closed(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Keeps the negotiation port of `ip` as busy as one host can, for at most 60 s: connections
// that say nothing, one line that never ends, start lines followed by silence, and
// connections closed at once.
void hostile(const std::atomic<bool>& stop, const std::string& ip) {
  std::deque<int> silent, slow;
  std::deque<bool> started;
  int endless = -1;
  const std::string junk(4096, 'x');
  auto end = Clock::now() + 60000ms;
  while (!stop && Clock::now() < end) {
    for (auto* q : {&silent, &slow})
      for (size_t i = 0; i < q->size();)
        if (closed((*q)[i])) {
          close((*q)[i]);
          q->erase(q->begin() + static_cast<long>(i));
          if (q == &slow) started.erase(started.begin() + static_cast<long>(i));
        } else {
          i++;
        }
    while (silent.size() < 6) silent.push_back(connect_soon(ip, 8022));
    if (slow.size() < 4) {
      slow.push_back(connect_soon(ip, 8022));
      started.push_back(false);
    }
    for (size_t i = 0; i < slow.size(); i++)
      if (!started[i])
        started[i] = send(slow[i], "NEGOSTART\n\r", 11, MSG_DONTWAIT | MSG_NOSIGNAL) == 11;
    if (endless < 0 || closed(endless)) {
      if (endless >= 0) close(endless);
      endless = connect_soon(ip, 8022);
    }
    send(endless, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    for (int i = 0; i < 5; i++) close(connect_soon(ip, 8022));
    std::this_thread::sleep_for(50ms);
  }
  for (auto* q : {&silent, &slow})
    for (int fd : *q) close(fd);
  if (endless >= 0) close(endless);
}

// The console lines of a peer turned away because the one place is taken (the listener's
// notice and the search's refusal).
size_t refusal_lines(const PdProcess& pd) {
  return pd.lines_matching("^vashseek: max number of peer reached\\.\\.\\. will not accept "
                           "connections$").size() +
         pd.lines_matching("^error: Max number of connections reached$").size();
}

#define NEED_LAN(lan)                                                    \
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces"; \
  ASSERT_TRUE(lan.ok())

}  // namespace

TEST(VashseekPd, TwoInstancesAnnounceDiscoverAndLink) {
  struct Case {
    const char* what;
    std::vector<std::string> on_load;
  } cases[] = {
      {"defaults", {}},
      {"a secret set from a [loadbang]", {"secret pair-w0rd"}},
  };
  for (auto& cs : cases) {
    lab::Lan lan(2);
    NEED_LAN(lan);
    auto a = start_host(lan, 0, {"alpha", cs.on_load, ""});
    auto b = start_host(lan, 1, {"beta", cs.on_load, ""});
    ASSERT_TRUE(a->wait_ready()) << a->log();
    ASSERT_TRUE(b->wait_ready()) << b->log();
    const auto ready = Clock::now();
    // Each first announcement waits until its object listens and its server is up (about
    // 2 s after creation, with the proof of a secret set at load), so both hear the other's
    // first one and may open a negotiation towards the other at about the same moment. One
    // of them is refused: each side gets one pair of messages. That takes 3 s from creation;
    // the rest of the bound is for a loaded machine, far below the 20 s period.
    ASSERT_TRUE(wait_until([&] { return !links(*a).empty() && !links(*b).empty(); }, 6000ms))
        << cs.what << "\n" << a->log() << "----\n" << b->log();
    std::cout << "[          ] " << cs.what << ": paired "
              << std::chrono::duration_cast<Ms>(Clock::now() - ready).count()
              << " ms after both Pds were ready\n";
    std::this_thread::sleep_for(1500ms);  // a second negotiation, if any, is done by now
    auto la = links(*a), lb = links(*b);
    EXPECT_EQ(la.size(), 1u) << cs.what << ": " << show(la) << "\n" << a->log();
    EXPECT_EQ(lb.size(), 1u) << cs.what << ": " << show(lb) << "\n" << b->log();
    // Each side's own ADV came back to it and was passed over: nobody links to itself.
    expect_complementary(la, lab::Lan::address(0), lb, lab::Lan::address(1));
    expect_complementary(lb, lab::Lan::address(1), la, lab::Lan::address(0));
    EXPECT_TRUE(a->lines_matching("couldn't create").empty()) << a->log();
    for (auto* pd : {a.get(), b.get()}) {
      EXPECT_TRUE(pd->lines_matching("proof").empty()) << cs.what << "\n" << pd->log();
      EXPECT_EQ(refusal_lines(*pd), 0u) << cs.what << ": the pairing refused nobody\n" << pd->log();
    }
  }
}

TEST(VashseekPd, SearchByTagLinksOnlyTheMatchingPeer) {
  lab::Lan lan(3);
  NEED_LAN(lan);
  // All three search for nothing at first, so no listener takes up the others' first
  // announcements, which all three hear: A's link can come from its search alone.
  auto a = start_host(lan, 0, {"alpha", {"list keys", "search zzz"}, ""});
  auto b = start_host(lan, 1, {"beta", {"list drums", "search zzz"}, ""});
  auto c = start_host(lan, 2, {"gamma", {"list bass", "search zzz"}, ""});
  for (auto* pd : {a.get(), b.get(), c.get()}) ASSERT_TRUE(pd->wait_ready()) << pd->log();
  std::this_thread::sleep_for(2500ms);  // every negotiation server listens
  a->send("seek search bass");
  ASSERT_TRUE(wait_until([&] { return !links(*a).empty() && !links(*c).empty(); }, 10000ms))
      << a->log() << "----\n" << c->log();
  EXPECT_TRUE(a->wait_for("^vashseek: peer data: app: puredata, name = gamma, tags: bass,, SR = "
                          "44100, framesize: 64 $",
                          0ms))
      << a->log();
  auto la = links(*a), lc = links(*c);
  ASSERT_EQ(la.size(), 1u) << show(la);
  ASSERT_EQ(lc.size(), 1u) << show(lc);
  // A opened the connection: it receives on p and sends to C's p + 1.
  EXPECT_EQ(la[0].peer_port, la[0].port + 1);
  expect_complementary(la, lab::Lan::address(0), lc, lab::Lan::address(2));
  EXPECT_TRUE(links(*b).empty()) << b->log();
  for (auto* pd : {a.get(), c.get()})
    EXPECT_EQ(refusal_lines(*pd), 0u) << "the pairing refused nobody\n" << pd->log();
  // B searches C's tag too while C is linked: C answers, but turns B's negotiation away and
  // says so once; B is told, and the pair keeps its link.
  b->send("seek search bass");
  ASSERT_TRUE(b->wait_for("^vashseek: peer " + lab::Lan::address(2) +
                              " is in another negotiation or link, ours withdrawn$",
                          5000ms))
      << b->log() << "----\n" << c->log();
  ASSERT_TRUE(c->wait_for("^vashseek: max number of peer reached\\.\\.\\. will not accept "
                          "connections$",
                          2000ms))
      << c->log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(refusal_lines(*c), 1u) << c->log();
  EXPECT_EQ(refusal_lines(*a), 0u) << a->log();
  EXPECT_TRUE(links(*b).empty()) << b->log();
  EXPECT_EQ(links(*a).size(), 1u);
  EXPECT_EQ(links(*c).size(), 1u);
}

TEST(VashseekPd, SearchForEverythingFindsThePeerNotItself) {
  lab::Lan lan(2);
  NEED_LAN(lan);
  // "search *" matches the own tags too: the own instance answers first, and the search
  // must pass over that reply to find the peer. Neither listener takes up announcements.
  auto a = start_host(lan, 0, {"alpha", {"list bass", "search zzz"}, ""});
  auto b = start_host(lan, 1, {"beta", {"list drums", "search zzz"}, ""});
  ASSERT_TRUE(a->wait_ready()) << a->log();
  ASSERT_TRUE(b->wait_ready()) << b->log();
  std::this_thread::sleep_for(2500ms);  // both negotiation servers listen
  a->send("seek search *");
  ASSERT_TRUE(wait_until([&] { return !links(*a).empty() && !links(*b).empty(); }, 10000ms))
      << a->log() << "----\n" << b->log();
  EXPECT_TRUE(a->wait_for("^vashseek: peer data: app: puredata, name = beta, tags: drums,, SR = "
                          "44100, framesize: 64 $",
                          0ms))
      << a->log();
  EXPECT_TRUE(a->lines_matching("name = alpha").empty()) << a->log();
  auto la = links(*a), lb = links(*b);
  ASSERT_EQ(la.size(), 1u) << show(la);
  EXPECT_EQ(la[0].peer_port, la[0].port + 1) << "A opened the connection";
  expect_complementary(la, lab::Lan::address(0), lb, lab::Lan::address(1));
}

TEST(VashseekPd, AnnouncementsFilteredBySearchText) {
  lab::Lan lan(3);
  NEED_LAN(lan);
  // B and C take up no announcement; both listen before A comes up, and B announces
  // before C. A wants bass, but its reply port is held, so its search never asks: the
  // link can only come from an announcement that passes A's filter.
  auto b = start_host(lan, 1, {"beta", {"list drums", "search zzz"}, ""});
  ASSERT_TRUE(b->wait_ready()) << b->log();
  std::this_thread::sleep_for(1500ms);
  auto c = start_host(lan, 2, {"gamma", {"list bass", "search zzz"}, ""});
  ASSERT_TRUE(c->wait_ready()) << c->log();
  std::this_thread::sleep_for(2500ms);
  auto a = start_host(lan, 0, {"alpha", {"list keys", "search bass"}, "", true});
  ASSERT_TRUE(a->wait_ready()) << a->log();
  ASSERT_TRUE(wait_until([&] { return !links(*a).empty() && !links(*c).empty(); }, 35000ms))
      << a->log() << "----\n" << c->log();
  auto la = links(*a), lc = links(*c);
  ASSERT_EQ(la.size(), 1u) << show(la);
  EXPECT_EQ(la[0].peer, lab::Lan::address(2));
  EXPECT_EQ(la[0].peer_port, la[0].port + 1) << "A opened the connection";
  expect_complementary(la, lab::Lan::address(0), lc, lab::Lan::address(2));
  EXPECT_TRUE(links(*b).empty()) << b->log();
  EXPECT_TRUE(a->lines_matching("vashseek: peer data").empty()) << a->log();
}

TEST(VashseekPd, AFailedConnectIsTriedAgainOnTheNextAnnouncement) {
  lab::Lan lan(2);
  NEED_LAN(lan);
  // A listens first and takes up every announcement. Another program on B's host holds the
  // negotiation port, so B's first ADV goes out (after its short wait for its server) while
  // nothing listens there: A's first try is refused; B takes up no announcement. A must
  // listen again and link on B's next ADV, which B sends as soon as its server has the port.
  auto a = start_host(lan, 0, {"alpha", {"list keys"}, ""});
  ASSERT_TRUE(a->wait_ready()) << a->log();
  std::this_thread::sleep_for(1500ms);  // A's listener is up
  std::atomic<bool> held{false};
  auto holder = std::make_unique<Stranger>(lan, 1, [&held](const std::atomic<bool>& stop) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(8022);
    held = bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;  // bound, not listening
    for (int i = 0; i < 1500 && !stop; i++) std::this_thread::sleep_for(20ms);
    close(s);
  });
  ASSERT_TRUE(wait_until([&] { return held.load(); }, 2000ms));
  auto b = start_host(lan, 1, {"beta", {"list bass", "search zzz"}, ""});
  ASSERT_TRUE(b->wait_ready()) << b->log();
  ASSERT_TRUE(a->wait_for("^error: could not connect to peer on port 8022$", 8000ms))
      << a->log();
  holder.reset();  // B's server takes the port at its next try, within 5 s
  ASSERT_TRUE(wait_until([&] { return !links(*a).empty() && !links(*b).empty(); }, 12000ms))
      << a->log() << "----\n" << b->log();
  auto la = links(*a), lb = links(*b);
  ASSERT_EQ(la.size(), 1u) << show(la);
  EXPECT_EQ(la[0].peer_port, la[0].port + 1) << "A opened the connection";
  expect_complementary(la, lab::Lan::address(0), lb, lab::Lan::address(1));
}

TEST(VashseekPd, OutletsWireAudioBothWays) {
  struct stat st;
  if (stat((plugin_dir() + "/vashrx~" + plugin_suffix()).c_str(), &st) != 0)
    GTEST_SKIP() << "vashrx~ is not built";
  lab::Lan lan(2);
  NEED_LAN(lan);
  auto a = start_host(lan, 0, {"alpha", {"list keys"}, "0.25"});
  auto b = start_host(lan, 1, {"beta", {"list bass", "search zzz"}, "-0.5"});
  ASSERT_TRUE(a->wait_ready()) << a->log();
  ASSERT_TRUE(b->wait_ready()) << b->log();
  std::this_thread::sleep_for(2500ms);
  a->send("seek search bass");
  ASSERT_TRUE(wait_until([&] { return !links(*a).empty() && !links(*b).empty(); }, 10000ms))
      << a->log() << "----\n" << b->log();
  // Nothing typed: each side now plays what the other sends.
  EXPECT_TRUE(a->wait_for("^rxval: -0\\.5$", 10000ms)) << a->log();
  EXPECT_TRUE(b->wait_for("^rxval: 0\\.25$", 10000ms)) << b->log();
  EXPECT_TRUE(a->lines_matching("couldn't create").empty()) << a->log();
}

TEST(VashseekPd, DeletingTheObjectStopsItPromptly) {
  lab::Lan lan(1);
  NEED_LAN(lan);
  // The object lives in [pd box]; clearing the subpatch runs its free method while its
  // workers wait in accept, receive, a sleep and the search's accept.
  Patch inner;
  int seek = inner.obj("vashseek solo");
  int lb = inner.obj("loadbang");
  int msg = inner.msg("list x, search zzz");
  inner.connect(lb, 0, msg, 0);
  inner.connect(msg, 0, seek, 0);
  Patch p;
  p.subpatch("box", inner);
  int clear = p.msg("; pd-box clear");
  p.control("clear", clear);
  PdOptions opts;
  opts.prefix = lan.exec(0);
  opts.control_netns = lan.host(0);
  PdProcess pd(p, opts);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  auto listening = [&](int port) {
    std::string cmd = "ip netns exec " + lan.host(0) + " ss -Htln 'sport = :" +
                      std::to_string(port) + "' | grep -q LISTEN";
    return std::system(cmd.c_str()) == 0;
  };
  ASSERT_TRUE(wait_until([&] { return listening(8022) && listening(8026); }, 5000ms))
      << pd.log();
  std::this_thread::sleep_for(300ms);
  auto t0 = Clock::now();
  pd.send("clear bang");
  ASSERT_TRUE(sync(pd, 3000ms));
  EXPECT_LT(std::chrono::duration_cast<Ms>(Clock::now() - t0).count(), 1000) << pd.log();
  EXPECT_FALSE(listening(8022));
  EXPECT_FALSE(listening(8026));
  EXPECT_TRUE(pd.lines_matching("close socket error|did not cancel").empty()) << pd.log();
  EXPECT_TRUE(pd.running());
}

TEST(VashseekPd, NamesAndTagsOnTheConsole) {
  lab::Lan lan(1);
  NEED_LAN(lan);
  Patch p;
  int drawn = p.obj("vashseek");
  int clipped = p.obj("vashseek abcdefghijk");
  p.control("seek", drawn);
  (void)clipped;
  PdOptions opts;
  opts.prefix = lan.exec(0);
  opts.control_netns = lan.host(0);
  PdProcess pd(p, opts);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  pd.send("seek addtag " + std::string(64, 't'));
  pd.send("seek addtag " + std::string(63, 't'));
  pd.send("seek addtag x");
  ASSERT_TRUE(sync(pd));
  EXPECT_EQ(pd.lines_matching("^vashseek: your name is: [0-9A-Za-z]{9}$").size(), 1u) << pd.log();
  EXPECT_EQ(
      pd.lines_matching("^error: vashseek: warning: name \\(1st arg\\) too long, clipped to 10char$")
          .size(),
      1u)
      << pd.log();
  // The first tag does not fit, the second fills the list, the third no longer fits.
  EXPECT_EQ(pd.lines_matching("^error: vashseek: tag string too long$").size(), 2u) << pd.log();
  EXPECT_TRUE(pd.lines_matching("couldn't create|no method").empty()) << pd.log();
}

TEST(VashseekPd, TheSameSecretPairsAndStrangersGetNothing) {
  lab::Lan lan(4);
  NEED_LAN(lan);
  // A searches for bass. B has the same secret, C none (and takes up every announcement it
  // hears), D another one; all three carry the tag.
  auto a = start_host(lan, 0, {"alpha", {"list keys", "secret pair-w0rd", "search zzz"}, ""});
  auto b = start_host(lan, 1, {"beta", {"list bass", "secret pair-w0rd", "search zzz"}, ""});
  auto c = start_host(lan, 2, {"gamma", {"list bass"}, ""});
  auto d = start_host(lan, 3, {"delta", {"list bass", "secret other-w0rd", "search zzz"}, ""});
  for (auto* pd : {a.get(), b.get(), c.get(), d.get()}) ASSERT_TRUE(pd->wait_ready()) << pd->log();
  std::this_thread::sleep_for(2500ms);  // every negotiation server listens
  a->send("seek search bass");
  ASSERT_TRUE(wait_until([&] { return !links(*a).empty() && !links(*b).empty(); }, 15000ms))
      << a->log() << "----\n" << b->log();
  std::this_thread::sleep_for(1500ms);
  auto la = links(*a), lb = links(*b);
  ASSERT_EQ(la.size(), 1u) << show(la) << "\n" << a->log();
  EXPECT_EQ(la[0].peer, lab::Lan::address(1));
  expect_complementary(la, lab::Lan::address(0), lb, lab::Lan::address(1));
  EXPECT_TRUE(links(*c).empty()) << c->log();
  EXPECT_TRUE(links(*d).empty()) << d->log();
  for (auto* pd : {a.get(), b.get(), c.get(), d.get()}) {
    EXPECT_TRUE(pd->lines_matching("pair-w0rd|other-w0rd").empty()) << "the secret was shown\n"
                                                                    << pd->log();
    EXPECT_TRUE(pd->lines_matching("couldn't create|no method").empty()) << pd->log();
  }
  EXPECT_EQ(a->lines_matching("^vashseek: secret set$").size(), 1u) << a->log();
}

TEST(VashseekPd, HostilePeersDoNotDelayAPairing) {
  lab::Lan lan(3);
  NEED_LAN(lan);
  auto a = start_host(lan, 0, {"alpha", {"list bass", "secret pair-w0rd", "search zzz"}, ""});
  auto b = start_host(lan, 1, {"beta", {"list keys", "secret pair-w0rd", "search zzz"}, ""});
  ASSERT_TRUE(a->wait_ready()) << a->log();
  ASSERT_TRUE(b->wait_ready()) << b->log();
  std::this_thread::sleep_for(2500ms);  // both negotiation servers listen
  // From host 2 a stranger keeps A's negotiation port as busy as it can.
  const std::string ia = lab::Lan::address(0);
  Stranger s(lan, 2, [ia](const std::atomic<bool>& stop) { hostile(stop, ia); });
  std::this_thread::sleep_for(3000ms);  // the flood is on
  ASSERT_TRUE(s.joined());
  b->send("seek search bass");
  // The bound: the stranger's negotiation in progress (5 s) and the pairing's own steps.
  ASSERT_TRUE(wait_until([&] { return !links(*a).empty() && !links(*b).empty(); }, 12000ms))
      << a->log() << "----\n" << b->log();
  auto la = links(*a), lb = links(*b);
  ASSERT_EQ(la.size(), 1u) << show(la);
  EXPECT_EQ(la[0].peer, lab::Lan::address(1));
  expect_complementary(lb, lab::Lan::address(1), la, lab::Lan::address(0));
  EXPECT_TRUE(a->lines_matching("connect " + lab::Lan::address(2)).empty()) << a->log();
}
