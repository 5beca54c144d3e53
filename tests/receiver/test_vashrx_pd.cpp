// vashrx~ in the real Pd, fed with packets crafted here: console lines, info report and the
// audio on its outlets.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>

#include "vashrx_rig.h"

using namespace rxt;

namespace {

// Three packets (the default threshold) of `channels` channels; channel 0 cycles `table`,
// channel 1 a ramp that makes the run easy to find. Returns the datagrams.
std::vector<Datagram> three_packets(int format, int channels, const std::vector<uint32_t>& table,
                                    int byte_order) {
  std::vector<Datagram> out;
  for (int p = 0; p < 3; p++) {
    RawFn raw = [&, p](int f, int c) -> uint32_t {
      if (c == 0) return table[(p * 128 + f) % table.size()];
      uint32_t i = static_cast<uint32_t>(p * 128 + f + 1);
      if (format == vash::FORMAT_FLOAT) return float_bits(static_cast<float>(i) + 0.5f * c);
      if (format == vash::FORMAT_16BIT) return (i * 83u + c) & 0xFFFF;
      return (i + c) & 0xFF;
    };
    Datagram pl = payload(format, channels, 128, raw, byte_order);
    out.push_back(header(format, channels, static_cast<int>(pl.size()), byte_order, p + 1));
    out.push_back(std::move(pl));
  }
  return out;
}

float decoded(int format, uint32_t raw) {
  if (format == vash::FORMAT_FLOAT) {
    float f;
    std::memcpy(&f, &raw, 4);
    return f;
  }
  if (format == vash::FORMAT_16BIT) return static_cast<float>(static_cast<int16_t>(raw) * 3.05185e-05);
  return static_cast<float>(static_cast<uint8_t>(raw) * 0.0078125 - 1.0);
}

std::vector<Datagram> float_packets(int count, int channels, float base) {
  std::vector<Datagram> out;
  for (int p = 0; p < count; p++) {
    Datagram pl = payload(vash::FORMAT_FLOAT, channels, 128, [&](int f, int c) {
      return float_bits(base + p * 128 + f + c * 0.25f);
    });
    out.push_back(header(vash::FORMAT_FLOAT, channels, static_cast<int>(pl.size())));
    out.push_back(std::move(pl));
  }
  return out;
}

std::vector<float> float_run(int count, float base, int c) {
  std::vector<float> v;
  for (int i = 0; i < count * 128; i++) v.push_back(base + i + c * 0.25f);
  return v;
}

}  // namespace

