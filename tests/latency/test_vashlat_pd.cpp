// vashlat~ in the real Pd: a measuring and an echo tester on loopback, block sizes, the
// console, hostile datagrams and outlets fed back into the object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "pd_harness.h"
#include "rx_rig.h"
#include "signal_capture.h"
#include "stream_format.h"
#include "wire_packets.h"

using namespace vt;
using vash::stream_tag;

namespace {

constexpr int kFrames = 256;  // frames per tester packet
constexpr double kRate = 44100;

// The last lines of a console that may hold thousands of per-block outputs.
std::string tail(const PdProcess& pd, size_t n = 40) {
  auto l = pd.lines();
  std::string s;
  for (size_t i = l.size() > n ? l.size() - n : 0; i < l.size(); i++) s += l[i] + "\n";
  return s;
}

float value_of(const std::string& line) {
  return std::strtof(line.c_str() + line.find(':') + 1, nullptr);
}

// One latency output: latency, received counter, packet count.
struct Triple {
  float lat, ctr, cnt;
};

// Reads the latency outputs printed as "<p>lat:", "<p>ctr:", "<p>cnt:"; false when they are not
// in that order, three at a time. The tester is still running while its console is read, so
// the last output may have only its first lines in yet: that one is left out.
bool triples(const PdProcess& pd, const std::string& p, std::vector<Triple>* out) {
  auto lines = pd.lines_matching("^" + p + "(lat|ctr|cnt): ");
  const std::string want[3] = {p + "lat: ", p + "ctr: ", p + "cnt: "};
  for (size_t i = 0; i < lines.size(); i += 3) {
    const size_t n = std::min<size_t>(3, lines.size() - i);
    for (size_t k = 0; k < n; k++)
      if (lines[i + k].compare(0, want[k].size(), want[k]) != 0) return false;
    if (n < 3) break;  // the output being printed
    out->push_back({value_of(lines[i]), value_of(lines[i + 1]), value_of(lines[i + 2])});
  }
  return true;
}

// The three numbers of one latency output agree: a positive latency is (count - counter) x
// 256 frames / sample rate (to the six digits Pd prints), -0.1 comes with a counter not older
// than the count.
void expect_agrees(const Triple& x, const char* who) {
  if (x.lat == -0.1f) {
    EXPECT_LE(x.cnt, x.ctr) << who << ": -0.1 with counter " << x.ctr << ", count " << x.cnt;
    return;
  }
  const double want = (x.cnt - x.ctr) * kFrames / kRate;
  EXPECT_GT(x.cnt, x.ctr) << who;
  EXPECT_NEAR(x.lat, want, want * 1e-4) << who << ": latency " << x.lat << " from counter "
                                        << x.ctr << " and count " << x.cnt;
}

// Waits until `n` console lines match `re`.
bool wait_count(const PdProcess& pd, const std::string& re, size_t n, Ms timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pd.lines_matching(re).size() >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pd.lines_matching(re).size() >= n;
}

// Adds to `p` a stereo ramp source (channel 0 counts frames from 1, channel 1 is its negation)
// and returns the two signal objects.
std::pair<int, int> add_ramp(Patch& p) {
  int one = p.obj("sig~ 1");
  int ramp = p.obj("rpole~ 1");
  p.connect(one, 0, ramp, 0);
  int neg = p.obj("*~ -1");
  p.connect(ramp, 0, neg, 0);
  return {ramp, neg};
}

// Adds `object` (a tester) to `p` with a new ramp on its two inlets. Returns the object, and
// the ramp in *ramp when asked.
int add_fed(Patch& p, const std::string& object, int* ramp = nullptr) {
  auto [r, neg] = add_ramp(p);
  int t = p.obj(object);
  p.connect(r, 0, t, 0);
  p.connect(neg, 0, t, 1);
  if (ramp) *ramp = r;
  return t;
}

// The recorded outlets must be the measuring tester's own ramp: channel 1 exactly the negated
// channel 0 and, once the stream plays, whole frame numbers that advance by one per frame.
// Returns the share of frames that continue the previous one.
double check_returned_ramp(const std::vector<std::vector<float>>& cap, float* first_value) {
  EXPECT_EQ(cap.size(), 2u);
  if (cap.size() != 2) return 0;
  const auto& l = cap[0];
  const auto& r = cap[1];
  size_t steps = 0, pairs = 0;
  *first_value = 0;
  for (size_t i = 0; i < l.size(); i++) {
    EXPECT_EQ(r[i], -l[i]) << "frame " << i;
    EXPECT_EQ(l[i], std::floor(l[i])) << "frame " << i << " is not a frame number";
    if (r[i] != -l[i] || l[i] != std::floor(l[i])) return 0;
    if (*first_value == 0) *first_value = l[i];
    if (i && l[i - 1] != 0 && l[i] != 0) {
      pairs++;
      if (l[i] == l[i - 1] + 1) steps++;
    }
  }
  return pairs ? static_cast<double>(steps) / pairs : 0;
}

// The latency outputs t[from, to) of a running pair in packets of 256 frames: one value, give or
// take a packet of scheduling jitter, apart from the outputs that follow a header read (the
// header-at-write-index rule reads the newest header there, and the one a ring's length older
// once its payload is in). Returns the median.
double steady_packets(const std::vector<Triple>& t, size_t from, size_t to) {
  const double packet = 256 / kRate;
  std::vector<double> steady;
  std::map<float, int> per_count;
  for (size_t i = from; i < to; i++) {
    steady.push_back(t[i].lat / packet);
    per_count[t[i].cnt]++;
  }
  if (steady.size() < 100) {
    ADD_FAILURE() << "too few outputs: " << steady.size();
    return 0;
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const size_t half = steady.size() / 2;
  const double m = median(steady);
  const double m1 = median({steady.begin(), steady.begin() + half});
  const double m2 = median({steady.begin() + half, steady.end()});
  EXPECT_GT(m, 0);
  EXPECT_LE(std::fabs(std::round(m1) - std::round(m2)), 1) << "the latency drifts: " << m1 << " then " << m2 << " packets";
  const auto near = std::count_if(steady.begin(), steady.end(),
                                  [&](double v) { return std::fabs(std::round(v) - std::round(m)) <= 1; });
  EXPECT_GE(near, static_cast<long>(steady.size() * 9 / 10)) << "median " << m << " packets";
  // Every played block emits once, and a packet leaves every 4 blocks: so each packet count
  // shows in 4 outputs, apart from blocks lost to an underrun.
  int four = 0;
  for (auto& [cnt, n] : per_count) four += n == 4;
  EXPECT_GE(four, static_cast<int>(per_count.size() * 9 / 10));
  return m;
}

}  // namespace

// ---- the measuring set-up: two Pd processes on loopback ----

TEST(VashlatPd, MeasuringAndEchoProcessesMeasureASteadyLatency) {
  const int pa = free_udp_port(), pb = free_udp_port();

  Patch pm;  // measuring tester A, fed with a ramp
  int a = add_fed(pm, "vashlat~ 1");
  pm.print(a, 6, "lat");
  pm.print(a, 4, "ctr");
  pm.print(a, 5, "cnt");
  pm.print(a, 2, "state");
  SignalCapture returned(pm, SignalCapture::outlets(a, 2), 8192, "returned");
  pm.control("a", a);
  pm.dsp_on_load();

  Patch pe;  // echo tester B
  int b = pe.obj("vashlat~ 2");
  pe.print(b, 6, "elat");
  pe.print(b, 4, "ectr");
  pe.print(b, 5, "ecnt");
  pe.print(b, 2, "state");
  pe.control("b", b);
  pe.dsp_on_load();

  PdProcess echo(pe);
  PdProcess meas(pm);
  ASSERT_TRUE(echo.wait_ready()) << echo.log();
  ASSERT_TRUE(meas.wait_ready()) << meas.log();
  ASSERT_TRUE(open_port(echo, "b", pb));
  ASSERT_TRUE(open_port(meas, "a", pa));
  echo.send("b connect 127.0.0.1 " + std::to_string(pa));
  meas.send("a connect 127.0.0.1 " + std::to_string(pb));
  ASSERT_TRUE(echo.wait_for("^state: 1")) << echo.log();
  ASSERT_TRUE(meas.wait_for("^state: 1")) << meas.log();

  ASSERT_TRUE(meas.wait_for("^lat: ", 5000ms)) << tail(meas) << tail(echo);
  std::this_thread::sleep_for(3000ms);
  ASSERT_TRUE(returned.start(meas));
  std::this_thread::sleep_for(400ms);  // 8192 frames
  auto cap = returned.save(meas);

  std::vector<Triple> t;
  ASSERT_TRUE(triples(meas, "", &t)) << "outputs out of order\n" << tail(meas);
  ASSERT_GT(t.size(), 1000u) << tail(meas);
  // Each output's latency is a whole number of packets of 256 frames at 44100 Hz (whatever
  // the block size), never more than the counters it came
  // with show (the count only grows after the computation). The one exception is -0.1: an
  // echo that stamps the header it has just read can return a number before the next packet
  // is counted, and the value computed at that header says so.
  const double packet = 256 / kRate;
  for (const Triple& x : t) {
    if (x.lat == -0.1f) continue;
    const double packets = x.lat / packet;
    ASSERT_NEAR(packets, std::round(packets), 1e-3) << x.lat;
    ASSERT_LE(std::round(packets), x.cnt - x.ctr) << x.lat << " " << x.ctr << " " << x.cnt;
  }
  // And each output's counter and count are the ones its latency comes from, in both testers.
  for (const Triple& x : t) expect_agrees(x, "measuring");
  std::vector<Triple> e;
  ASSERT_TRUE(triples(echo, "e", &e)) << "echo outputs out of order\n" << tail(echo);
  EXPECT_GT(e.size(), 1000u) << tail(echo);
  for (const Triple& x : e) expect_agrees(x, "echo");
  // Steady state: skip the first third (the rings fill and wrap).
  const double m = steady_packets(t, t.size() / 3, t.size());
  printf("latency: median %g s (%g packets) over %zu outputs\n", m * packet, m, t.size() * 2 / 3);

  float first = 0;
  ASSERT_EQ(cap.size(), 2u);
  const double continued = check_returned_ramp(cap, &first);
  EXPECT_GT(first, 0) << "nothing returned";
  EXPECT_GT(continued, 0.95);

  // A reconnect restarts the measuring tester's numbering. Numbers stamped before it are still
  // on their way and read as -0.1 until the new numbering overtakes them; then the latency is
  // what it was: the echo returns the measuring tester's numbers, not numbers of its own.
  const size_t before = t.size();
  meas.send("a 0");
  meas.send("a 1");
  ASSERT_TRUE(meas.wait_for("^state: 0", 3000ms)) << tail(meas);
  ASSERT_TRUE(wait_count(meas, "^state: 1", 2, 3000ms)) << tail(meas);
  std::this_thread::sleep_for(2000ms);
  t.clear();
  ASSERT_TRUE(triples(meas, "", &t)) << "outputs out of order\n" << tail(meas);
  ASSERT_GT(t.size(), before + 1000) << tail(meas);
  EXPECT_TRUE(std::any_of(t.begin() + before, t.end(), [](const Triple& x) { return x.lat == -0.1f; }))
      << "the returned numbers did not follow the restarted count";
  const double again = steady_packets(t, before + (t.size() - before) / 2, t.size());
  EXPECT_LE(std::fabs(std::round(again) - std::round(m)), 1)
      << "before " << m << " packets, after the reconnect " << again;
}

// The reading checked against the sound itself: the measuring tester's outlets return its own
// ramp, so the ramp's value minus the returned value is the round trip in frames. The reading
// counts the trip there and back with the echo's wait in its ring; adding the measuring ring's
// own wait (its threshold's packets) must give that delay within one packet. The echo's
// outlets carry nothing meanwhile.
TEST(VashlatPd, ReadingAgreesWithTheDelayOfTheReturnedSound) {
  struct Case {
    const char* reset;  // of both testers
    int threshold;
  } cases[] = {{"0.125", 1}, {"0.375", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reset);
    const int pa = free_udp_port(), pb = free_udp_port();
    Patch pm;
    int ramp;
    int a = add_fed(pm, "vashlat~ 1", &ramp);
    pm.print(a, 6, "lat");
    SignalCapture sound(pm, {{ramp, 0}, {a, 0}}, 8192, "sound");
    pm.control("a", a);
    pm.dsp_on_load();

    Patch pe;
    int b = add_fed(pe, "vashlat~ 2");  // the echo's inlets carry a signal it must not pass on
    SignalCapture echo_out(pe, SignalCapture::outlets(b, 2), 4096, "echo");
    pe.control("b", b);
    pe.dsp_on_load();

    // Where the system allows it both Pds run under SCHED_FIFO, as a studio machine would:
    // a busy machine otherwise stretches the round trip by late ticks, which the packet count
    // and the sound see differently.
    const bool rt = std::system("chrt -f 10 true >/dev/null 2>&1") == 0;
    PdOptions opts;
    if (rt) opts.prefix = {"chrt", "-f", "10"};
    PdProcess echo(pe, opts), meas(pm, opts);
    ASSERT_TRUE(echo.wait_ready()) << echo.log();
    ASSERT_TRUE(meas.wait_ready()) << meas.log();
    echo.send(std::string("b reset ") + c.reset);
    meas.send(std::string("a reset ") + c.reset);
    ASSERT_TRUE(open_port(echo, "b", pb));
    ASSERT_TRUE(open_port(meas, "a", pa));
    echo.send("b connect 127.0.0.1 " + std::to_string(pa));
    meas.send("a connect 127.0.0.1 " + std::to_string(pb));
    ASSERT_TRUE(meas.wait_for("^lat: ", 5000ms)) << tail(meas) << tail(echo);
    std::this_thread::sleep_for(1500ms);
    const size_t mark = meas.line_count();
    ASSERT_TRUE(sound.start(meas));
    ASSERT_TRUE(echo_out.start(echo));
    std::this_thread::sleep_for(400ms);
    auto got = sound.save(meas);
    auto silent = echo_out.save(echo);
    ASSERT_EQ(got.size(), 2u);
    std::vector<double> delays;
    for (size_t i = 0; i < got[0].size(); i++)
      if (got[1][i] > 0) delays.push_back(got[0][i] - got[1][i]);
    ASSERT_GT(delays.size(), 4000u) << "the sound did not come back";
    std::sort(delays.begin(), delays.end());
    const double delay = delays[delays.size() / 2];
    std::vector<double> readings;
    for (const std::string& l : meas.lines_matching("^lat: ", mark)) readings.push_back(value_of(l));
    ASSERT_GT(readings.size(), 100u);
    std::sort(readings.begin(), readings.end());
    const double reading = readings[readings.size() / 2] * kRate;
    printf("threshold %d: reading %.0f frames + ring %d = %.0f, returned sound %.0f frames late\n",
           c.threshold, reading, c.threshold * kFrames, reading + c.threshold * kFrames, delay);
    // The reading and the sound are read at different moments of a packet's journey, so they
    // agree to within a packet; without real-time priority a loaded machine adds a packet's
    // worth of scheduling to either.
    EXPECT_NEAR(reading + c.threshold * kFrames, delay, rt ? kFrames : 2 * kFrames);
    ASSERT_EQ(silent.size(), 2u);
    for (const auto& ch : silent)
      EXPECT_TRUE(std::all_of(ch.begin(), ch.end(), [](float v) { return v == 0.0f; }))
          << "the echo's outlets carry a signal";
  }
}

// ---- the object and its messages ----

TEST(VashlatPd, AlwaysTwoSignalInletsAndSevenOutlets) {
  Patch p;
  for (const char* arg : {"", "1", "2.7", "-5"}) {
    int sig = p.obj("sig~ 0");
    int t = p.obj(std::string("vashlat~ ") + arg);
    p.connect(sig, 0, t, 1);  // the right signal inlet
    p.connect(sig, 0, t, 2);  // one past it
    int f = p.obj("f");
    p.connect(t, 6, f, 0);    // the latency outlet
    p.connect(t, 7, f, 0);    // one past it
  }
  PdProcess pd(p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  EXPECT_TRUE(pd.lines_matching("couldn't create").empty()) << pd.log();
  // Exactly the two one-past connections of each object fail.
  EXPECT_EQ(pd.lines_matching("connection failed").size(), 2u * 4) << pd.log();
}

TEST(VashlatPd, MessagesAndConsole) {
  Patch p;
  int t = p.obj("vashlat~ 1");
  p.print(t, 2, "state");
  p.print(t, 3, "info");
  p.print(t, 5, "rinfo");
  p.control("t", t);
  PdProcess pd(p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  const std::string port = std::to_string(free_udp_port());
  const std::string msgs[] = {"bang", "print", "format mp3", "format aac", "format floaty",
                              "format foo", "format 16bit", "channels 1", "channels 33", "channels -1",
                              "kick", "reset", "reset 0.5", "reset 0.1", "reset 0.99", "reset 5",
                              "reset -1", "print", "port", "port 70000", "port " + port, "kick",
                              "connect localhost 70000", "0", "disconnect"};
  for (const std::string& m : msgs) pd.send("t " + m);
  pd.send("ping");
  ASSERT_TRUE(pd.wait_for("^listening to port number " + port + "$")) << pd.log();
  ASSERT_TRUE(wait_count(pd, "kicking", 2, 2000ms)) << pd.log();
  ASSERT_TRUE(sync(pd));
  std::vector<std::string> want = {
      "info: format _float_",
      "info: channels 2",
      "info: framesize 0",
      "info: bitrate 0",
      "rinfo: overflow 0",
      "rinfo: underflow 0",
      "rinfo: queuesize 0",
      "rinfo: average 0",
      "info: ipaddr localhost",
      "vashlat~: last size = 0, avg size = 0, 0 underflows, 0 overflows",
      "vashlat~: channels = 0, framesize = 0, packets = 0",
      "vashlat~: LATENCY = 0",
      // mp3 and aac are words the tester does not know, like any other
      "error: vashlat~: format mp3 refused: float, 16bit or 8bit",
      "error: vashlat~: format aac refused: float, 16bit or 8bit",
      "vashlat~: format set to floaty",
      "error: vashlat~: format foo refused: float, 16bit or 8bit",
      "vashlat~: format set to 16bit",
      "vashlat~: channels set to 1",
      "error: vashrx~: kicking clients in UDP mode not possible",
      // reset: the fraction of the 8-slot ring to fill first, as 1 to 7 packets
      "vashrx~: set buffer to 0.5 (4 frames)",
      "vashrx~: set buffer to 0.1 (1 frames)",
      "vashrx~: set buffer to 0.99 (7 frames)",
      "vashrx~: set buffer to 1 (7 frames)",
      "vashrx~: set buffer to 0 (1 frames)",
      // the history holds the threshold from before the last reset
      "vashlat~: last size = 0, avg size = 7, 0 underflows, 0 overflows",
      "vashlat~: channels = 0, framesize = 0, packets = 0",
      "vashlat~: LATENCY = 0",
      // no port 0 (the system's pick) and no wrapping round: nothing is opened
      "error: vashlat~: port 0 refused: ports are 1 to 65535",
      "error: vashlat~: port 70000 refused: ports are 1 to 65535",
      "vashlat: creating UDP socket!",
      "listening to port number " + port,
      "error: vashrx~: kicking clients in UDP mode not possible",
      "error: vashlat~: connect to port 70000 refused: ports are 1 to 65535 (0 or none: 8020)",
  };
  // (A kernel that grants less receive buffer than asked adds a line of its own.)
  auto got = pd.lines_matching("^(error: )?(vashlat|vashrx(?!~: receive buffer)|listening|info|rinfo|state)");
  EXPECT_EQ(got, want) << pd.log();
}

TEST(VashlatPd, ConnectDefaultsToPort8020AndAFloatConnects) {
  Patch p;
  int t = p.obj("vashlat~ 1");
  p.print(t, 2, "state");
  p.print(t, 3, "info");
  p.control("t", t);
  PdProcess pd(p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  pd.send("t 1");  // before any connect: localhost on the tester's default port
  ASSERT_TRUE(pd.wait_for("^state: 1$")) << pd.log();
  EXPECT_TRUE(pd.wait_for("^vashlat~: connected host localhost on port 8020$", 0ms)) << pd.log();
  pd.send("t connect");
  ASSERT_TRUE(pd.wait_for("^vashlat~: already connected$")) << pd.log();
  pd.send("t 0");
  ASSERT_TRUE(pd.wait_for("^state: 0$")) << pd.log();
  pd.send("t connect 127.0.0.1 0");
  ASSERT_TRUE(pd.wait_for("^vashlat~: connected host 127.0.0.1 on port 8020$")) << pd.log();
  pd.send("t bang");
  EXPECT_TRUE(pd.wait_for("^info: ipaddr 127.0.0.1$")) << pd.log();
}

TEST(VashlatPd, AModeOtherThanOneOrTwoIsRefusedAtDspStart) {
  UdpPeer peer;
  Patch p;
  int bad = p.obj("vashlat~");
  int echo = p.obj("vashlat~ 2.7");
  int meas = p.obj("vashlat~ 1");
  p.control("bad", bad);
  p.control("echo", echo);
  p.control("meas", meas);
  p.dsp_on_load();
  PdProcess pd(p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  ASSERT_TRUE(pd.wait_for("^error: vashlat~: creation argument can be either 1 or 2$")) << pd.log();
  pd.send("bad connect 127.0.0.1 " + std::to_string(peer.port()));
  ASSERT_TRUE(pd.wait_for("connected host")) << pd.log();
  EXPECT_FALSE(peer.recv(300ms).has_value()) << "a tester without a mode sent";
  pd.send("meas connect 127.0.0.1 " + std::to_string(peer.port()));
  EXPECT_TRUE(peer.recv(1000ms).has_value()) << "the measuring tester sends from the start";
  EXPECT_EQ(pd.lines_matching("creation argument").size(), 1u) << pd.log();
}

// ---- block sizes ----

// A measuring and an echo tester in one [pd net] running at `block`, talking over loopback.
// The measuring tester's last latency output is kept in [f] objects ("q bang" prints them
// as "lat:", "ctr:", "cnt:"), its outputs are counted ("n:"), and its signal outlets can be
// recorded (`capture`).
struct PairPatch {
  Patch p;
  std::optional<SignalCapture> capture;
  PairPatch(int block, int capture_frames = 8192, bool feedback = false) {
    Patch in;
    in.obj("block~ " + std::to_string(block));
    int a = add_fed(in, "vashlat~ 1");
    int b = in.obj("vashlat~ 2");
    capture.emplace(in, SignalCapture::outlets(a, 2), capture_frames, "cap");
    in.connect(in.obj("r a"), 0, a, 0);
    in.connect(in.obj("r b"), 0, b, 0);
    int q = in.obj("r q");
    const char* names[3] = {"lat", "ctr", "cnt"};
    const int outlets[3] = {6, 4, 5};
    for (int k = 0; k < 3; k++) {
      int f = in.obj("f");
      in.connect(a, outlets[k], f, 1);
      in.connect(q, 0, f, 0);
      in.connect(f, 0, in.obj(std::string("print ") + names[k]), 0);
    }
    // Output counter: every latency output bangs it.
    int tb = in.obj("t b");
    in.connect(a, 6, tb, 0);
    int cf = in.obj("f");
    int inc = in.obj("+ 1");
    in.connect(tb, 0, cf, 0);
    in.connect(cf, 0, inc, 0);
    in.connect(inc, 0, cf, 1);
    int nq = in.obj("r nq");
    int shown = in.obj("f");
    in.connect(inc, 0, shown, 1);
    in.connect(nq, 0, shown, 0);
    in.connect(shown, 0, in.obj("print n"), 0);
    in.connect(a, 2, in.obj("print astate"), 0);
    in.connect(b, 2, in.obj("print bstate"), 0);
    if (feedback) {
      // Every message outlet of both testers, and of a third one whose link fails, straight
      // back into a message that takes the object's lock.
      int c = in.obj("vashlat~ 1");
      in.connect(in.obj("r c"), 0, c, 0);
      in.connect(c, 2, in.obj("print cstate"), 0);
      std::pair<int, std::vector<int>> back[] = {{a, {2, 4, 5, 6}}, {b, {2, 4, 5, 6}}, {c, {2}}};
      for (auto& [obj, outs] : back) {
        int tb = in.obj("t b");
        int host = in.msg("host localhost");
        for (int o : outs) in.connect(obj, o, tb, 0);
        in.connect(tb, 0, host, 0);
        in.connect(host, 0, obj, 0);
      }
    }
    // Block size changes: "bs N" then a DSP restart.
    int bs = in.obj("r bs");
    int set = in.msg("set $1");
    in.connect(bs, 0, set, 0);
    in.connect(set, 0, 0, 0);  // object 0 is the block~
    p.subpatch("net", in);
    for (const char* n : {"a", "b", "c", "q", "nq", "bs"})
      p.control(n, p.obj(std::string("s ") + n));
    p.dsp_on_load();
  }
};

// Starts the pair: ports first, so that no packet meets a closed port.
void start_pair(PdProcess& pd, int pa, int pb) {
  ASSERT_TRUE(open_port(pd, "a", pa));
  ASSERT_TRUE(open_port(pd, "b", pb));
  pd.send("a connect 127.0.0.1 " + std::to_string(pb));
  pd.send("b connect 127.0.0.1 " + std::to_string(pa));
  ASSERT_TRUE(pd.wait_for("^astate: 1")) << pd.log();
  ASSERT_TRUE(pd.wait_for("^bstate: 1")) << pd.log();
}

// Prints the kept outputs and returns them.
std::optional<Triple> query(PdProcess& pd) {
  size_t mark = pd.line_count();
  pd.send("q bang");
  auto c = pd.wait_for("^cnt: ", 2000ms, mark);
  if (!c) return std::nullopt;
  auto l = pd.lines();
  Triple t{};
  for (size_t i = mark; i <= *c; i++) {
    if (l[i].rfind("lat: ", 0) == 0) t.lat = value_of(l[i]);
    if (l[i].rfind("ctr: ", 0) == 0) t.ctr = value_of(l[i]);
  }
  t.cnt = value_of(l[*c]);
  return t;
}

// Waits until the measuring tester of a PairPatch has emitted a positive latency.
bool measuring(PdProcess& pd, Ms timeout = 5000ms) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    auto t = query(pd);
    if (t && t->lat > 0) return true;
  }
  return false;
}

class PairBlockSize : public ::testing::TestWithParam<int> {};

TEST_P(PairBlockSize, EchoReturnsTheMeasuringStreamAndTheLatencyCountsWholePackets) {
  const int block = GetParam();
  PairPatch pp(block);
  PdProcess pd(pp.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  start_pair(pd, free_udp_port(), free_udp_port());

  // The latency is a whole number of 256-frame packets, whatever the block size.
  bool positive = false;
  auto end = Clock::now() + 5000ms;
  while (!positive && Clock::now() < end) {
    std::this_thread::sleep_for(200ms);
    auto t = query(pd);
    ASSERT_TRUE(t) << pd.log();
    if (t->lat > 0) {
      positive = true;
      expect_agrees(*t, "measuring");
      const double packets = t->lat * kRate / kFrames;
      EXPECT_NEAR(packets, std::round(packets), 1e-3) << t->lat;
      EXPECT_GE(std::round(packets), 1);
    }
  }
  EXPECT_TRUE(positive) << pd.log();
  // The counter and count kept from the last output are the ones its latency comes from.
  for (int i = 0; positive && i < 10; i++) {
    std::this_thread::sleep_for(30ms);
    auto t = query(pd);
    ASSERT_TRUE(t) << pd.log();
    expect_agrees(*t, ("block " + std::to_string(block)).c_str());
  }

  ASSERT_TRUE(pp.capture->start(pd));
  std::this_thread::sleep_for(400ms);
  float first = 0;
  auto cap = pp.capture->save(pd);
  const double continued = check_returned_ramp(cap, &first);
  EXPECT_GT(first, 0) << "nothing returned";
  EXPECT_GT(continued, 0.95) << "the returned stream is not the measuring tester's input";
  EXPECT_TRUE(pd.lines_matching("^error").empty()) << pd.log();
}

INSTANTIATE_TEST_SUITE_P(DividersOf256, PairBlockSize,
                         ::testing::Values(1, 2, 4, 8, 16, 32, 64, 128, 256));

class RefusedBlock : public ::testing::TestWithParam<int> {};

TEST_P(RefusedBlock, BothModesRefuseAndStaySilent) {
  UdpPeer peer;
  PairPatch pp(GetParam());
  PdProcess pd(pp.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  // One refusal per object at DSP start.
  const std::string refusal =
      "^error: vashlat~: signal vector size too large \\(needs to be even divisor of 256\\)$";
  ASSERT_TRUE(wait_count(pd, refusal, 2, 3000ms)) << pd.log();
  pd.send("a connect 127.0.0.1 " + std::to_string(peer.port()));
  ASSERT_TRUE(pd.wait_for("^astate: 1")) << pd.log();
  EXPECT_FALSE(peer.recv(300ms).has_value()) << "a refused tester sent";
  EXPECT_EQ(pd.lines_matching(refusal).size(), 2u) << pd.log();
}

INSTANTIATE_TEST_SUITE_P(NotDividers, RefusedBlock, ::testing::Values(48, 512));

TEST(VashlatPd, ABlockSizeChangePostsBothResizeLinesOnce) {
  PairPatch pp(64);
  PdProcess pd(pp.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  start_pair(pd, free_udp_port(), free_udp_port());
  ASSERT_TRUE(measuring(pd)) << pd.log();
  EXPECT_TRUE(pd.lines_matching("resize").empty()) << "the start at 64 is not a change";
  pd.send("bs 128");
  pd.send("dsp 1");
  // The measuring tester's two parts each see the change once; the echo, playing again at the
  // new size, reports both as well.
  ASSERT_TRUE(wait_count(pd, "^vashlat: Buffer resize$", 2, 3000ms)) << pd.log();
  ASSERT_TRUE(wait_count(pd, "^vashlat~: frame resize required$", 2, 3000ms)) << pd.log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pd.lines_matching("^vashlat: Buffer resize$").size(), 2u) << pd.log();
  EXPECT_EQ(pd.lines_matching("^vashlat~: frame resize required$").size(), 2u) << pd.log();
  // And the pair measures on at the new size.
  auto t0 = query(pd);
  std::this_thread::sleep_for(300ms);
  auto t1 = query(pd);
  ASSERT_TRUE(t0 && t1);
  EXPECT_GT(t1->cnt, t0->cnt);
}

// ---- the wire, and what arrives ----

namespace {

std::vector<uint8_t> header_bytes(int32_t counter, int channels = 2, int32_t framesize = 2048,
                                  int format = vash::FORMAT_FLOAT, int byte_order = 1) {
  stream_tag t{};
  t.byte_order = static_cast<uint8_t>(byte_order);
  t.format = static_cast<int8_t>(format);
  t.counter = counter;
  t.channels = static_cast<int8_t>(channels);
  t.framesize = framesize;
  std::vector<uint8_t> b(sizeof t);
  std::memcpy(b.data(), &t, sizeof t);
  return b;
}

// 256 stereo float frames: channel 0 counts from `start`, channel 1 is its negation.
std::vector<uint8_t> ramp_payload(float start) {
  std::vector<uint8_t> b(kFrames * 2 * 4);
  for (int f = 0; f < kFrames; f++) {
    float v[2] = {start + f, -(start + f)};
    std::memcpy(&b[f * 8], v, 8);
  }
  return b;
}

// A tester packet: header and a ramp_payload.
std::vector<Datagram> ramp_packet(int32_t counter, float start, int format = vash::FORMAT_FLOAT) {
  return {header_bytes(counter, 2, 2048, format), ramp_payload(start)};
}

// A single tester in `mode`, its outputs printed, controlled as "t".
struct TesterRig : RxRig {
  explicit TesterRig(int mode, bool dsp = true) : RxRig("vashlat~ " + std::to_string(mode), "t") {
    patch.print(obj, 6, "lat");
    patch.print(obj, 4, "ctr");
    patch.print(obj, 5, "cnt");
    patch.print(obj, 2, "state");
    patch.print(obj, 3, "info");
    patch.print(obj, 5, "rinfo");
    if (dsp) patch.dsp_on_load();
  }
  void feed_packet(int32_t counter, float start, int format = vash::FORMAT_FLOAT) {
    feed(ramp_packet(counter, start, format));
  }
};

}  // namespace

TEST(VashlatPd, MeasuringPacketsAre256FramesNumberedByTheCount) {
  UdpPeer peer;
  Patch p;
  int t = add_fed(p, "vashlat~ 1");
  p.control("t", t);
  p.dsp_on_load();
  PdProcess pd(p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  pd.send("t connect 127.0.0.1 " + std::to_string(peer.port()));
  auto pk = receive_packets(peer, 6, 3000ms);
  ASSERT_EQ(pk.size(), 6u) << pd.log();
  for (size_t k = 0; k < pk.size(); k++) {
    const Packet& q = pk[k];
    EXPECT_EQ(q.tag.byte_order, 1);
    EXPECT_EQ(q.tag.format, vash::FORMAT_FLOAT);
    EXPECT_EQ(q.tag.channels, 2);
    EXPECT_EQ(q.tag.framesize, 2048);
    ASSERT_EQ(q.payload.size(), 2048u);
    for (int f = 0; f < kFrames; f++) {
      ASSERT_EQ(sample(q, f, 1), -sample(q, f, 0));
      if (f) {
        ASSERT_EQ(sample(q, f, 0), sample(q, f - 1, 0) + 1) << "packet " << k;
      }
    }
    if (k) {
      EXPECT_EQ(q.tag.counter, pk[k - 1].tag.counter + 1);
      EXPECT_EQ(sample(q, 0, 0), sample(pk[k - 1], kFrames - 1, 0) + 1);
    } else {
      EXPECT_GE(q.tag.counter, 1) << "the count starts again at connect";
    }
  }
  struct Case {
    const char* format;
    int code, framesize;
  } cases[] = {{"16bit", vash::FORMAT_16BIT, 1024}, {"8bit", vash::FORMAT_8BIT, 512}};
  for (const Case& c : cases) {
    pd.send(std::string("t format ") + c.format);
    bool seen = false;
    for (int i = 0; i < 20 && !seen; i++)
      for (auto& q : receive_packets(peer, 1, 500ms))
        if (q.tag.format == c.code) {
          seen = true;
          EXPECT_EQ(q.tag.framesize, c.framesize);
          EXPECT_EQ(q.payload.size(), static_cast<size_t>(c.framesize));
        }
    EXPECT_TRUE(seen) << c.format;
  }
}

TEST(VashlatPd, BadHeadersAreRefusedAndTheNextDatagramIsAHeaderAgain) {
  TesterRig rig(1);
  ASSERT_TRUE(rig.start());
  PdProcess& pd = rig.pd();
  struct Case {
    std::vector<uint8_t> datagram;
    const char* line;
  } cases[] = {
      {std::vector<uint8_t>(20, 1), "^error: vashrx~: got incomplete header tag$"},
      {header_bytes(7, 3), "^error: vashlat~: incoming stream has too many channels \\(3\\)$"},
      {header_bytes(7, 127), "^error: vashlat~: incoming stream has too many channels \\(127\\)$"},
      {header_bytes(7, -1), "^error: vashlat~: bad header \\(framesize 2048, channels -1\\)"},
      {header_bytes(7, 2, 2049), "^error: vashlat~: bad header \\(framesize 2049, channels 2\\)"},
      {header_bytes(7, 2, -4), "^error: vashlat~: bad header \\(framesize -4, channels 2\\)"},
      // Read byte-swapped, 2048 becomes 524288.
      {header_bytes(7, 2, 2048, vash::FORMAT_FLOAT, 0),
       "^error: vashlat~: bad header \\(framesize 524288, channels 2\\)"},
      {{}, nullptr},  // an empty datagram is dropped without a word
  };
  int32_t counter = 100;
  for (const Case& c : cases) {
    size_t mark = pd.line_count();
    pd.send("t reset");
    std::this_thread::sleep_for(20ms);
    rig.feed(c.datagram);
    if (c.line) {
      ASSERT_TRUE(pd.wait_for(c.line, 2000ms, mark)) << pd.log();
    }
    // Two good packets right after: both are read as header and payload, none swallowed.
    rig.feed_packet(++counter, 1);
    rig.feed_packet(++counter, 257);
    std::this_thread::sleep_for(30ms);
    pd.send("t print");
    ASSERT_TRUE(pd.wait_for("^vashlat~: channels = 0, framesize = 0, packets = 2$", 2000ms, mark))
        << (c.line ? c.line : "empty datagram") << "\n" << pd.log();
  }
  // And they play: a third packet reaches the start-up threshold.
  size_t mark = pd.line_count();
  rig.feed_packet(++counter, 513);
  ASSERT_TRUE(pd.wait_for("^cnt: ", 2000ms, mark)) << pd.log();
}

class Hostile : public ::testing::TestWithParam<int> {};

TEST_P(Hostile, ThousandsOfHostileDatagramsThenAValidStreamStillPlays) {
  const int mode = GetParam();
  UdpPeer back;
  TesterRig rig(mode);
  ASSERT_TRUE(rig.start());
  PdProcess& pd = rig.pd();
  if (mode == 2) {
    pd.send("t connect 127.0.0.1 " + std::to_string(back.port()));
    ASSERT_TRUE(pd.wait_for("^state: 1")) << pd.log();
  }
  std::mt19937 rng(20261222);
  const int32_t sizes[] = {-1, -2048, 0, 1, 24, 2047, 2048, 2049, 4096, INT32_MAX, INT32_MIN};
  std::vector<uint8_t> buf;
  for (int i = 0; i < 4000; i++) {
    switch (rng() % 4) {
      case 0:  // noise of any length
        buf.resize(rng() % 3000);
        for (auto& b : buf) b = static_cast<uint8_t>(rng());
        break;
      case 1: {  // a header with hostile fields
        buf = header_bytes(static_cast<int32_t>(rng()), static_cast<int8_t>(rng()),
                           rng() % 2 ? sizes[rng() % 11] : static_cast<int32_t>(rng()),
                           static_cast<int8_t>(rng()), rng() % 3);
        break;
      }
      case 2:  // short
        buf.resize(rng() % 24);
        for (auto& b : buf) b = static_cast<uint8_t>(rng());
        break;
      default: {  // a plausible header, then a payload of the wrong length
        buf = header_bytes(static_cast<int32_t>(rng()), rng() % 3, rng() % 2049,
                           rng() % 2 ? int{vash::FORMAT_FLOAT} : static_cast<int8_t>(rng()));
        rig.feed(buf);
        buf.resize(rng() % 4096);
        for (auto& b : buf) b = static_cast<uint8_t>(rng());
      }
    }
    rig.feed(buf);
    if (i % 20 == 19) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(pd.wait_ready()) << tail(pd);
  back.drain();
  size_t mark = pd.line_count();
  // A valid stream at about the rate a tester sends it.
  const int32_t first = 5000;
  for (int k = 0; k < 60; k++) {
    rig.feed_packet(first + k, 1 + k * kFrames);
    std::this_thread::sleep_for(5ms);
  }
  if (mode == 1) {
    // The outputs carry this stream's numbers (the header at the write index, a ring's length
    // behind once it has wrapped).
    ASSERT_TRUE(pd.wait_for("^ctr: 50[0-5][0-9]$", 3000ms, mark)) << tail(pd);
  } else {
    // The echo sends this stream back, stamped with its numbers.
    int returned = 0;
    for (auto& q : receive_packets(back, 40, 3000ms)) {
      if (q.tag.counter < first || q.tag.counter >= first + 60) continue;
      bool ramp = q.tag.channels == 2 && q.payload.size() == 2048 && sample(q, 0, 0) >= 1;
      for (int f = 1; ramp && f < kFrames; f++)
        ramp = sample(q, f, 0) == sample(q, f - 1, 0) + 1 && sample(q, f, 1) == -sample(q, f, 0);
      returned += ramp;
    }
    EXPECT_GE(returned, 10) << tail(pd);
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, Hostile, ::testing::Values(1, 2));

TEST(VashlatPd, EveryTenthOverflowPostsTheQuota) {
  TesterRig rig(1, false);  // no DSP: nothing is played, the ring only fills
  ASSERT_TRUE(rig.start());
  PdProcess& pd = rig.pd();
  auto send_n = [&](int n) {
    for (int k = 0; k < n; k++) {
      rig.feed_packet(k, 1);
      if (k % 4 == 3) std::this_thread::sleep_for(3ms);
    }
  };
  send_n(79);  // the eighth completion overflows an eight-slot ring: 9 overflows so far
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(pd.lines_matching("quota").empty()) << pd.log();
  send_n(1);
  EXPECT_TRUE(pd.wait_for("^New buffer overflow: quota 10$")) << pd.log();
  send_n(80);
  EXPECT_TRUE(pd.wait_for("^New buffer overflow: quota 20$")) << pd.log();
  pd.send("t bang");
  EXPECT_TRUE(pd.wait_for("^rinfo: overflow 20$")) << pd.log();
  EXPECT_TRUE(pd.wait_for("^rinfo: queuesize 0$")) << pd.log();
  EXPECT_EQ(pd.lines_matching("quota").size(), 2u) << pd.log();
}

TEST(VashlatPd, FormatsItCannotDecodeAreSilenceWhenMeasuringAndARepeatWhenEchoing) {
  UdpPeer peer, back;
  Patch p;
  int m = p.obj("vashlat~ 1");
  int e = p.obj("vashlat~ 2");
  p.print(m, 6, "mlat");
  p.print(e, 6, "elat");
  p.print(e, 2, "estate");
  p.control("m", m);
  p.control("e", e);
  // A recording of the measuring tester's outlets (the packets in format 30 carry a ramp, so
  // anything but silence would show).
  SignalCapture mrec(p, SignalCapture::outlets(m, 2), 16384, "mrec");
  p.dsp_on_load();
  PdProcess pd(p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  const int pm = free_udp_port(), pe = free_udp_port();
  ASSERT_TRUE(open_port(pd, "m", pm));
  ASSERT_TRUE(open_port(pd, "e", pe));
  pd.send("e connect 127.0.0.1 " + std::to_string(back.port()));
  ASSERT_TRUE(pd.wait_for("^estate: 1")) << pd.log();

  // Measuring: three packets in a format it cannot decode start play (and later three more
  // play at once); each of their 12 blocks posts the line and emits a latency output. Format
  // 31 is kept in the ring like the others.
  ASSERT_TRUE(mrec.start(pd));
  for (int code : {30, 31, 77}) {
    const std::string line = "^vashrx~: unknown format \\(" + std::to_string(code) + "\\)$";
    size_t mark = pd.line_count();
    for (int k = 1; k <= 3; k++) send_all(peer, pm, ramp_packet(k, 1, code));
    ASSERT_TRUE(wait_count(pd, line, 12, 3000ms)) << pd.log();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pd.lines_matching(line, mark).size(), 12u) << code;
    EXPECT_EQ(pd.lines_matching("^mlat: ", mark).size(), 12u) << code;
  }
  const auto recorded = mrec.save(pd);
  ASSERT_EQ(recorded.size(), 2u);
  for (const auto& ch : recorded)
    for (float v : ch) ASSERT_EQ(v, 0.0f) << "a packet it cannot decode was played as audio";

  // Echo: three ramp packets, then three in format 30. The echo keeps sending its last
  // decoded block: the last 64 frames of the third ramp packet, four times per packet.
  size_t mark = pd.line_count();
  for (int k = 1; k <= 3; k++) send_all(peer, pe, ramp_packet(k, 1 + (k - 1) * kFrames));
  for (int k = 4; k <= 6; k++) send_all(peer, pe, ramp_packet(k, 100000, vash::FORMAT_MP3));
  auto got = receive_packets(back, 6, 3000ms);
  ASSERT_EQ(got.size(), 6u) << pd.log();
  for (int k = 0; k < 3; k++)
    for (int f = 0; f < kFrames; f++) ASSERT_EQ(sample(got[k], f, 0), 1 + k * kFrames + f);
  const float last_block = 1 + 2 * kFrames + 192;  // first frame of the third packet's last block
  for (int k = 3; k < 6; k++)
    for (int f = 0; f < kFrames; f++) {
      ASSERT_EQ(sample(got[k], f, 0), last_block + f % 64) << "packet " << k << " frame " << f;
      ASSERT_EQ(sample(got[k], f, 1), -(last_block + f % 64));
    }
  EXPECT_EQ(pd.lines_matching("^vashrx~: unknown format \\(30\\)$", mark).size(), 12u);
  // A block's output comes out after its DSP tick, so after the packet that tick sent.
  for (int i = 0; i < 100 && pd.lines_matching("^elat: ", mark).size() < 24; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pd.lines_matching("^elat: ", mark).size(), 24u) << "one output per played block";
}

TEST(VashlatPd, OutletsFedBackIntoLockingMessagesDoNotBlock) {
  // If an outlet fired while the object's lock is held, the "host" message it triggers would
  // wait for that lock in the same thread and Pd would stop.
  PairPatch pp(64, 64, true);
  PdProcess pd(pp.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  start_pair(pd, free_udp_port(), free_udp_port());
  pd.send("c connect 127.0.0.1 " + std::to_string(free_udp_port()));  // nothing listens there
  ASSERT_TRUE(pd.wait_for("^vashlat~: send (tag|data): Connection refused \\(111\\)$", 3000ms))
      << pd.log();
  ASSERT_TRUE(pd.wait_for("^cstate: 0$")) << pd.log();
  ASSERT_TRUE(measuring(pd)) << pd.log();
  auto t0 = query(pd);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(pd.wait_ready(2000ms)) << "Pd stopped answering";
  auto t1 = query(pd);
  ASSERT_TRUE(t0 && t1) << pd.log();
  EXPECT_GT(t1->cnt, t0->cnt + 50) << "the pair stopped measuring";
}

// A patch that answers the tester's outputs by rebuilding the DSP graph: each of the first
// latency outputs of a tester that measures itself turns DSP off and on, and each 0 on the
// state outlet of a tester whose link fails restarts DSP and adds a signal object to the
// running patch. The chain of a DSP tick must not change under the tick's own perform
// routines: Pd goes on, the outputs keep their order and the measuring goes on.
TEST(VashlatPd, OutputsThatRebuildTheDspGraphNeitherCrashNorReorder) {
  const int pa = free_udp_port();
  Patch p;
  int a = add_fed(p, "vashlat~ 1");
  p.print(a, 6, "lat");
  p.print(a, 4, "ctr");
  p.print(a, 5, "cnt");
  p.control("a", a);
  // The outputs of its first 20 packets restart DSP.
  int first = p.obj("moses 20");
  p.connect(a, 5, first, 0);
  int restart = p.msg("; pd dsp 0; pd dsp 1");
  p.connect(first, 0, restart, 0);
  // A tester whose link fails: its 0 restarts DSP and creates an object in the patch.
  int c = p.obj("vashlat~ 1");
  p.print(c, 2, "cstate");
  p.control("c", c);
  int zero = p.obj("sel 0");
  p.connect(c, 2, zero, 0);
  int grow = p.msg("; pd dsp 0; pd-main.pd obj 10 700 osc~ 440; pd dsp 1");
  p.connect(zero, 0, grow, 0);
  p.dsp_on_load();

  PdProcess pd(p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  ASSERT_TRUE(open_port(pd, "a", pa));
  pd.send("a connect 127.0.0.1 " + std::to_string(pa));  // it measures its own packets
  ASSERT_TRUE(wait_count(pd, "^lat: ", 40, 5000ms)) << tail(pd);
  for (int attempt = 0; attempt < 5; attempt++) {
    const int dead = free_udp_port();
    const size_t mark = pd.line_count();
    pd.send("c connect 127.0.0.1 " + std::to_string(dead));
    ASSERT_TRUE(pd.wait_for("^cstate: 0", 5000ms, mark)) << tail(pd);
    ASSERT_TRUE(sync(pd)) << "Pd stopped answering\n" << tail(pd);
    ASSERT_TRUE(refused_link(pd, mark, dead, "vashlat~", "cstate")) << "attempt " << attempt;
  }
  EXPECT_TRUE(pd.lines_matching("no such object|couldn't create").empty()) << tail(pd);
  const size_t outputs = pd.lines_matching("^lat: ").size();
  ASSERT_TRUE(wait_count(pd, "^lat: ", outputs + 300, 5000ms)) << "the measuring stopped\n" << tail(pd);
  ASSERT_TRUE(sync(pd));
  std::vector<Triple> t;
  EXPECT_TRUE(triples(pd, "", &t)) << "outputs out of order\n" << tail(pd);
  EXPECT_TRUE(pd.running());
}
