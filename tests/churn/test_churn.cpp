// Churn: a few hundred create/free cycles of each class in one Pd, by dynamic patching,
// while each object does its work: a vashtx~ connects and streams, a vashrx~ binds and
// takes a stream, a vashlat~ connects to itself and measures, a vashseek searches and
// negotiates with a peer on a second host. After every cycle the subpatch is cleared, which
// frees the object in whatever state it has reached (a worker still connecting, a packet
// half read, a negotiation half done).
//
// Checked: the Pd process's threads and open descriptors come back exactly to where they were
// after a warm-up, and its resident size within a small tolerance for the allocator (a
// leaked object, worker, socket or buffer per cycle shows hundreds of times over); and the
// work really happened during the cycles (packets arrived, were received, latencies and
// negotiations came out). Under a sanitizer runtime (its shadow memory and quarantine) the
// resident size is not judged.
//
// VASH_CHURN_CYCLES sets the cycles per class (default 300).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "netlab.h"
#include "pd_harness.h"
#include "stream_format.h"

using namespace vt;

namespace {

struct ProcStats {
  long rss_kb = -1;
  int threads = -1;
  int fds = -1;
};

// The pd process that runs this patch: its command line names the patch's folder.
pid_t find_pd(const PdProcess& pd) {
  const std::string needle = pd.dir() + "/main.pd";
  DIR* d = opendir("/proc");
  if (!d) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The first word is pd's own (a prefix such as ip or env has exec'd into it).
    if (cmd.find(needle) != std::string::npos && cmd.find("-nogui") != std::string::npos &&
        cmd.rfind("ip", 0) != 0 && cmd.rfind("env", 0) != 0)
      found = pid;
  }
  closedir(d);
  return found;
}

ProcStats stats(pid_t pid) {
  ProcStats s;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    s.fds = 0;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') s.fds++;
    closedir(d);
  }
  return s;
}

std::string show(const ProcStats& s) {
  return std::to_string(s.rss_kb) + " kB resident, " + std::to_string(s.threads) + " threads, " +
         std::to_string(s.fds) + " descriptors";
}

// Waits until threads and descriptors have held still for a while (workers of freed objects
// finish on their own); returns what it then measured.
ProcStats settle(pid_t pid, Ms quiet = 500ms, Ms most = 10000ms) {
  ProcStats last = stats(pid);
  auto still_since = Clock::now();
  const auto end = Clock::now() + most;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    const ProcStats now = stats(pid);
    if (now.threads != last.threads || now.fds != last.fds) still_since = Clock::now();
    last = now;
    if (Clock::now() - still_since >= quiet) break;
  }
  return last;
}

bool under_sanitizer() {
  const char* p = std::getenv("VASH_PD_PRELOAD");
  return p && *p;
}

int cycles() {
  const char* c = std::getenv("VASH_CHURN_CYCLES");
  const int n = c ? std::atoi(c) : 0;
  return n > 0 ? n : 300;
}

// A Pd with an empty subpatch [pd churn] that the test fills and clears, a way in to the
// object under test ("in <message>"), and its outputs printed as "out: ...".
struct ChurnPatch {
  Patch p;
  ChurnPatch() {
    p.subpatch("churn", Patch());
    p.control("churn", p.obj("s pd-churn"));
    p.control("in", p.obj("s churn-in"));
    p.print(p.obj("r churn-out"), 0, "out");
    p.dsp_on_load();
  }
};

// One class's churn: `make` fills the subpatch with the object (index 1 after [r churn-in])
// and starts its work; then after `linger` the subpatch is cleared.
class Churn {
 public:
  Churn(PdProcess& pd) : pd_(pd) {}

  // The object, its way in, the printing of `outlets` and a signal source.
  void object(const std::string& text, std::initializer_list<int> outlets) {
    send("churn obj 10 10 r churn-in");   // 0
    send("churn obj 10 40 " + text);      // 1
    send("churn obj 10 80 s churn-out");  // 2
    send("churn obj 150 10 osc~ 440");    // 3
    send("churn connect 0 0 1 0");
    for (int o : outlets) send("churn connect 1 " + std::to_string(o) + " 2 0");
  }
  void signal_into(int inlets) {
    for (int i = 0; i < inlets; i++) send("churn connect 3 0 1 " + std::to_string(i));
  }
  void send(const std::string& m) { pd_.send(m); }
  void clear() { send("churn clear"); }
  bool sync() { return vt::sync(pd_); }

