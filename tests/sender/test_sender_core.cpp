// The sender core without Pd: the worker's life, port handling and the packet assembly.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "pd_harness.h"
#include "sender_core.h"

using namespace vash;
using namespace std::chrono_literals;

namespace {

// Records the lines as vashtx~ shows them.
struct RecordingHost : SenderHost {
  std::vector<std::string> lines;
  std::vector<float> states;
  void say(Cause c, const char* text) override {
    const std::string l = std::string("vashtx~: ") + text;
    lines.push_back(cause_line(c).level == Level::kError ? "error: " + l : l);
  }
  void state(float v) override { states.push_back(v); }
};

// Runs the hand-over in this thread until `done` holds or two seconds pass.
template <typename F>
bool drain_until(SenderCore& core, RecordingHost& h, F done) {
  for (int i = 0; i < 200 && !done(); i++) {
    std::this_thread::sleep_for(10ms);
    core.drain(h);
  }
  return done();
}

in_addr loopback() {
  in_addr a;
  a.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Feeds whole blocks of a ramp (channel c gets 1000 * c + frame number).
struct Feeder {
  std::vector<std::vector<float>> ch;
  float t = 0;
  Feeder(int nch, int n) : ch(nch, std::vector<float>(n)) {}
  void block(SenderCore& core, RecordingHost& h) {
    std::vector<const float*> in;
    for (size_t c = 0; c < ch.size(); c++) {
      for (size_t i = 0; i < ch[c].size(); i++) ch[c][i] = 1000.0f * c + t + i;
      in.push_back(ch[c].data());
    }
    t += ch[0].size();
    core.perform(static_cast<int>(ch[0].size()), in.data(), h);
  }
};

}  // namespace

TEST(SenderCore, ObjectFreedWhileTheWorkerResolvesIsReleasedByTheWorker) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  Resolver slow = [&](const std::string&, in_addr* out) {
    std::unique_lock<std::mutex> g(m);
    entered = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    *out = loopback();
    return true;
  };
  const int before = SenderCore::live_instances();
  {
    auto core = std::make_shared<SenderCore>(2, 128, slow);
    RecordingHost h;
    core->connect("slow.example", 9000, h);
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, 2s, [&] { return entered; }));
  }  // the object goes away while its worker still waits for the name
  EXPECT_EQ(SenderCore::live_instances(), before + 1) << "the worker keeps the core alive";
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 200 && SenderCore::live_instances() != before; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(SenderCore::live_instances(), before) << "the core leaked after the worker ended";
}