TEST(VashrxPd, CreationArgumentsGiveOutletCounts) {
  // Channels and slots out of range are clamped, each with its line; a fraction is cut off
  // without a word.
  struct Case {
    const char* arg;
    int outlets;
    std::vector<std::string> said;
  } cases[] = {{"", 1, {}},
               {"0", 1, {"vashrx~: 0 channels asked, using 1"}},
               {"-3", 1, {"vashrx~: -3 channels asked, using 1"}},
               {"2.9", 2, {}},
               {"40", 32, {"vashrx~: 40 channels asked, using 32"}},
               {"33 16", 32, {"vashrx~: 33 channels asked, using 32"}},
               {"2 1", 2, {"vashrx~: 1 slot asked, using 2"}},
               {"2 -4", 2, {"vashrx~: -4 slots asked, using 2"}},
               {"2 2.5", 2, {}},
               {"1 64", 1, {}},
               {"1 100", 1, {"vashrx~: 100 slots asked, using 64"}},
               {"0 1", 1, {"vashrx~: 0 channels asked, using 1", "vashrx~: 1 slot asked, using 2"}}};
  Patch p;
  std::vector<std::string> said;
  for (auto& c : cases) {
    int rx = p.obj(std::string("vashrx~ ") + c.arg);
    int pr = p.obj("print x");
    p.connect(rx, c.outlets - 1, pr, 0);  // the last signal outlet: refused at DSP start
    p.connect(rx, c.outlets, pr, 0);      // the state outlet: a message outlet
    p.connect(rx, c.outlets + 1, pr, 0);  // the info outlet
    p.connect(rx, c.outlets + 2, pr, 0);  // does not exist
    said.insert(said.end(), c.said.begin(), c.said.end());
  }
  p.dsp_on_load();
  PdProcess pd(p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  ASSERT_TRUE(sync(pd));
  EXPECT_EQ(pd.lines_matching("connection failed").size(), std::size(cases)) << pd.log();
  EXPECT_EQ(pd.lines_matching("audio signal outlet connected to nonsignal inlet").size(), std::size(cases))
      << pd.log();
  EXPECT_TRUE(pd.lines_matching("couldn't create").empty()) << pd.log();
  EXPECT_EQ(pd.lines_matching("^(error: )?vashrx~"), said) << pd.log();
}

TEST(VashrxPd, MessagesReportsAndConsole) {
  VashrxRig rig(2, 64);
  ASSERT_TRUE(rig.start({}, /*open=*/false));
  PdProcess& pd = rig.pd();
  std::vector<std::string> fresh = {
      "info: format _unknown_", "info: channels 0", "info: framesize 0", "info: bitrate 0",
      "info: overflow 0",       "info: underflow 0", "info: queuesize 0", "info: average 0"};
  EXPECT_EQ(rig.info(), fresh) << pd.log();
  size_t mark = pd.line_count();
  for (const char* m : {"print", "kick", "reset", "reset 0.5", "reset 0.25", "reset 0.1", "reset 0.9",
                        "reset 5", "reset -1", "print"})
    pd.send(std::string("rx ") + m);
  ASSERT_TRUE(sync(pd));
  std::vector<std::string> want = {
      "vashrx~: last size = 0, avg size = 0, 0 underflows, 0 overflows",
      "vashrx~: channels = 0, framesize = 0, packets = 0",
      "error: vashrx~: kicking clients in UDP mode not possible",
      "vashrx~: set buffer to 0.5 (2 frames)",
      "vashrx~: set buffer to 0.25 (1 frames)",
      "vashrx~: set buffer to 0.1 (1 frames)",
      "vashrx~: set buffer to 0.9 (3 frames)",
      "vashrx~: set buffer to 1 (3 frames)",
      "vashrx~: set buffer to 0 (1 frames)",
      // The history holds the threshold before the last reset (3 after "reset 5").
      "vashrx~: last size = 0, avg size = 3, 0 underflows, 0 overflows",
      "vashrx~: channels = 0, framesize = 0, packets = 0",
  };
  EXPECT_EQ(pd.lines_matching("vashrx~", mark), want) << pd.log();
  pd.send("rx reset 0.5");
  EXPECT_EQ(info_value(rig.info(), "average"), "1");  // the threshold "reset -1" left
  mark = pd.line_count();
  pd.send("rx 1");  // no float method
  ASSERT_TRUE(sync(pd));
  EXPECT_EQ(pd.lines_matching("vashrx~: no method for 'float'", mark).size(), 1u) << pd.log();
}

struct DecodeCase {
  const char* name;
  int format;
  int byte_order;
  std::vector<uint32_t> table;
  std::vector<float> want;  // what the table plays as
};

TEST(VashrxPd, DecodingTableByteOrderAndSpareOutlets) {
  const std::vector<DecodeCase> cases = {
      {"8bit", vash::FORMAT_8BIT, 1, {0, 128, 255}, {-1.0f, 0.0f, 0.9921875f}},
      {"8bit order 0", vash::FORMAT_8BIT, 0, {0, 128, 255}, {-1.0f, 0.0f, 0.9921875f}},
      {"16bit", vash::FORMAT_16BIT, 1, {32767, 16384, 0x8000}, {0.9999997f, 0.500015f, -1.0000302f}},
      {"16bit order 0", vash::FORMAT_16BIT, 0, {32767, 16384, 0x8000}, {0.9999997f, 0.500015f, -1.0000302f}},
      {"float", vash::FORMAT_FLOAT, 1, {float_bits(0.75f), float_bits(-2.5f)}, {0.75f, -2.5f}},
      {"float order 0", vash::FORMAT_FLOAT, 0, {float_bits(0.75f), float_bits(-2.5f)}, {0.75f, -2.5f}},
  };
  VashrxRig rig(3, 8192);  // a 2-channel stream into 3 outlets
  ASSERT_TRUE(rig.start());
  PdProcess& pd = rig.pd();
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rig.capture.start(pd));
    rig.feed(three_packets(c.format, 2, c.table, c.byte_order));
    std::this_thread::sleep_for(100ms);
    auto got = rig.capture.save(pd);
    ASSERT_EQ(got.size(), 3u);
    // Locate the run by channel 1, then check every frame of every outlet.
    std::vector<float> ramp;
    for (int i = 0; i < 384; i++) {
      uint32_t n = static_cast<uint32_t>(i + 1);
      uint32_t raw = c.format == vash::FORMAT_FLOAT ? float_bits(n + 0.5f)
                     : c.format == vash::FORMAT_16BIT ? ((n * 83u + 1) & 0xFFFF)
                                                      : ((n + 1) & 0xFF);
      ramp.push_back(decoded(c.format, raw));
    }
    long at = find_run(got[1], ramp);
    ASSERT_GE(at, 0) << "stream not found on outlet 1\n" << pd.log();
    for (int i = 0; i < 384; i++) {
      ASSERT_NEAR(got[0][at + i], c.want[i % c.want.size()], 2e-7) << "frame " << i;
      ASSERT_EQ(got[2][at + i], 0.0f) << "frame " << i;
    }
  }
  EXPECT_EQ(info_value(rig.info(), "overflow"), "0");
}

