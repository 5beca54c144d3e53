// vashtx~ in the real Pd: console, outlets and the bytes on the wire.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "pd_harness.h"
#include "wire_packets.h"
#include "stream_format.h"

using namespace vt;
using vash::stream_tag;

namespace {

// A vashtx~ with its outlets printed as "state: ..." and "info: ...", controlled as "tx".
struct TxPatch {
  Patch p;
  int tx;
  explicit TxPatch(const std::string& args) {
    tx = p.obj("vashtx~ " + args);
    p.print(tx, 0, "state");
    p.print(tx, 1, "info");
    p.control("tx", tx);
  }
};

// The header as the sender must write it, apart from counter, format and channels.
void expect_clean_header(const Packet& p) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&p.tag);
  EXPECT_EQ(b[0], 1) << "byte_order";
  for (int i : {2, 3, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23}) EXPECT_EQ(b[i], 0) << "byte " << i;
  EXPECT_EQ(p.tag.framesize, 128 * p.tag.channels * vash::bytes_per_sample(p.tag.format));
  EXPECT_EQ(static_cast<size_t>(p.tag.framesize), p.payload.size());
}

// Packets until one in the wanted format shows up (after a format change).
std::vector<Packet> packets_in_format(UdpPeer& peer, int format, size_t count) {
  auto end = Clock::now() + 5000ms;
  std::vector<Packet> out;
  while (out.size() < count && Clock::now() < end) {
    for (auto& pk : receive_packets(peer, 1, 1000ms))
      if (pk.tag.format == format) out.push_back(pk);
  }
  return out;
}

}  // namespace

