// vashtx~ in the real Pd: console, outlets and the bytes on the wire.
#include <gtest/gtest.h>

#include <cstring>

#include "pd_harness.h"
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

struct Packet {
  stream_tag tag;
  std::vector<uint8_t> payload;
};

// Reads header + payload pairs; fails the test on anything out of shape.
std::vector<Packet> receive_packets(UdpPeer& peer, size_t count, Ms timeout = 5000ms) {
  std::vector<Packet> out;
  auto end = Clock::now() + timeout;
  while (out.size() < count && Clock::now() < end) {
    auto h = peer.recv(500ms);
    if (!h) continue;
    EXPECT_EQ(h->size(), 24u) << "header datagram";
    if (h->size() != 24) break;
    Packet pk;
    std::memcpy(&pk.tag, h->data(), 24);
    auto d = peer.recv(500ms);
    EXPECT_TRUE(d.has_value()) << "payload datagram missing";
    if (!d) break;
    pk.payload = *d;
    out.push_back(pk);
  }
  return out;
}

float sample_float(const Packet& p, int frame, int ch) {
  float v;
  std::memcpy(&v, &p.payload[(frame * p.tag.channels + ch) * 4], 4);
  return v;
}

}  // namespace

TEST(VashtxPd, CreationArgumentsGiveInletCounts) {
  // Each object's inlet count shows in how many inlets Pd lets us connect to.
  struct Case {
    const char* arg;
    int inlets;
  } cases[] = {{"", 1}, {"0", 1}, {"-3", 1}, {"2.9", 2}, {"40", 32}};
  Patch p;
  for (auto& c : cases) {
    int sig = p.obj("sig~ 0");
    int tx = p.obj(std::string("vashtx~ ") + c.arg);
    p.connect(sig, 0, tx, c.inlets - 1);  // the last inlet exists
    p.connect(sig, 0, tx, c.inlets);      // one past it does not
  }
  PdProcess pd(p);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  auto bad = pd.lines_matching("connection failed|couldn't create");
  EXPECT_EQ(bad.size(), 5u) << pd.log();  // exactly the one-past connection of each case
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
      "vashtx~: format set to foo",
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