TEST(VashrxPd, StartupThresholdOfReset) {
  struct Case {
    const char* arg;
    int packets;
  } cases[] = {{"", 3}, {"0.25", 1}, {"0.5", 2}, {"0.9", 3}, {"5", 3}, {"-1", 1}};
  VashrxRig rig(1, 64);
  ASSERT_TRUE(rig.start());
  PdProcess& pd = rig.pd();
  for (auto& c : cases) {
    SCOPED_TRACE(std::string("reset ") + c.arg);
    pd.send(std::string("rx reset ") + c.arg);
    ASSERT_TRUE(sync(pd));
    // One packet short of the threshold the ring waits however long Pd takes to read them;
    // the last one starts it, and it plays out and runs dry within a few blocks.
    rig.feed(float_packets(c.packets - 1, 1, 1.0f));
    auto before = info_when(rig, [&](auto& i) { return info_value(i, "queuesize") == std::to_string(c.packets - 1); });
    EXPECT_EQ(info_value(before, "queuesize"), std::to_string(c.packets - 1)) << pd.log();
    EXPECT_EQ(info_value(before, "underflow"), "0");
    rig.feed(float_packets(1, 1, 1.0f));
    auto after = info_when(rig, [](auto& i) { return info_value(i, "underflow") != "0"; });
    EXPECT_EQ(info_value(after, "queuesize"), "0") << "played";
    EXPECT_NE(info_value(after, "underflow"), "0") << "and ran dry";
  }
}

TEST(VashrxPd, UnderflowThenTheNextPacketPlaysAtOnce) {
  VashrxRig rig(2, 22050);
  ASSERT_TRUE(rig.start());
  PdProcess& pd = rig.pd();
  ASSERT_TRUE(rig.capture.start(pd));
  rig.feed(float_packets(3, 2, 1.0f));
  std::this_thread::sleep_for(60ms);
  int under = std::stoi(info_value(rig.info(), "underflow"));
  EXPECT_GT(under, 10);  // ~40 ms of empty ring at 64-frame blocks
  rig.feed(float_packets(1, 2, 10000.0f));
  std::this_thread::sleep_for(60ms);
  auto got = rig.capture.save(pd);
  ASSERT_EQ(got.size(), 2u);
  for (int c = 0; c < 2; c++) {
    long first = find_run(got[c], float_run(3, 1.0f, c));
    long again = find_run(got[c], float_run(1, 10000.0f, c));
    ASSERT_GE(first, 0) << pd.log();
    ASSERT_GE(again, first + 384 + 64 * under);
    for (long i = first + 384; i < again; i++) ASSERT_EQ(got[c][i], 0.0f);
  }
  EXPECT_GE(std::stoi(info_value(rig.info(), "underflow")), under);
}

// The default ring holds eight slots (twice the four asked): with DSP off, seven packets wait
// above the threshold of three, and each one more drops the oldest, one overflow each.
TEST(VashrxPd, PacketsWithDspOffFillTheRoomAboveTheThresholdThenDropTheOldest) {
  VashrxRig rig(1, 64, /*dsp=*/false);
  ASSERT_TRUE(rig.start());
  PdProcess& pd = rig.pd();
  rig.feed(float_packets(3, 1, 1.0f));
  ASSERT_TRUE(sync(pd));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(info_value(rig.info(), "queuesize"), "3");
  rig.feed(float_packets(4, 1, 1.0f));
  std::this_thread::sleep_for(30ms);
  auto i = rig.info();
  EXPECT_EQ(info_value(i, "overflow"), "0") << pd.log();
  EXPECT_EQ(info_value(i, "queuesize"), "7");
  rig.feed(float_packets(2, 1, 1.0f));
  std::this_thread::sleep_for(30ms);
  i = rig.info();
  EXPECT_EQ(info_value(i, "overflow"), "2") << pd.log();
  EXPECT_EQ(info_value(i, "queuesize"), "7");
  size_t mark = pd.line_count();
  pd.send("rx print");
  ASSERT_TRUE(pd.wait_for("packets = ", 5000ms, mark));
  EXPECT_EQ(pd.lines_matching("vashrx~: ", mark).back(),
            "vashrx~: channels = 1, framesize = 512, packets = 9");
}