TEST(VashtxPd, CreationArgumentsGiveInletCounts) {
  // Each object's inlet count shows in how many inlets Pd lets us connect to.
  // A count out of range is clamped, and said; a fraction is cut off without a word.
  struct Case {
    const char* arg;
    int inlets;
    const char* said;
  } cases[] = {{"", 1, nullptr},
               {"0", 1, "vashtx~: 0 channels asked, using 1"},
               {"-3", 1, "vashtx~: -3 channels asked, using 1"},
               {"0.5", 1, "vashtx~: 0.5 channels asked, using 1"},
               {"2.9", 2, nullptr},
               {"32", 32, nullptr},
               {"40", 32, "vashtx~: 40 channels asked, using 32"}};
  Patch p;
  std::vector<std::string> said;
  for (auto& c : cases) {
    int sig = p.obj("sig~ 0");
    int tx = p.obj(std::string("vashtx~ ") + c.arg);
    p.connect(sig, 0, tx, c.inlets - 1);  // the last inlet exists
    p.connect(sig, 0, tx, c.inlets);      // one past it does not
    if (c.said) said.push_back(c.said);
  }
  PdProcess pd(p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  auto bad = pd.lines_matching("connection failed|couldn't create");
  EXPECT_EQ(bad.size(), std::size(cases)) << pd.log();  // exactly the one-past connection of each case
  EXPECT_EQ(pd.lines_matching("^(error: )?vashtx~"), said) << pd.log();
}

TEST(VashtxPd, MessagesAndConsole) {
  TxPatch t("2");
  PdProcess pd(t.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  pd.send("tx format mp3");
  pd.send("tx format aac");
  pd.send("tx format floaty");
  pd.send("tx format foo");
  pd.send("tx channels 33");
  pd.send("tx channels -1");
  pd.send("tx channels 0");
  pd.send("tx bang");
  ASSERT_TRUE(pd.wait_for("^info: ipaddr localhost")) << pd.log();
  auto lines = pd.lines_matching("^(error: )?vashtx~|^info");
  std::vector<std::string> want = {
      "error: vashtx~: not compiled with mp3 support",
      "error: vashtx~: not compiled with aac support",
      "vashtx~: format set to floaty",
      "error: vashtx~: format foo refused: float, 16bit or 8bit",
      "vashtx~: channels set to 0",
      "info: format _float_",
      "info: channels 2",  // the pending count waits for a packet boundary
      "info: framesize 0",
      "info: bitrate 0",
      "info: ipaddr localhost",
  };
  EXPECT_EQ(lines, want) << pd.log();
}

TEST(VashtxPd, ConnectRefusalsAndStateOutlet) {
  UdpPeer peer;
  TxPatch t("1");
  // One message box: Pd runs both connects before the worker's result can be reported.
  std::string c = "connect localhost " + std::to_string(peer.port());
  int twice = t.p.msg(c + ", " + c);
  t.p.connect(twice, 0, t.tx, 0);
  t.p.control("twice", twice);
  PdProcess pd(t.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  pd.send("twice bang");
  c = "tx " + c;
  ASSERT_TRUE(pd.wait_for("^state: 1")) << pd.log();
  EXPECT_TRUE(pd.wait_for("^vashtx~: already trying to connect", 0ms)) << pd.log();
  EXPECT_TRUE(pd.wait_for("^vashtx~: connected host localhost on port " + std::to_string(peer.port()),
                          0ms))
      << pd.log();
  pd.send(c);
  EXPECT_TRUE(pd.wait_for("^vashtx~: already connected")) << pd.log();
  pd.send("tx 0");
  EXPECT_TRUE(pd.wait_for("^state: 0")) << pd.log();
  size_t mark = pd.line_count();
  pd.send("tx disconnect");  // nothing open: silent
  pd.send("tx 0");
  pd.send("tx bang");
  ASSERT_TRUE(pd.wait_for("^info: ipaddr", 5000ms, mark));
  EXPECT_TRUE(pd.lines_matching("^state", mark).empty()) << pd.log();
}

// A port out of range or a format word it does not know is refused with one line, and the
// link goes on as it was: same port, same format on the wire; a float 1 later reconnects to
// the last port.
TEST(VashtxPd, RefusedPortsAndFormatsLeaveTheLinkAsItWas) {
  UdpPeer peer;
  TxPatch t("1");
  t.p.dsp_on_load();
  PdProcess pd(t.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  pd.send("tx format 16bit");
  pd.send("tx connect 127.0.0.1 " + std::to_string(peer.port()));
  ASSERT_TRUE(pd.wait_for("^state: 1")) << pd.log();
  ASSERT_EQ(packets_in_format(peer, vash::FORMAT_16BIT, 1).size(), 1u) << pd.log();
  struct Case {
    const char* message;
    const char* line;
  } cases[] = {
      {"format 24bit", "error: vashtx~: format 24bit refused: float, 16bit or 8bit"},
      {"format 8-bit", "error: vashtx~: format 8-bit refused: float, 16bit or 8bit"},
      {"connect 127.0.0.1 70000",
       "error: vashtx~: connect to port 70000 refused: ports are 1 to 65535 (0 or none: 8000)"},
      {"connect 127.0.0.1 -5",
       "error: vashtx~: connect to port -5 refused: ports are 1 to 65535 (0 or none: 8000)"},
      {"connect 127.0.0.1 65536",
       "error: vashtx~: connect to port 65536 refused: ports are 1 to 65535 (0 or none: 8000)"},
  };
  size_t mark = pd.line_count();
  std::vector<std::string> want;
  for (const Case& c : cases) {
    pd.send(std::string("tx ") + c.message);
    want.push_back(c.line);
  }
  ASSERT_TRUE(sync(pd));
  EXPECT_EQ(pd.lines_matching("^(error: )?vashtx~|^state", mark), want) << pd.log();
  const auto after = receive_packets(peer, 4, 1000ms);
  ASSERT_EQ(after.size(), 4u) << "the link goes on\n" << pd.log();
  for (const Packet& pk : after) EXPECT_EQ(pk.tag.format, vash::FORMAT_16BIT);
  // Disconnected, a refused connect leaves the last port for the next float 1.
  pd.send("tx 0");
  ASSERT_TRUE(pd.wait_for("^state: 0")) << pd.log();
  ASSERT_TRUE(sync(pd));
  peer.drain();  // nothing is sent any more
  mark = pd.line_count();
  pd.send("tx connect localhost 70000");
  pd.send("tx 1");
  ASSERT_TRUE(pd.wait_for("^state: 1", 5000ms, mark)) << pd.log();
  EXPECT_TRUE(pd.wait_for("^vashtx~: connected host 127.0.0.1 on port " + std::to_string(peer.port()) + "$",
                          0ms, mark))
      << pd.log();
  EXPECT_FALSE(receive_packets(peer, 1, 1000ms).empty()) << pd.log();
}

TEST(VashtxPd, BadHostLeavesIdleAndAcceptsTheNextConnect) {
  UdpPeer peer;
  TxPatch t("1");
  PdProcess pd(t.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  pd.send("tx connect no-such-host.invalid 9000");
  ASSERT_TRUE(pd.wait_for("^vashtx~: bad host\\?")) << pd.log();
  pd.send("tx connect 127.0.0.1 " + std::to_string(peer.port()));
  EXPECT_TRUE(pd.wait_for("^state: 1")) << pd.log();
  EXPECT_EQ(pd.lines_matching("^state").size(), 1u) << pd.log();
}

TEST(VashtxPd, EncodesEveryFormatOnTheWire) {
  // One inlet per edge value; each packet must carry them frame after frame.
  const float x[] = {0.0f, -1.0f, 0.5f, -0.5f, 1.0f, 0.999f, 1.5f, -1.5f, -1.001f};
  const int16_t want16[] = {0, -32767, 16384, -16384, 32767, 32734, 32767, -32767, -32767};
  const uint8_t want8[] = {128, 0, 192, 64, 255, 255, 255, 0, 0};  // clipped, not wrapped
  const int n = 9;
  UdpPeer peer;
  TxPatch t("9");
  for (int c = 0; c < n; c++) {
    char buf[64];
    snprintf(buf, sizeof buf, "sig~ %g", x[c]);
    t.p.connect(t.p.obj(buf), 0, t.tx, c);
  }
  t.p.dsp_on_load();
  PdProcess pd(t.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  pd.send("tx connect 127.0.0.1 " + std::to_string(peer.port()));

  auto fl = packets_in_format(peer, vash::FORMAT_FLOAT, 3);
  ASSERT_EQ(fl.size(), 3u) << pd.log();
  for (auto& pk : fl) {
    expect_clean_header(pk);
    EXPECT_EQ(pk.tag.channels, n);
    EXPECT_EQ(pk.tag.framesize, 128 * n * 4);
    for (int f = 0; f < 128; f++)
      for (int c = 0; c < n; c++) ASSERT_EQ(sample(pk, f, c), x[c]) << "frame " << f;
  }
  EXPECT_EQ(fl[1].tag.counter, fl[0].tag.counter + 1);
  EXPECT_EQ(fl[2].tag.counter, fl[1].tag.counter + 1);

  pd.send("tx format 16bit");
  auto s16 = packets_in_format(peer, vash::FORMAT_16BIT, 2);
  ASSERT_EQ(s16.size(), 2u) << pd.log();
  for (auto& pk : s16) {
    expect_clean_header(pk);
    for (int f = 0; f < 128; f++)
      for (int c = 0; c < n; c++) {
        int16_t v;
        std::memcpy(&v, &pk.payload[(f * n + c) * 2], 2);
        ASSERT_EQ(v, want16[c]) << "x = " << x[c];
      }
  }

  pd.send("tx format 8bit");
  auto s8 = packets_in_format(peer, vash::FORMAT_8BIT, 2);
  ASSERT_EQ(s8.size(), 2u) << pd.log();
  for (auto& pk : s8) {
    expect_clean_header(pk);
    for (int f = 0; f < 128; f++)
      for (int c = 0; c < n; c++) ASSERT_EQ(pk.payload[f * n + c], want8[c]) << "x = " << x[c];
  }
}

// A stereo ramp (channel 1 is the negated channel 0) through a vashtx~ running at `block`.
struct RampPatch {
  Patch p;
  explicit RampPatch(int block, float step = 1.0f, bool wrap = false) {
    Patch in;
    in.obj("block~ " + std::to_string(block));
    char buf[64];
    snprintf(buf, sizeof buf, "sig~ %g", step);
    int sig = in.obj(buf);
    int ramp = in.obj("rpole~ 1");
    in.connect(sig, 0, ramp, 0);
    int src = ramp;
    if (wrap) {
      int w = in.obj("wrap~");
      int off = in.obj("-~ 0.5");
      in.connect(ramp, 0, w, 0);
      in.connect(w, 0, off, 0);
      src = off;
    }
    int neg = in.obj("*~ -1");
    int tx = in.obj("vashtx~ 2");
    in.connect(src, 0, tx, 0);
    in.connect(src, 0, neg, 0);
    in.connect(neg, 0, tx, 1);
    int r = in.obj("r tx");
    in.connect(r, 0, tx, 0);
    int st = in.obj("print state");
    in.connect(tx, 0, st, 0);
    int fwd = in.obj("s txstate");
    in.connect(tx, 0, fwd, 0);
    p.subpatch("net", in);
    p.control("tx", p.obj("s tx"));
    p.dsp_on_load();
  }
};

class BlockSize : public ::testing::TestWithParam<int> {};

TEST_P(BlockSize, PacketsCarryConsecutiveInterleavedFrames) {
  UdpPeer peer;
  RampPatch rp(GetParam());
  PdProcess pd(rp.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  pd.send("tx connect 127.0.0.1 " + std::to_string(peer.port()));
  auto pk = receive_packets(peer, 6);
  ASSERT_EQ(pk.size(), 6u) << pd.log();
  for (size_t k = 0; k < pk.size(); k++) {
    expect_clean_header(pk[k]);
    ASSERT_EQ(pk[k].tag.channels, 2);
    for (int f = 0; f < 128; f++) {
      ASSERT_EQ(sample(pk[k], f, 1), -sample(pk[k], f, 0)) << "packet " << k << " frame " << f;
      if (f) {
        ASSERT_EQ(sample(pk[k], f, 0), sample(pk[k], f - 1, 0) + 1) << "frame " << f;
      }
    }
    if (k) {
      // Consecutive packets continue the ramp where the last one ended.
      ASSERT_EQ(pk[k].tag.counter, pk[k - 1].tag.counter + 1);
      ASSERT_EQ(sample(pk[k], 0, 0), sample(pk[k - 1], 127, 0) + 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(DividersOf128, BlockSize, ::testing::Values(32, 64, 128));

class RefusedBlockSize : public ::testing::TestWithParam<int> {};

TEST_P(RefusedBlockSize, PostsTheErrorAndSendsNothing) {
  UdpPeer peer;
  RampPatch rp(GetParam());
  PdProcess pd(rp.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  EXPECT_TRUE(pd.wait_for(
      "^error: vashtx~: signal vector size too large \\(needs to be even divisor of 128\\)$"))
      << pd.log();
  pd.send("tx connect 127.0.0.1 " + std::to_string(peer.port()));
  ASSERT_TRUE(pd.wait_for("^state: 1")) << pd.log();
  EXPECT_FALSE(peer.recv(300ms).has_value());
}

INSTANTIATE_TEST_SUITE_P(NotDividers, RefusedBlockSize, ::testing::Values(48, 256));

TEST(VashtxPd, FormatAndChannelChangesTakeEffectAtPacketBoundaries) {
  // Four blocks per packet, and messages at arbitrary moments: every packet must still be
  // one format and one channel count throughout, so its ramp decodes smoothly.
  UdpPeer peer;
  RampPatch rp(32, 1.0f / 8192, true);
  PdProcess pd(rp.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  pd.send("tx connect 127.0.0.1 " + std::to_string(peer.port()));
  ASSERT_TRUE(pd.wait_for("^state: 1")) << pd.log();
  const char* changes[] = {"format 16bit", "channels 1", "format 8bit", "channels 5",
                           "format float", "channels 1", "format 16bit", "channels 2"};
  std::vector<Packet> all;
  for (const char* c : changes) {
    pd.send(std::string("tx ") + c);
    for (auto& p : receive_packets(peer, 3, 1000ms)) all.push_back(p);
  }
  std::set<std::pair<int, int>> seen;
  for (size_t k = 0; k < all.size(); k++) {
    const Packet& p = all[k];
    expect_clean_header(p);
    seen.insert({p.tag.format, p.tag.channels});
    ASSERT_LE(p.tag.channels, 2) << "a count above the inlets reached the packet";
    float step = p.tag.format == vash::FORMAT_FLOAT   ? 1e-6f
                 : p.tag.format == vash::FORMAT_16BIT ? 2.0f / 32767
                                                      : 2.0f / 128;
    int jumps = 0;
    for (int f = 1; f < 128; f++) {
      float d = sample(p, f, 0) - sample(p, f - 1, 0);
      if (std::fabs(d - 1.0f / 8192) > step) jumps++;  // the ramp wraps once in 8192 frames
      if (p.tag.channels == 2) {
        ASSERT_NEAR(sample(p, f, 1), -sample(p, f, 0), step) << "packet " << k;
      }
    }
    ASSERT_LE(jumps, 1) << "packet " << k << " format " << int(p.tag.format) << " channels "
                        << int(p.tag.channels) << " mixes encodings";
    if (k) {
      EXPECT_EQ(p.tag.counter, all[k - 1].tag.counter + 1);
    }
  }
  for (auto want : std::set<std::pair<int, int>>{{1, 2}, {11, 2}, {11, 1}, {10, 1}, {10, 2}, {1, 1}})
    EXPECT_TRUE(seen.count(want)) << "format " << want.first << " channels " << want.second;
}

// Nothing listens on the port: the host's port-unreachable report makes a send fail. Pd must
// see the connection first, then the failure, every time, whenever the worker finishes.
TEST(VashtxPd, SendFailureComesAfterTheConnectionIsReported) {
  RampPatch rp(64);
  PdProcess pd(rp.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  for (int attempt = 0; attempt < 20; attempt++) {
    const int port = free_udp_port();
    const size_t mark = pd.line_count();
    pd.send("tx connect 127.0.0.1 " + std::to_string(port));
    ASSERT_TRUE(pd.wait_for("^state: 0", 5000ms, mark)) << pd.log();
    ASSERT_TRUE(sync(pd));
    ASSERT_TRUE(refused_link(pd, mark, port)) << "attempt " << attempt;
  }
  // The object is idle again and takes a new connect.
  UdpPeer peer;
  pd.send("tx connect 127.0.0.1 " + std::to_string(peer.port()));
  EXPECT_EQ(receive_packets(peer, 2).size(), 2u) << pd.log();
}

// keep 1: a far end that is not listening yet (a Pd that restarts) leaves the link up. The
// state outlet says 0 while sends are refused and 1 again once they go through; the audio
// reaches the far end as soon as it listens, with no message from the patch.
TEST(VashtxPd, KeepRidesOutAFarEndThatIsNotListening) {
  RampPatch rp(64);
  PdProcess pd(rp.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  const int port = free_udp_port();
  pd.send("tx keep 1");
  pd.send("tx connect 127.0.0.1 " + std::to_string(port));
  ASSERT_TRUE(pd.wait_for("^state: 1", 5000ms)) << pd.log();
  ASSERT_TRUE(pd.wait_for("^state: 0", 5000ms)) << pd.log();
  ASSERT_TRUE(pd.wait_for("^vashtx~: send (tag|data): Connection refused \\(111\\): nothing listens "
                          "there now; the link is kept \\(keep 1\\)$")) << pd.log();
  std::this_thread::sleep_for(500ms);
  const size_t mark = pd.line_count();
  UdpPeer far(port);
  const auto listening = Clock::now();
  EXPECT_FALSE(receive_packets(far, 4, 1000ms).empty()) << "the audio did not resume within a second";
  ASSERT_TRUE(pd.wait_for("^state: 1", 4000ms, mark)) << pd.log();
  std::printf("[ keep     ] state 1 again %lld ms after the far end listened\n",
              static_cast<long long>(std::chrono::duration_cast<Ms>(Clock::now() - listening).count()));
  EXPECT_EQ(pd.lines_matching("nothing listens there now").size(), 1u) << pd.log();
  EXPECT_TRUE(pd.lines_matching("^vashtx~: sends go through again$").size() == 1u) << pd.log();
}

TEST(VashtxPd, ZeroChannelsSendsEmptyPayloadsAndStaysConnected) {
  UdpPeer peer;
  RampPatch rp(64);
  PdProcess pd(rp.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  pd.send("tx connect 127.0.0.1 " + std::to_string(peer.port()));
  ASSERT_TRUE(pd.wait_for("^state: 1")) << pd.log();
  pd.send("tx channels 0");
  // An empty payload is a send that wrote all it was asked to: the link stays open.
  int empty_packets = 0;
  for (int i = 0; i < 400 && empty_packets < 20; i++) {
    auto d = peer.recv(200ms);
    if (!d) break;
    if (d->size() != 24) continue;
    stream_tag t;
    std::memcpy(&t, d->data(), 24);
    if (t.channels != 0) continue;
    EXPECT_EQ(t.framesize, 0);
    auto payload = peer.recv(200ms);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->size(), 0u);
    empty_packets++;
  }
  EXPECT_EQ(empty_packets, 20);
  EXPECT_TRUE(pd.lines_matching("^vashtx~: send data").empty()) << pd.log();
  EXPECT_TRUE(pd.lines_matching("^state: 0").empty()) << pd.log();
}

TEST(VashtxPd, InfoReportsBitrateAfterDspStart) {
  TxPatch t("2");
  t.p.dsp_on_load();
  PdProcess pd(t.p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  struct Case {
    const char* format;
    const char* symbol;
    const char* bitrate;
  } cases[] = {{"float", "_float_", "2822.4"}, {"16bit", "_16bit_", "1411.2"},
               {"8bit", "_8bit_", "705.6"}};
  for (auto& c : cases) {
    pd.send(std::string("tx format ") + c.format);
    ASSERT_TRUE(pd.wait_for(std::string("format set to ") + c.format)) << pd.log();
    std::this_thread::sleep_for(50ms);  // a packet boundary passes
    size_t mark = pd.line_count();
    pd.send("tx bang");
    ASSERT_TRUE(pd.wait_for("^info: ipaddr", 5000ms, mark)) << pd.log();
    EXPECT_TRUE(pd.wait_for(std::string("^info: format ") + c.symbol, 0ms, mark)) << pd.log();
    EXPECT_TRUE(pd.wait_for(std::string("^info: bitrate ") + c.bitrate + "$", 0ms, mark))
        << pd.log();
  }
}

TEST(VashtxPd, StateOutletMayFeedBackIntoTheObject) {
  // Outlet 0 straight back into messages that take the object's lock: a 1 asks for
  // "channels 2", a 0 (the link to a dead port failing) reconnects. Neither may find the
  // lock still held.
  int dead = free_udp_port();
  RampPatch rp(64);
  Patch& p = rp.p;
  int r = p.obj("r txstate");
  int s = p.obj("sel 0 1");
  int again = p.msg("connect 127.0.0.1 " + std::to_string(dead));
  int ch = p.msg("channels 2");
  int out = p.obj("s tx");
  p.connect(r, 0, s, 0);
  p.connect(s, 0, again, 0);
  p.connect(s, 1, ch, 0);
  p.connect(again, 0, out, 0);
  p.connect(ch, 0, out, 0);
  PdProcess pd(p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  pd.send("tx connect 127.0.0.1 " + std::to_string(dead));
  ASSERT_TRUE(pd.wait_for("^state: 0")) << pd.log();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(pd.wait_ready(2000ms)) << "Pd stopped answering\n" << pd.log();
  EXPECT_GE(pd.lines_matching("^vashtx~: connected host").size(), 3u) << pd.log();
}

// The 0 of a failed link answered by rebuilding the DSP graph: DSP off, a signal object added
// to the running patch, DSP on. The tick whose send failed must not run on through a chain
// freed under it: Pd goes on, the lines and states come in the order they always came, and
// the object connects and sends again.
TEST(VashtxPd, AFailedLinkAnsweredByRebuildingTheDspGraph) {
  RampPatch rp(64);
  Patch& p = rp.p;
  int r = p.obj("r txstate");
  int zero = p.obj("sel 0");
  int grow = p.msg("; pd dsp 0; pd-main.pd obj 10 700 osc~ 440; pd dsp 1");
  p.connect(r, 0, zero, 0);
  p.connect(zero, 0, grow, 0);
  PdProcess pd(p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  for (int attempt = 0; attempt < 5; attempt++) {
    const int port = free_udp_port();
    const size_t mark = pd.line_count();
    pd.send("tx connect 127.0.0.1 " + std::to_string(port));
    ASSERT_TRUE(pd.wait_for("^state: 0", 5000ms, mark)) << pd.log();
    ASSERT_TRUE(sync(pd)) << "Pd stopped answering\n" << pd.log();
    ASSERT_TRUE(refused_link(pd, mark, port)) << "attempt " << attempt;
  }
  EXPECT_TRUE(pd.lines_matching("no such object|couldn't create").empty()) << pd.log();
  UdpPeer peer;
  pd.send("tx connect 127.0.0.1 " + std::to_string(peer.port()));
  EXPECT_EQ(receive_packets(peer, 2).size(), 2u) << pd.log();
}

// A sender's connection reports come to Pd's thread through a wake-up descriptor in Pd's
// poll loop (select: descriptors below 1023). With a descriptor limit of 4096 and 1100
// senders made after load (Pd's own control socket comes first, low), the ones whose wake-up
// lies past the set say so and refuse to connect, every time; Pd lives and the sender made
// first connects and reports it.
TEST(VashtxPd, WakeupsPastPdsPollLoopRefuseToConnect) {
  if (command_output("command -v prlimit").empty()) GTEST_SKIP() << "no prlimit";
  constexpr int kFillers = 1100;
  UdpPeer peer, other;
  TxPatch t("1");
  t.p.subpatch("fill", Patch());
  t.p.control("last", t.p.obj("s last"));
  // 1100 senders in [pd fill], then one more fed by [r last] (objects 1100 and 1101 there).
  const int go = t.p.obj("t b b");
  t.p.control("fill", go);
  const int count = t.p.msg(std::to_string(kFillers));
  const int until = t.p.obj("until");
  const int make = t.p.msg("; pd-fill obj 0 0 vashtx~ 1");
  t.p.connect(go, 1, count, 0);
  t.p.connect(count, 0, until, 0);
  t.p.connect(until, 0, make, 0);
  const int lastone = t.p.msg("; pd-fill obj 0 0 r last; pd-fill obj 0 0 vashtx~ 1; "
                              "pd-fill connect " + std::to_string(kFillers) + " 0 " +
                              std::to_string(kFillers + 1) + " 0");
  t.p.connect(go, 0, lastone, 0);
  PdOptions opts;
  opts.prefix = {"prlimit", "--nofile=4096:4096"};
  PdProcess pd(t.p, opts);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  pd.send("fill bang");
  ASSERT_TRUE(sync(pd, 20000ms));
  const std::string refusal =
      "^error: vashtx~: descriptor [0-9]+ does not fit Pd's poll loop \\(at most 1023 "
      "descriptors\\): no connection$";
  const size_t refused = pd.lines_matching(refusal).size();
  EXPECT_GE(refused, 60u) << pd.log().substr(0, 3000);
  EXPECT_LT(refused, static_cast<size_t>(kFillers));
  const std::string to_other = "connect localhost " + std::to_string(other.port());
  size_t mark = pd.line_count();
  pd.send("last " + to_other);
  pd.send("last 1");
  ASSERT_TRUE(sync(pd));
  EXPECT_EQ(pd.lines_matching(refusal, mark).size(), 2u) << "a refused sender says so again";
  pd.send("tx connect localhost " + std::to_string(peer.port()));
  ASSERT_TRUE(pd.wait_for("^state: 1", 5000ms, mark)) << pd.log().substr(0, 3000);
  EXPECT_TRUE(pd.lines_matching("port " + std::to_string(other.port())).empty())
      << "the refused sender never connected";
  EXPECT_TRUE(pd.lines_matching("microsleep select").empty()) << "Pd's poll set holds";
  EXPECT_TRUE(pd.running());
}