 private:
  PdProcess& pd_;
};

// Runs `cycle` warm-up cycles, measures, runs the cycles, measures again, and checks that
// threads, descriptors and resident size came back.
template <typename Cycle>
void churn(PdProcess& pd, const std::string& what, Cycle cycle) {
  const pid_t pid = find_pd(pd);
  ASSERT_GT(pid, 0) << "no pd process found";
  Churn c(pd);
  const int n = cycles(), warm = n / 10 + 10;
  for (int i = 0; i < warm; i++) {
    cycle(c, i);
    ASSERT_TRUE(c.sync()) << pd.log();
  }
  const ProcStats before = settle(pid);
  const auto start = Clock::now();
  for (int i = 0; i < n; i++) {
    cycle(c, warm + i);
    ASSERT_TRUE(c.sync()) << "cycle " << i << "\n" << pd.log();
    ASSERT_TRUE(pd.running()) << "pd ended at cycle " << i << "\n" << pd.log();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ProcStats after = settle(pid);
  // Descriptors and threads of the last freed objects may take a moment longer.
  for (int i = 0; i < 50 && (after.threads != before.threads || after.fds != before.fds); i++) {
    std::this_thread::sleep_for(100ms);
    after = stats(pid);
  }
  std::printf("[ churn    ] %s: %d cycles in %.1f s; after %d warm-up cycles: %s; after the cycles: %s\n",
              what.c_str(), n, secs, warm, show(before).c_str(), show(after).c_str());
  EXPECT_EQ(after.threads, before.threads) << "threads left by freed objects";
  EXPECT_EQ(after.fds, before.fds) << "descriptors left by freed objects";
  if (under_sanitizer()) {
    std::printf("[ churn    ] resident size not judged under a sanitizer runtime\n");
  } else {
    // The allocator keeps some of what was freed; an object lost per cycle costs far more.
    const long tolerance = 2048 + before.rss_kb / 20;
    EXPECT_LE(after.rss_kb - before.rss_kb, tolerance)
        << "resident size grew by " << after.rss_kb - before.rss_kb << " kB over " << n << " cycles";
  }
}

// The last lines of a console, for a failure message.
std::string tail(const PdProcess& pd, size_t n = 60) {
  const std::vector<std::string> l = pd.lines();
  std::string out;
  for (size_t i = l.size() > n ? l.size() - n : 0; i < l.size(); i++) out += l[i] + "\n";
  return out;
}

int count(const PdProcess& pd, const std::string& re) {
  return static_cast<int>(pd.lines_matching(re).size());
}

std::mt19937& rng() {
  static std::mt19937 r(12345);
  return r;
}
Ms linger(int most_ms) { return Ms(std::uniform_int_distribution<int>(0, most_ms)(rng())); }

// A stream of 2-channel float packets of `frames` frames to `port`, from a thread, until
// stopped.
class Feeder {
 public:
  Feeder(int port, int frames) : th_([this, port, frames] {
      UdpPeer out;
      vash::stream_tag t{};
      t.byte_order = 1;
      t.format = vash::FORMAT_FLOAT;
      t.channels = 2;
      t.framesize = frames * 2 * 4;
      std::vector<uint8_t> payload(static_cast<size_t>(t.framesize), 0);
      while (!stop_) {
        t.counter++;
        out.send_to(port, &t, sizeof t);
        out.send_to(port, payload.data(), payload.size());
        std::this_thread::sleep_for(2ms);
      }
    }) {}
  ~Feeder() {
    stop_ = true;
    th_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread th_;
};

}  // namespace

TEST(Churn, SenderConnectsAndStreams) {
  UdpPeer sink;
  ChurnPatch cp;
  PdProcess pd(cp.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  std::atomic<bool> stop{false};
  std::atomic<long> datagrams{0};
  std::thread reader([&] {
    while (!stop)
      if (sink.recv(20ms)) datagrams++;
  });
  churn(pd, "vashtx~ 32", [&](Churn& c, int i) {
    c.object("vashtx~ 32", {0});
    c.signal_into(2);
    // Now and then by name, so that the worker resolves one.
    c.send(std::string("in connect ") + (i % 3 ? "127.0.0.1 " : "localhost ") + std::to_string(sink.port()));
    std::this_thread::sleep_for(linger(12));
    c.clear();
  });
  stop = true;
  reader.join();
  const int connected = count(pd, "vashtx~: connected host");
  std::printf("[ churn    ] vashtx~: %d connections, %ld datagrams received\n", connected,
              datagrams.load());
  EXPECT_GT(connected, 0) << tail(pd);
  EXPECT_GT(datagrams.load(), 0) << "nothing was streamed\n" << tail(pd);
}

TEST(Churn, ReceiverBindsAndTakesAStream) {
  const int port = free_udp_port();
  Feeder feed(port, 128);
  ChurnPatch cp;
  PdProcess pd(cp.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  churn(pd, "vashrx~ 32 16", [&](Churn& c, int i) {
    c.object("vashrx~ 32 16", {});
    c.send("in port " + std::to_string(port));
    if (i % 2) c.send("in follow 1");
    std::this_thread::sleep_for(linger(12));
    c.send("in print");
    c.clear();
  });
  std::regex packets("packets = ([0-9]+)");
  int with_packets = 0;
  for (const std::string& l : pd.lines_matching("^vashrx~: channels = ")) {
    std::smatch m;
    if (std::regex_search(l, m, packets) && std::stoi(m[1]) > 0) with_packets++;
  }
  std::printf("[ churn    ] vashrx~: %d objects had received packets when freed\n", with_packets);
  EXPECT_GT(with_packets, 0) << "no object received anything\n" << tail(pd);
}

TEST(Churn, TesterMeasuresItself) {
  const int port = free_udp_port();
  ChurnPatch cp;
  PdProcess pd(cp.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  churn(pd, "vashlat~ 1", [&](Churn& c, int) {
    c.object("vashlat~ 1", {6});
    c.signal_into(2);
    c.send("in port " + std::to_string(port));
    c.send("in reset 0.125");
    c.send("in connect 127.0.0.1 " + std::to_string(port));
    std::this_thread::sleep_for(linger(30));
    c.clear();
  });
  const int outputs = count(pd, "^out: -?[0-9.e+-]+$");
  std::printf("[ churn    ] vashlat~: %d numbers on its outlets\n", outputs);
  EXPECT_GT(outputs, 0) << "no measurement came out\n" << tail(pd);
}

TEST(Churn, DiscoverySearchesAndNegotiates) {
  lab::Lan lan(2);
  if (!lan.ok()) GTEST_SKIP() << "needs root and ip netns (a LAN of two hosts)";
  Patch peer;
  int s = peer.obj("vashseek peer");
  // The peer answers searches for its tag but wants none of the churned objects itself (its
  // own search text matches none of their announcements), so it never runs off to negotiate
  // with one that is about to go.
  int tag = peer.msg("addtag churn, search none-such");
  int lb = peer.obj("loadbang");
  peer.connect(lb, 0, tag, 0);
  peer.connect(tag, 0, s, 0);
  peer.print(s, 0, "peerport");
  peer.dsp_on_load();
  PdOptions po;
  po.prefix = lan.exec(1);
  po.control_netns = lan.host(1);
  PdProcess other(peer, po);
  ASSERT_TRUE(other.wait_ready()) << other.log();

  ChurnPatch cp;
  PdOptions o;
  o.prefix = lan.exec(0);
  o.control_netns = lan.host(0);
  PdProcess pd(cp.p, o);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  // The peer's negotiation server listens a moment after its creation.
  std::this_thread::sleep_for(2500ms);
  churn(pd, "vashseek", [&](Churn& c, int i) {
    c.object("vashseek", {0, 1});
    c.send("in addtag churn");
    if (i % 4 != 3) c.send("in search churn");
    std::this_thread::sleep_for(linger(250));
    c.clear();
  });
  const int negotiated = count(pd, "^out: port ");
  std::printf("[ churn    ] vashseek: %d negotiations completed (the peer saw %d)\n", negotiated,
              count(other, "^peerport: port "));
  EXPECT_GT(negotiated, 0) << "no negotiation completed\n" << tail(pd) << "--- the peer:\n" << tail(other);
}