TEST(VashrxPd, RefusedHeadersAndDroppedPackets) {
  VashrxRig rig(2, 64, /*dsp=*/false);
  ASSERT_TRUE(rig.start());
  PdProcess& pd = rig.pd();
  Datagram h20 = header(vash::FORMAT_FLOAT, 2, 1024);
  h20.resize(20);
  Datagram aac_payload(512, 1);
  struct Case {
    const char* name;
    std::vector<Datagram> ds;
    std::string line;  // "" for no line
  } cases[] = {
      {"too many channels", {header(vash::FORMAT_FLOAT, 3, 1536)},
       "error: vashrx~: incoming stream has too many channels (3)"},
      {"20-byte header", {h20}, "error: vashrx~: got incomplete header tag"},
      {"aac", {header(vash::FORMAT_AAC, 2, 512), aac_payload},
       "error: vashrx~: don't know how to decode AAC format"},
      {"negative framesize", {header(vash::FORMAT_FLOAT, 2, -4)},
       "error: vashrx~: bad header (framesize -4, channels 2), dropped"},
      {"framesize past the slot", {header(vash::FORMAT_FLOAT, 2, 1025)},
       "error: vashrx~: bad header (framesize 1025, channels 2), dropped"},
      {"swapped framesize past the slot", {header(vash::FORMAT_16BIT, 1, 70000, 0)},
       "error: vashrx~: bad header (framesize 70000, channels 1), dropped"},
      {"negative channels", {header(vash::FORMAT_FLOAT, -2, 512)},
       "error: vashrx~: bad header (framesize 512, channels -2), dropped"},
      {"framesize 0", {header(vash::FORMAT_FLOAT, 2, 0)}, ""},
      // An empty datagram where a header belongs is dropped without a word: it is no read
      // error, and restarting would hand the stream (and the threshold) to any sender.
      {"empty datagram", {Datagram{}}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pd.send("rx reset");
    ASSERT_TRUE(sync(pd));
    size_t mark = pd.line_count();
    rig.feed(c.ds);
    // The next datagram is a header again: a good packet follows and is counted.
    rig.feed(float_packets(1, 2, 0.0f));
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(sync(pd));
    pd.send("rx print");
    ASSERT_TRUE(pd.wait_for("packets = ", 5000ms, mark));
    std::vector<std::string> want;
    if (!c.line.empty()) want.push_back(c.line);
    want.push_back("vashrx~: last size = 1, avg size = 3, 0 underflows, 0 overflows");
    want.push_back("vashrx~: channels = 0, framesize = 0, packets = 1");
    EXPECT_EQ(pd.lines_matching("vashrx~", mark), want) << pd.log();
  }
  // The too-many-channels limit for the largest receiver.
  VashrxRig big(32, 64, false);
  ASSERT_TRUE(big.start());
  PdProcess& pd32 = big.pd();
  big.feed(header(vash::FORMAT_8BIT, 33, 33 * 128));
  big.feed(header(vash::FORMAT_8BIT, 32, 32 * 128));
  EXPECT_TRUE(pd32.wait_for("^error: vashrx~: incoming stream has too many channels \\(33\\)$"));
  // Pd reads one datagram per turn of its loop, and may take the print before the second.
  bool accepted = false;
  for (int k = 0; k < 50 && !accepted; k++) {
    size_t mark = pd32.line_count();
    pd32.send("rx print");
    accepted = pd32.wait_for("^vashrx~: channels = 32, framesize = 4096, packets = 0$", 100ms, mark)
                   .has_value();
  }
  EXPECT_TRUE(accepted) << pd32.log();
}

TEST(VashrxPd, UndecodableFormatsPostEachBlockAndMoveOn) {
  VashrxRig rig(1, 22050);
  ASSERT_TRUE(rig.start());
  PdProcess& pd = rig.pd();
  pd.send("rx reset 0.25");
  ASSERT_TRUE(rig.capture.start(pd));
  size_t mark = pd.line_count();
  for (int format : {30, -56}) {
    rig.feed(header(format, 1, 128));
    rig.feed(Datagram(128, 0x55));
    std::this_thread::sleep_for(30ms);
  }
  rig.feed(float_packets(1, 1, 3.0f));
  std::this_thread::sleep_for(50ms);
  auto got = rig.capture.save(pd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(pd.lines_matching("^vashrx~: mp3 format not supported$", mark).size(), 2u) << pd.log();
  EXPECT_EQ(pd.lines_matching("^vashrx~: unknown format \\(-56\\)$", mark).size(), 2u) << pd.log();
  EXPECT_GE(find_run(got[0], float_run(1, 3.0f, 0)), 0) << "the packet after them played";
  for (float v : got[0]) ASSERT_TRUE(v == 0.0f || v >= 3.0f) << "undecodable blocks play silence";
}

TEST(VashrxPd, BitrateOfStereoStreams) {
  VashrxRig rig(2, 64);
  ASSERT_TRUE(rig.start());
  PdProcess& pd = rig.pd();
  pd.send("rx reset 0.25");
  ASSERT_TRUE(sync(pd));
  struct Case {
    int format;
    const char *symbol, *framesize, *bitrate;
  } cases[] = {{vash::FORMAT_FLOAT, "_float_", "1024", "2822.4"},
               {vash::FORMAT_16BIT, "_16bit_", "512", "1411.2"},
               {vash::FORMAT_8BIT, "_8bit_", "256", "705.6"}};
  for (auto& c : cases) {
    // A ring's worth of packets (eight slots, twice the four asked), each played before the
    // next, so the slot at the read index holds this format whichever slot that is.
    for (int p = 0; p < 8; p++) {
      const int size = vash::bytes_per_sample(c.format) * 2 * 128;
      rig.feed(header(c.format, 2, size));
      rig.feed(Datagram(size, 0x40));
      std::this_thread::sleep_for(15ms);
    }
    auto i = rig.info();
    EXPECT_EQ(info_value(i, "format"), c.symbol) << pd.log();
    EXPECT_EQ(info_value(i, "channels"), "2");
    EXPECT_EQ(info_value(i, "framesize"), c.framesize);
    EXPECT_EQ(info_value(i, "bitrate"), c.bitrate);
  }
}

TEST(VashrxPd, PortOpensClosesAndReopens) {
  VashrxRig rig(1, 64, false);
  ASSERT_TRUE(rig.start({}, /*open=*/false));
  PdProcess& pd = rig.pd();
  const int a = free_udp_port();
  ASSERT_TRUE(rig.open(a));
  EXPECT_THROW(UdpPeer{a}, std::runtime_error) << "the receiver holds its port";
  // A second port closes the first one.
  const int b = free_udp_port();
  ASSERT_TRUE(rig.open(b));
  EXPECT_NO_THROW(UdpPeer{a}) << "the first port was closed";
  send_all(rig.peer, b, float_packets(1, 1, 0.0f));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(info_value(rig.info(), "queuesize"), "1") << pd.log();
  // A number that is no port is refused with one line and opens nothing (70000 is not 4464,
  // 0 not the system's pick); the socket it had goes on receiving.
  size_t mark = pd.line_count();
  std::vector<std::string> refusals;
  for (const char* n : {"70000", "-5", "0", "", "65536", "0.5", "1e+10"}) {
    pd.send(std::string("rx port ") + n);
    refusals.push_back(std::string("error: vashrx~: port ") + (*n ? n : "0") +
                       " refused: ports are 1 to 65535");
  }
  ASSERT_TRUE(sync(pd));
  EXPECT_EQ(pd.lines_matching("vashrx~", mark), refusals) << pd.log();
  EXPECT_THROW(UdpPeer{b}, std::runtime_error) << "the open socket was closed";
  send_all(rig.peer, b, float_packets(1, 1, 0.0f));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(info_value(rig.info(), "queuesize"), "2") << pd.log();
  // A port held elsewhere without address reuse cannot be bound.
  UdpPeer holder;
  mark = pd.line_count();
  pd.send("rx port " + std::to_string(holder.port()));
  ASSERT_TRUE(pd.wait_for("failed to create listening socket", 5000ms, mark)) << pd.log();
  std::vector<std::string> want = {
      "vashrx~: listening to port number " + std::to_string(holder.port()),
      "vashrx~: bind: Address already in use (98)",
      "error: vashrx~: failed to create listening socket"};
  EXPECT_EQ(pd.lines_matching("vashrx~", mark), want);
  // The socket it had goes on receiving: a port that fails changes nothing.
  EXPECT_THROW(UdpPeer{b}, std::runtime_error) << "the open socket was closed";
  send_all(rig.peer, b, float_packets(1, 1, 0.0f));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(info_value(rig.info(), "queuesize"), "3") << pd.log();
  ASSERT_TRUE(rig.open(a));
  EXPECT_THROW(UdpPeer{a}, std::runtime_error);
  mark = pd.line_count();
  pd.send("rx kick");
  ASSERT_TRUE(pd.wait_for("^error: vashrx~: kicking clients in UDP mode not possible$", 5000ms, mark));
}

TEST(VashrxPd, FreeClosesTheSocket) {
  // The receiver lives in a second patch that the main one opens and closes.
  Patch p;
  p.control("rx", p.obj("s rx-in-other"));
  p.control("open", p.msg("; pd open other.pd $1"));
  p.control("close", p.msg("; pd-other.pd menuclose 0"));
  PdProcess pd(p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  {
    Patch other;
    int r = other.obj("r rx-in-other");
    int rx = other.obj("vashrx~ 1");
    other.connect(r, 0, rx, 0);
    std::ofstream f(pd.dir() + "/other.pd");
    f << other.text(0);
  }
  pd.send("open symbol " + pd.dir());
  const int a = free_udp_port();
  ASSERT_TRUE(open_port(pd, "rx", a));
  EXPECT_THROW(UdpPeer{a}, std::runtime_error);
  pd.send("close bang");
  auto end = Clock::now() + 5s;
  bool freed = false;
  while (!freed && Clock::now() < end) {
    try {
      UdpPeer probe(a);
      freed = true;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(freed) << pd.log();
  EXPECT_TRUE(pd.running());
}

TEST(VashrxPd, BlockSizes) {
  // Each receiver sits in a subpatch with its own block size and capture.
  Patch p;
  const int sizes[] = {32, 128, 256};
  std::vector<SignalCapture> captures;
  for (int n : sizes) {
    std::string pre = "b" + std::to_string(n);
    Patch sub;
    sub.obj("block~ " + std::to_string(n));
    int rx = sub.obj("vashrx~ 1");
    sub.control(pre, rx);
    captures.emplace_back(sub, SignalCapture::outlets(rx, 1), 8192, pre);
    p.subpatch(pre, sub);
  }
  p.dsp_on_load();
  PdProcess pd(p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  EXPECT_TRUE(pd.wait_for(
      "^error: vashrx~: signal vector size too large \\(needs to be even divisor of 128\\)$"))
      << pd.log();
  UdpPeer peer;
  for (size_t k = 0; k < captures.size(); k++) {
    const int n = sizes[k];
    SCOPED_TRACE(n);
    const int port = free_udp_port();
    ASSERT_TRUE(open_port(pd, "b" + std::to_string(n), port));
    ASSERT_TRUE(captures[k].start(pd));
    send_all(peer, port, float_packets(3, 1, 1.0f));
    std::this_thread::sleep_for(80ms);
    auto got = captures[k].save(pd);
    ASSERT_EQ(got.size(), 1u);
    long at = find_run(got[0], float_run(3, 1.0f, 0));
    if (n == 256) {
      EXPECT_LT(at, 0);
      for (float v : got[0]) ASSERT_EQ(v, 0.0f) << "no perform routine, nothing played";
    } else {
      EXPECT_GE(at, 0) << pd.log();
    }
  }
}

TEST(VashrxPd, HostileFloodThenAValidStream) {
  VashrxRig rig(2, 22050);
  ASSERT_TRUE(rig.start());
  PdProcess& pd = rig.pd();
  std::mt19937 rng(3);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int i = 0; i < 3000; i++) {
    Datagram d;
    switch (pick(0, 4)) {
      case 0:
        d.resize(pick(0, 3000));
        for (auto& b : d) b = static_cast<uint8_t>(pick(0, 255));
        break;
      case 1:
        d = header(pick(-128, 127), pick(-128, 127), pick(-3000, 3000), pick(0, 2));
        break;
      case 2:
        d = header(std::vector<int>{1, 10, 11, 30, 31, 77}[pick(0, 5)], pick(0, 2), pick(0, 1024), pick(0, 1));
        break;
      case 3:
        d = header(1, 2, pick(0, 5000));
        d.resize(pick(0, 40));
        break;
      default:
        d.assign(pick(1024, 9000), static_cast<uint8_t>(pick(0, 255)));
        break;
    }
    rig.feed(d);
    if (i % 50 == 49) std::this_thread::sleep_for(3ms);  // let Pd keep up
  }
  // Quiet for a while: everything sent has been read.
  auto end = Clock::now() + 20s;
  size_t n = 0;
  while (Clock::now() < end) {
    n = pd.line_count();
    std::this_thread::sleep_for(300ms);
    if (pd.line_count() == n) break;
  }
  ASSERT_TRUE(pd.running());
  // One slot-sized datagram of 0xFF ends a payload in progress or is refused as a header.
  rig.feed(Datagram(1024, 0xFF));
  std::this_thread::sleep_for(50ms);
  // The first packets of a stream may go to pushing out what the flood left in the ring (or
  // to completing its start-up); once they have played, the stream plays whole.
  rig.feed(float_packets(3, 2, 50000.0f));
  std::this_thread::sleep_for(80ms);
  ASSERT_TRUE(rig.capture.start(pd));
  rig.feed(float_packets(3, 2, 1.0f));
  std::this_thread::sleep_for(80ms);
  auto got = rig.capture.save(pd);
  ASSERT_EQ(got.size(), 2u);
  for (int c = 0; c < 2; c++)
    EXPECT_GE(find_run(got[c], float_run(3, 1.0f, c)), 0) << "outlet " << c;
  // The flood reached it, and did not bury the console: a line of each cause at once, then at
  // most one a second with the count of those held back.
  const auto bad = pd.lines_matching("^error: vashrx~: bad header");
  EXPECT_GE(bad.size(), 1u) << pd.log();
  EXPECT_LE(pd.line_count(), 200u) << pd.log();
}

// [vashrx~ N S]: a ring of S slots, its threshold a fraction of S. follow 1 plays packets by
// their counters: reordered ones in order, a lost one as silence in its own place.
TEST(VashrxPd, ARingOfSixteenFollowsTheCounters) {
  VashrxRig rig(2, 22050, true, "16");
  ASSERT_TRUE(rig.start());
  PdProcess& pd = rig.pd();
  size_t mark = pd.line_count();
  pd.send("rx reset 1");
  ASSERT_TRUE(pd.wait_for("^vashrx~: set buffer to 1 \\(15 frames\\)$", 5000ms, mark)) << pd.log();
  pd.send("rx reset 0.25");
  ASSERT_TRUE(pd.wait_for("^vashrx~: set buffer to 0.25 \\(4 frames\\)$", 5000ms, mark)) << pd.log();
  pd.send("rx follow 1");
  ASSERT_TRUE(sync(pd));
  auto value = [](int counter, int frame, int ch) { return counter * 1024.0f + frame * 4 + ch + 1; };
  auto packet = [&](int counter) {
    Datagram p = payload(vash::FORMAT_FLOAT, 2, 128,
                         [&](int f, int c) { return float_bits(value(counter, f, c)); });
    return std::vector<Datagram>{header(vash::FORMAT_FLOAT, 2, static_cast<int>(p.size()), 1, counter), p};
  };
  ASSERT_TRUE(rig.capture.start(pd));
  // Sent at about the stream's pace, 5 before 4, 10 before 9, 7 never.
  for (int c : {1, 2, 3, 5, 4, 6, 8, 10, 9, 11, 12, 13, 14, 15, 16}) {
    rig.feed(packet(c));
    std::this_thread::sleep_for(3ms);
  }
  std::this_thread::sleep_for(150ms);
  auto got = rig.capture.save(pd);
  ASSERT_EQ(got.size(), 2u);
  const long start = find_run(got[0], {value(1, 0, 0), value(1, 1, 0)});
  ASSERT_GE(start, 0) << "packet 1 never played";
  for (int c = 1; c <= 12; c++) {
    for (int f = 0; f < 128; f++) {
      const size_t i = static_cast<size_t>(start) + (c - 1) * 128 + f;
      ASSERT_LT(i, got[0].size());
      const float want0 = c == 7 ? 0.0f : value(c, f, 0);
      const float want1 = c == 7 ? 0.0f : value(c, f, 1);
      ASSERT_EQ(got[0][i], want0) << "packet " << c << " frame " << f;
      ASSERT_EQ(got[1][i], want1) << "packet " << c << " frame " << f;
    }
  }
}

// conceal says what it does, and that it waits for follow 1.
TEST(VashrxPd, ConcealSaysWhatItDoes) {
  VashrxRig rig(2, 64);
  ASSERT_TRUE(rig.start({}, /*open=*/false));
  PdProcess& pd = rig.pd();
  const size_t mark = pd.line_count();
  for (const char* m : {"conceal 1", "follow 1", "conceal 1", "conceal 0", "follow 0"})
    pd.send(std::string("rx ") + m);
  ASSERT_TRUE(sync(pd));
  const std::vector<std::string> want = {
      "vashrx~: conceal 1: a lost packet is filled from the audio before it, once follow is 1",
      "vashrx~: conceal 1: a lost packet is filled from the audio before it",
      "vashrx~: conceal 0: a lost packet plays as silence",
  };
  EXPECT_EQ(pd.lines_matching("vashrx~", mark), want) << pd.log();
}

// Pd watches its descriptors with select(), whose set holds descriptors below 1024, and asks
// it for one more than its highest + 1: a descriptor of 1023 or above would have select write
// past the set and end Pd. The receivers' sockets are not in that set: one descriptor for all
// of them is (the plug-in's intake), so with a descriptor limit of 4096 the 1100 receivers
// opening ports all open them, one made after them (its socket far past the set) takes its
// packets, and so does the receiver opened first.
TEST(VashrxPd, SocketsPastPdsPollLoopStillReceive) {
  if (command_output("command -v prlimit").empty()) GTEST_SKIP() << "no prlimit";
  constexpr int kFillers = 1100;
  VashrxRig rig(1, 64, /*dsp=*/false);  // packets wait in its ring, counted
  const int all = rig.patch.obj("t a");
  rig.patch.control("all", all);
  for (int i = 0; i < kFillers; i++) rig.patch.connect(all, 0, rig.patch.obj("vashrx~ 1"), 0);
  const int last = rig.patch.obj("vashrx~ 1");
  rig.patch.control("last", last);
  rig.patch.print(last, 2, "lastinfo");
  PdOptions opts;
  opts.prefix = {"prlimit", "--nofile=4096:4096"};
  ASSERT_TRUE(rig.start(opts));  // the rig's own receiver opens its port first, low
  PdProcess& pd = rig.pd();
  const size_t mark = pd.line_count();
  // One port for them all: each sets address reuse, so every one of them binds it.
  const std::string all_port = "all port " + std::to_string(free_udp_port());
  pd.send(all_port);
  ASSERT_TRUE(sync(pd, 20000ms));
  EXPECT_EQ(pd.lines_matching("listening to port number", mark).size(), static_cast<size_t>(kFillers))
      << pd.log().substr(0, 3000);
  EXPECT_TRUE(pd.lines_matching("does not fit Pd's poll loop", mark).empty()) << pd.log().substr(0, 3000);
  const int last_port = free_udp_port();
  ASSERT_TRUE(open_port(pd, "last", last_port));
  send_all(rig.peer, last_port, float_packets(3, 1, 1.0f));
  rig.feed(float_packets(2, 1, 1.0f));  // the low receiver still takes its packets
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(sync(pd));
  EXPECT_EQ(info_value(rig.info(), "queuesize"), "2") << pd.log().substr(0, 3000);
  EXPECT_EQ(info_value(info(pd, "last", "lastinfo"), "queuesize", "lastinfo"), "3");
  // A second round: every receiver closes what it had first and opens again.
  const size_t again = pd.line_count();
  pd.send(all_port);
  ASSERT_TRUE(sync(pd, 20000ms));
  EXPECT_EQ(pd.lines_matching("listening to port number", again).size(), static_cast<size_t>(kFillers));
  EXPECT_TRUE(pd.lines_matching("microsleep select").empty()) << "Pd's poll set holds";
  EXPECT_TRUE(pd.running());
}

// Many receivers in one Pd share one intake: each takes its own packets, none another's,
// also while others are freed with datagrams still coming to them.
TEST(VashrxPd, ManyReceiversTakeTheirOwnPacketsWhileOthersAreFreed) {
  constexpr int kKept = 24, kFreed = 24;
  VashrxRig rig(1, 64, /*dsp=*/false);
  std::vector<int> ports;
  for (int i = 0; i < kKept + kFreed; i++) ports.push_back(free_udp_port());
  for (int i = 0; i < kKept; i++) {
    const int rx = rig.patch.obj("vashrx~ 1");
    rig.patch.control("k" + std::to_string(i), rx);
    rig.patch.print(rx, 2, "k" + std::to_string(i));
  }
  Patch inner;
  const int lb = inner.obj("loadbang");
  for (int i = 0; i < kFreed; i++) {
    const int rx = inner.obj("vashrx~ 1");
    const int m = inner.msg("port " + std::to_string(ports[kKept + i]));
    inner.connect(lb, 0, m, 0);
    inner.connect(m, 0, rx, 0);
  }
  rig.patch.subpatch("sub", inner);
  rig.patch.control("clear", rig.patch.msg("; pd-sub clear"));
  ASSERT_TRUE(rig.start());
  PdProcess& pd = rig.pd();
  for (int i = 0; i < kKept; i++) ASSERT_TRUE(open_port(pd, "k" + std::to_string(i), ports[i]));
  // Datagrams keep coming to the receivers about to be freed while they go.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    UdpPeer peer;
    const auto packets = float_packets(1, 1, 0.0f);
    for (int round = 0; round < 20000 && !stop; round++)
      for (int i = kKept; i < kKept + kFreed; i++) send_all(peer, ports[i], packets);
  });
  std::this_thread::sleep_for(100ms);
  pd.send("clear bang");
  ASSERT_TRUE(sync(pd));
  std::this_thread::sleep_for(50ms);
  stop = true;
  flood.join();
  // Receiver i gets i % 3 + 1 packets; each reports exactly its own.
  for (int i = 0; i < kKept; i++) send_all(rig.peer, ports[i], float_packets(i % 3 + 1, 1, 1.0f));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(sync(pd));
  for (int i = 0; i < kKept; i++) {
    const std::string k = "k" + std::to_string(i);
    EXPECT_EQ(info_value(info(pd, k, k), "queuesize", k), std::to_string(i % 3 + 1)) << k;
  }
  EXPECT_TRUE(pd.running());
}