TEST(SenderCore, AStoppedWorkerGivesUpAfterItsLookup) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Resolver slow = [released](const std::string&, in_addr* out) {
    released.wait();
    *out = loopback();
    return true;
  };
  vt::UdpPeer peer;
  auto core = std::make_shared<SenderCore>(1, 128, slow);
  RecordingHost h;
  core->connect("127.0.0.1", static_cast<float>(peer.port()), h);
  core->stop();  // the object is freed while the name is looked up
  release.set_value();
  for (int i = 0; i < 200 && core->worker_running(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(core->worker_running());
  EXPECT_FALSE(core->connected());
  core->drain(h);
  EXPECT_TRUE(h.lines.empty()) << h.lines.front();
  EXPECT_TRUE(h.states.empty());
}

TEST(SenderCore, FailedLookupIsReportedAndTheNextConnectIsAccepted) {
  bool resolvable = false;
  Resolver r = [&](const std::string&, in_addr* out) {
    *out = loopback();
    return resolvable;
  };
  auto core = std::make_shared<SenderCore>(1, 128, r);
  RecordingHost h;
  core->connect("nowhere", 9000, h);
  ASSERT_TRUE(drain_until(*core, h, [&] { return !core->worker_running(); }));
  core->drain(h);
  EXPECT_EQ(h.lines, std::vector<std::string>{"vashtx~: bad host?"});
  EXPECT_TRUE(h.states.empty());
  resolvable = true;
  core->connect("somewhere", 9000, h);
  ASSERT_TRUE(drain_until(*core, h, [&] { return !h.states.empty(); }));
  EXPECT_EQ(h.states, std::vector<float>{1});
  EXPECT_EQ(h.lines.back(), "vashtx~: connected host somewhere on port 9000");
}

// A port is 1..65535, 0 (or a fraction of one) the default; any other number is refused with
// one line, never wrapped round, and leaves the host, the port and the link as they were.
TEST(SenderCore, PortsOutsideTheirRangeAreRefusedAndChangeNothing) {
  struct Case {
    float port;
    int used;  // the port connected to; 0: refused
  } cases[] = {{65535.5f, 65535}, {1, 1}, {0, 8000}, {0.5f, 8000}, {-0.5f, 8000},
               {70000, 0},        {65536, 0}, {-5, 0}, {-1, 0}, {1e10f, 0}, {NAN, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    auto core = std::make_shared<SenderCore>(1);
    RecordingHost h;
    core->connect("127.0.0.1", c.port, h);
    if (c.used) {
      ASSERT_TRUE(drain_until(*core, h, [&] { return !h.states.empty(); }));
      EXPECT_EQ(h.lines, std::vector<std::string>{"vashtx~: connected host 127.0.0.1 on port " +
                                                  std::to_string(c.used)});
      continue;
    }
    char want[160];
    snprintf(want, sizeof want,
             "error: vashtx~: connect to port %g refused: ports are 1 to 65535 (0 or none: 8000)",
             static_cast<double>(c.port));
    EXPECT_EQ(h.lines, std::vector<std::string>{want});
    EXPECT_FALSE(core->worker_running());
    EXPECT_EQ(core->info().host, "localhost") << "the host stays";
  }
  // The last port stays: a float 1 after a refusal reconnects to it, and packets arrive there.
  vt::UdpPeer peer;
  auto core = std::make_shared<SenderCore>(1);
  RecordingHost h;
  core->connect("127.0.0.1", static_cast<float>(peer.port()), h);
  ASSERT_TRUE(drain_until(*core, h, [&] { return h.states.size() == 1; }));
  core->connect("127.0.0.1", 70000, h);
  EXPECT_TRUE(core->connected()) << "a refused port leaves the link open";
  core->disconnect(h);
  core->connect("elsewhere", -5, h);
  core->onoff(1, h);
  ASSERT_TRUE(drain_until(*core, h, [&] { return h.states.size() == 3; }));
  EXPECT_EQ(h.states, (std::vector<float>{1, 0, 1}));
  EXPECT_EQ(h.lines.back(), "vashtx~: connected host 127.0.0.1 on port " + std::to_string(peer.port()));
  Feeder f(1, 64);
  f.block(*core, h);
  f.block(*core, h);
  EXPECT_TRUE(peer.recv(1000ms).has_value()) << "nothing arrived on the last port";
}

// format: a known word sets the format from the next packet on; any other is refused with one
// line and the format in use stays. The tester (names_compressed false) knows mp3 and aac as
// no more than other words.
TEST(SenderCore, FormatWordsSetOrAreRefused) {
  struct Case {
    const char* word;
    bool names_compressed;
    const char* line;
    const char* format;  // in effect after the next packet boundary, having been 16bit
  } cases[] = {
      {"8bit", true, "vashtx~: format set to 8bit", "_8bit_"},
      {"floaty", true, "vashtx~: format set to floaty", "_float_"},
      {"24bit", true, "error: vashtx~: format 24bit refused: float, 16bit or 8bit", "_16bit_"},
      {"", true, "error: vashtx~: format  refused: float, 16bit or 8bit", "_16bit_"},
      {"16", true, "error: vashtx~: format 16 refused: float, 16bit or 8bit", "_16bit_"},
      {"mp3", true, "error: vashtx~: not compiled with mp3 support", "_16bit_"},
      {"aac", true, "error: vashtx~: not compiled with aac support", "_16bit_"},
      {"mp3", false, "error: vashtx~: format mp3 refused: float, 16bit or 8bit", "_16bit_"},
      {"float", false, "vashtx~: format set to float", "_float_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + (c.names_compressed ? "" : " (tester)"));
    auto core = std::make_shared<SenderCore>(1);
    RecordingHost h;
    Feeder f(1, 64);
    core->format("16bit", h);
    f.block(*core, h);
    f.block(*core, h);
    ASSERT_STREQ(core->info().format, "_16bit_");
    h.lines.clear();
    core->format(c.word, h, c.names_compressed);
    EXPECT_EQ(h.lines, std::vector<std::string>{c.line});
    f.block(*core, h);
    f.block(*core, h);
    EXPECT_STREQ(core->info().format, c.format);
  }
}

TEST(SenderCore, AssemblyFollowsBlockSizeChangesAndCountsUnsentPackets) {
  vt::UdpPeer peer;
  auto core = std::make_shared<SenderCore>(2);
  RecordingHost h;
  Feeder f1(2, 1);
  for (int i = 0; i < 128 * 3; i++) f1.block(*core, h);  // block size 1: 128 blocks a packet
  EXPECT_EQ(core->packet_count(), 3);
  EXPECT_FALSE(peer.recv(0ms)) << "sent while not connected";

  core->connect("127.0.0.1", static_cast<float>(peer.port()), h);
  ASSERT_TRUE(drain_until(*core, h, [&] { return !h.states.empty(); }));
  EXPECT_EQ(core->packet_count(), 0) << "connect restarts the count";
  Feeder f32(2, 32);
  f32.block(*core, h);  // half-way into a packet of block size 1: restarts at block 0
  f32.block(*core, h);
  f32.block(*core, h);
  f32.block(*core, h);
  auto hd = peer.recv(1000ms);
  auto pl = peer.recv(1000ms);
  ASSERT_TRUE(hd && pl);
  stream_tag t;
  std::memcpy(&t, hd->data(), 24);
  EXPECT_EQ(t.counter, 1);
  EXPECT_EQ(t.framesize, 1024);
  ASSERT_EQ(pl->size(), 1024u);
  float first[2];
  std::memcpy(first, pl->data(), 8);
  EXPECT_EQ(first[0], f32.t - 128) << "the packet starts with the first block of size 32";
  EXPECT_EQ(first[1], 1000 + f32.t - 128);
}

TEST(SenderCore, ChannelRequestsAreClampedToTheInlets) {
  auto core = std::make_shared<SenderCore>(2);
  RecordingHost h;
  core->channels(5, h);
  core->channels(33, h);  // out of range: silent
  core->channels(-1, h);
  EXPECT_EQ(h.lines, std::vector<std::string>{"vashtx~: channels set to 2"});
}

namespace {

// Waits until the worker has left its result for Pd's thread (the hand-over is readable).
bool worker_reported(SenderCore& core) {
  pollfd p{core.wakeup_fd(), POLLIN, 0};
  return poll(&p, 1, 2000) == 1;
}

}  // namespace

// A link to a port where nothing listens: the worker connects at once, the first send is
// refused by the far end. Whatever the DSP does in between, Pd must see the connection line
// and the 1 before the failure and the 0.
TEST(SenderCore, ConnectionIsReportedBeforeAnySendOrItsFailure) {
  for (int attempt = 0; attempt < 20; attempt++) {
    const int dead = vt::free_udp_port();
    auto core = std::make_shared<SenderCore>(1);
    RecordingHost h;
    core->connect("127.0.0.1", static_cast<float>(dead), h);
    ASSERT_TRUE(worker_reported(*core));
    Feeder f(1, 64);
    for (int i = 0; i < 8; i++) f.block(*core, h);  // four packets before Pd's thread drains
    EXPECT_TRUE(h.lines.empty()) << attempt << ": " << h.lines.front();
    EXPECT_TRUE(h.states.empty()) << attempt;
    core->drain(h);
    ASSERT_EQ(h.states, std::vector<float>{1}) << attempt;
    ASSERT_EQ(h.lines.size(), 1u) << attempt;
    EXPECT_EQ(h.lines[0], "vashtx~: connected host 127.0.0.1 on port " + std::to_string(dead));
    for (int i = 0; i < 200 && h.states.size() < 2; i++) {
      f.block(*core, h);
      if (i % 2) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(h.states, (std::vector<float>{1, 0})) << attempt;
    EXPECT_NE(h.lines.back().find("Connection refused (111)"), std::string::npos) << h.lines.back();
  }
}

// channels 0 sends a header and an empty payload: every byte asked of the send was sent.
TEST(SenderCore, AnEmptyPayloadIsSentWithoutClosingTheLink) {
  vt::UdpPeer peer;
  auto core = std::make_shared<SenderCore>(2);
  RecordingHost h;
  core->connect("127.0.0.1", static_cast<float>(peer.port()), h);
  ASSERT_TRUE(drain_until(*core, h, [&] { return !h.states.empty(); }));
  core->channels(0, h);
  Feeder f(2, 64);
  for (int i = 0; i < 6; i++) f.block(*core, h);  // one packet of 2 channels, two of none
  EXPECT_EQ(h.states, std::vector<float>{1}) << h.lines.back();
  EXPECT_TRUE(core->connected());
  std::vector<size_t> sizes;
  while (auto d = peer.recv(200ms)) sizes.push_back(d->size());
  EXPECT_EQ(sizes, (std::vector<size_t>{24, 1024, 24, 0, 24, 0}));
}

// A host that runs perform inside a real-time tick defers the report of a failed send: the
// tick only stops sending; the line and the 0 come when the host asks for them, once, and
// what the object does in between (a disconnect, the hand-over) neither reports the failed
// link twice nor lets anything overtake its report.
TEST(SenderCore, AFailedSendIsReportedWhenTheHostAsksOnce) {
  struct DeferringHost : RecordingHost {
    int deferred = 0;
    bool defer_failure() override {
      deferred++;
      return true;
    }
  };
  for (bool via_drain : {false, true}) {
    const int dead = vt::free_udp_port();
    auto core = std::make_shared<SenderCore>(1);
    DeferringHost h;
    core->connect("127.0.0.1", static_cast<float>(dead), h);
    ASSERT_TRUE(drain_until(*core, h, [&] { return !h.states.empty(); }));
    Feeder f(1, 64);
    for (int i = 0; i < 400 && !h.deferred; i++) {
      f.block(*core, h);
      if (i % 2) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(h.deferred, 1) << via_drain;
    EXPECT_FALSE(core->connected());
    for (int i = 0; i < 8; i++) f.block(*core, h);  // no more sends, no second failure
    core->disconnect(h);
    EXPECT_EQ(h.deferred, 1);
    EXPECT_EQ(h.states, std::vector<float>{1}) << "reported inside the tick";
    EXPECT_EQ(h.lines.size(), 1u) << h.lines.back();
    if (via_drain)
      core->drain(h);  // a hand-over of Pd's thread before the host's clock
    else
      EXPECT_TRUE(core->report_failure(h));
    EXPECT_FALSE(core->report_failure(h)) << "reported twice";
    ASSERT_EQ(h.states, (std::vector<float>{1, 0})) << via_drain;
    ASSERT_EQ(h.lines.size(), 2u);
    EXPECT_NE(h.lines[1].find("Connection refused (111)"), std::string::npos) << h.lines[1];
    EXPECT_EQ(h.lines[1].rfind("vashtx~: send ", 0), 0u) << h.lines[1];
  }
}

// mtu n: the payload leaves in datagrams of at most n bytes, the same bytes in the same order
// as the one datagram of mtu 0; a value out of range is refused and the last one kept.
TEST(SenderCore, AnMtuCutsThePayloadIntoDatagramsOfItsSize) {
  struct Case {
    int channels;
    const char* format;
    float mtu;
    std::vector<size_t> sizes;  // of one packet's datagrams
  };
  const std::vector<size_t> full32(11, 1472);
  std::vector<size_t> float32 = {24};
  float32.insert(float32.end(), full32.begin(), full32.end());
  float32.push_back(16384 - 11 * 1472);
  const Case cases[] = {
      {2, "float", 0, {24, 1024}},
      {2, "float", 1472, {24, 1024}},
      {2, "float", 1024, {24, 1024}},
      {2, "float", 1000, {24, 1000, 24}},
      {8, "16bit", 1000, {24, 1000, 1000, 48}},
      {32, "8bit", 1024, {24, 1024, 1024, 1024, 1024}},
      {1, "8bit", 64, {24, 64, 64}},
      {32, "float", 1472, float32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " " + c.format + " mtu " + std::to_string(int(c.mtu)));
    std::vector<uint8_t> bytes[2];
    for (int cut = 0; cut < 2; cut++) {
      vt::UdpPeer peer;
      auto core = std::make_shared<SenderCore>(c.channels);
      RecordingHost h;
      core->format(c.format, h);
      if (cut) core->mtu(c.mtu, h);
      core->connect("127.0.0.1", static_cast<float>(peer.port()), h);
      ASSERT_TRUE(drain_until(*core, h, [&] { return !h.states.empty(); }));
      Feeder f(c.channels, 64);
      for (int i = 0; i < 4; i++) f.block(*core, h);  // two packets: the format is the second's
      // The first packet goes as float, in this many datagrams.
      const size_t len = static_cast<size_t>(c.channels) * 512;
      const size_t piece = cut && c.mtu > 0 ? static_cast<size_t>(c.mtu) : len;
      const size_t first = 1 + (len + piece - 1) / piece;
      std::vector<size_t> sizes;
      for (size_t k = 0; auto d = peer.recv(200ms); k++) {
        if (k < first) continue;
        sizes.push_back(d->size());
        if (sizes.size() > 1) bytes[cut].insert(bytes[cut].end(), d->begin(), d->end());
      }
      if (cut) {
        EXPECT_EQ(sizes, c.sizes);
      }
      EXPECT_EQ(h.states, std::vector<float>{1});
    }
    EXPECT_EQ(bytes[0], bytes[1]) << "the pieces are the payload";
  }
  RecordingHost h;
  SenderCore core(1);
  core.mtu(1472, h);
  for (float bad : {1.0f, 63.0f, -1.0f, 65508.0f, 1e9f}) core.mtu(bad, h);
  ASSERT_EQ(h.lines.size(), 6u);
  EXPECT_EQ(h.lines[0], "vashtx~: mtu 1472: a packet's payload goes in datagrams of at most that many bytes");
  EXPECT_EQ(h.lines[1], "error: vashtx~: mtu 1 refused: 0 (one datagram) or 64 to 65507 bytes");
  core.mtu(0, h);
  EXPECT_EQ(h.lines.back(), "vashtx~: mtu 0: a packet's payload goes in one datagram");
}

// keep 1: a far end that refuses (nothing listens on its port) does not end the link. The
// first refusal says so once and reports 0; once something listens again the packets reach
// it at once, and after two seconds of sends that go through the link reports 1. A second run
// of refusals soon after reports 0 again without a second line. keep 0 closes as ever.
TEST(SenderCore, KeepHoldsALinkThatTheFarEndRefuses) {
  const int port = vt::free_udp_port();
  auto core = std::make_shared<SenderCore>(1);
  RecordingHost h;
  core->keep(1, h);
  core->set_samplerate(44100);
  core->connect("127.0.0.1", static_cast<float>(port), h);
  ASSERT_TRUE(drain_until(*core, h, [&] { return !h.states.empty(); }));
  Feeder f(1, 64);
  auto feed_until = [&](auto done, int blocks) {
    for (int i = 0; i < blocks && !done(); i++) {
      f.block(*core, h);
      if (i % 8 == 0) std::this_thread::sleep_for(1ms);
    }
    return done();
  };
  ASSERT_TRUE(feed_until([&] { return h.states.size() == 2; }, 2000));
  EXPECT_EQ(h.states, (std::vector<float>{1, 0}));
  EXPECT_TRUE(core->connected());
  const auto said = [&](const char* text) {
    return std::count_if(h.lines.begin(), h.lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(said("send data: Connection refused (111): nothing listens there now; the link is kept (keep 1)") +
                said("send tag: Connection refused (111): nothing listens there now; the link is kept (keep 1)"),
            1) << h.lines.back();
  for (int i = 0; i < 200; i++) f.block(*core, h);  // refusals go on: nothing more is said
  EXPECT_EQ(h.states.size(), 2u);
  {
    vt::UdpPeer far(port);
    int got = 0;
    ASSERT_TRUE(feed_until([&] {
      while (far.recv(0ms)) got++;
      return h.states.size() == 3;
    }, 4000));
    EXPECT_EQ(h.states.back(), 1);
    EXPECT_GT(got, 600) << "the packets reached the far end before it was reported";
    EXPECT_EQ(said("vashtx~: sends go through again"), 1);
  }
  ASSERT_TRUE(feed_until([&] { return h.states.size() == 4; }, 2000));
  EXPECT_EQ(h.states.back(), 0);
  EXPECT_EQ(said("nothing listens there now"), 1) << "a second line within 10 s";
  core->keep(0, h);
  ASSERT_TRUE(feed_until([&] { return !core->connected(); }, 2000));
  EXPECT_EQ(h.states.back(), 0);
  EXPECT_NE(h.lines.back().find("Connection refused (111)"), std::string::npos) << h.lines.back();
  EXPECT_EQ(h.lines.back().find("kept"), std::string::npos) << h.lines.back();
}
