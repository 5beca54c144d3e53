// Multichannel cords: [vashtx~ -m N] and [vashrx~ -m N] in a real Pd 0.54 or later carry the
// stream on one cord, and the stream is the one a plain object sends or plays: every pairing
// of the two kinds arrives bit for bit. In an older Pd, -m says so in one line and the object
// has a cord per channel, so a patch saved with -m still opens and works.
//
// The multichannel cases need a Pd 0.54 or later: VASH_PD when it is one, else a Pd built into
// the host cache (scripts/cross/pd056.sh builds one there); without either they skip with a
// note. The fallback case needs an older Pd: VASH_PD when it is one, else `pd`.
#include <gtest/gtest.h>

#include <glob.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "stream_pieces.h"
#include "vashrx_rig.h"

using namespace rxt;

namespace {

using Command = std::vector<std::string>;

// The minor version of the Pd that `cmd` runs ("Pd-0.53.1" gives 53), or -1. A Pd built
// without a compile date says nothing to -version: its program names its version inside.
int minor_version(const Command& cmd) {
  if (cmd.empty()) return -1;
  std::string line;
  for (auto& w : cmd) line += "'" + w + "' ";
  std::string out = command_output(line + "-version 2>&1");
  if (out.find("Pd-0.") == std::string::npos)
    out = command_output("grep -aoE -m1 'Pd-0\\.[0-9]+\\.[0-9]+' \"$(command -v '" + cmd.back() +
                         "')\" 2>/dev/null | head -n 1");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Pd-0\\.([0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

// A Pd that has multichannel cords, or nothing.
Command multichannel_host() {
  if (minor_version(pd_command()) >= 54) return pd_command();
  const char* cache = getenv("VASH_HOST_CACHE");
  const char* home = getenv("HOME");
  const std::string dir = cache && *cache ? cache : std::string(home ? home : "") + "/.cache/vash-hosts";
  glob_t g{};
  Command found;
  if (glob((dir + "/pd-0.5[4-9]*/bin/pd").c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    found = {g.gl_pathv[g.gl_pathc - 1]};
  globfree(&g);
  if (!found.empty() && minor_version(found) >= 54) return found;
  return {};
}

// A Pd without them, or nothing.
Command older_host() {
  for (const Command& c : {pd_command(), Command{"pd"}}) {
    const int v = minor_version(c);
    if (v >= 0 && v < 54) return c;
  }
  return {};
}

#define NEED_MULTICHANNEL_HOST(host)                                                     \
  const Command host = multichannel_host();                                              \
  if (host.empty())                                                                      \
  GTEST_SKIP() << "no Pd 0.54 or later here: set VASH_PD to one, or build Pd 0.56 into " \
                  "the host cache with scripts/cross/pd056.sh"

constexpr int kSent = 66150;  // 1.5 s at 44100 Hz of what the senders send
constexpr int kGot = 44100;   // 1 s of what each receiver plays, from 0.2 s later on

// One way a stream goes: the sending object, the receiving one.
struct Pairing {
  const char* name;
  bool multi_tx;
  bool multi_rx;
};

class Multichannel : public ::testing::TestWithParam<int> {};

// N channels of noise, each its own and scaled by (c + 1) / (N + 1), go out through a
// sender of each kind to receivers of each kind in one Pd, over loopback: -m to -m, -m to
// plain, plain to -m. Every receiver plays what went in, bit for bit, on N channels.
TEST_P(Multichannel, EveryPairingArrivesBitForBit) {
  NEED_MULTICHANNEL_HOST(host);
  const int n = GetParam();
  const std::string N = std::to_string(n);
  const Pairing pairings[] = {{"a", true, true}, {"b", true, false}, {"c", false, true}};

  Patch p;
  std::vector<std::pair<int, int>> sources;
  for (int c = 0; c < n; c++) {
    const int noise = p.obj("noise~");
    char amp[32];
    std::snprintf(amp, sizeof amp, "*~ %.6f", (c + 1.0) / (n + 1.0));
    const int m = p.obj(amp);
    p.connect(noise, 0, m, 0);
    sources.push_back({m, 0});
  }
  const int cord = p.obj("snake~ in " + N);
  for (int c = 0; c < n; c++) p.connect(sources[c].first, 0, cord, c);
  SignalCapture sent(p, sources, kSent, "tx");
  std::vector<SignalCapture> got;
  for (const Pairing& w : pairings) {
    const std::string k = w.name;
    const int tx = p.obj(std::string("vashtx~ ") + (w.multi_tx ? "-m " : "") + N);
    if (w.multi_tx)
      p.connect(cord, 0, tx, 0);
    else
      for (int c = 0; c < n; c++) p.connect(sources[c].first, 0, tx, c);
    p.print(tx, 0, "state" + k);
    p.control("tx" + k, tx);
    const int rx = p.obj(std::string("vashrx~ ") + (w.multi_rx ? "-m " : "") + N);
    p.control("rx" + k, rx);
    // The receiver's outlets: one cord (taken apart to be recorded) or one per channel, then
    // the state and the info outlet.
    const int info_outlet = w.multi_rx ? 2 : n + 1;
    p.print(rx, info_outlet, "info" + k);
    std::vector<std::pair<int, int>> outs = SignalCapture::outlets(rx, n);
    if (w.multi_rx) {
      const int apart = p.obj("snake~ out " + N);
      p.connect(rx, 0, apart, 0);
      outs = SignalCapture::outlets(apart, n);
    }
    got.emplace_back(p, outs, kGot, "rx" + k);
  }
  p.dsp_on_load();

  PdOptions o;
  o.pd = host;
  PdProcess pd(p, o);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  for (const Pairing& w : pairings) {
    const std::string k = w.name;
    const int port = free_udp_port();
    ASSERT_TRUE(open_port(pd, "rx" + k, port));
    pd.send("rx" + k + " reset 0.5");
    pd.send("tx" + k + " connect localhost " + std::to_string(port));
    ASSERT_TRUE(pd.wait_for("^state" + k + ": 1")) << pd.log();
  }
  std::this_thread::sleep_for(300ms);  // past the receivers' start-up
  ASSERT_TRUE(sent.start(pd));
  std::this_thread::sleep_for(200ms);
  for (auto& g : got) ASSERT_TRUE(g.start(pd));
  std::this_thread::sleep_for(1400ms);  // every capture full
  const Channels tx = sent.save(pd);
  ASSERT_EQ(tx.size(), static_cast<size_t>(n));
  for (size_t i = 0; i < got.size(); i++) {
    const Pairing& w = pairings[i];
    SCOPED_TRACE(std::string(w.multi_tx ? "-m" : "plain") + " sender into " +
                 (w.multi_rx ? "-m" : "plain") + " receiver");
    const Channels rx = got[i].save(pd);
    ASSERT_EQ(rx.size(), static_cast<size_t>(n));
    const Pieces pieces = split_pieces(tx, rx, 0.0f);
    ASSERT_TRUE(pieces.fault.empty()) << pieces.fault << "\n" << pd.log();
    size_t compared = 0;
    bool exact = true;
    for (const Piece& piece : pieces.list)
      for (size_t f = piece.rx_from, t = piece.tx_from; f < piece.rx_to; f++, t++, compared++)
        for (int c = 0; c < n; c++) exact = exact && std::memcmp(&rx[c][f], &tx[c][t], 4) == 0;
    EXPECT_TRUE(exact);
    EXPECT_GT(compared, 22050u) << "over at least half a second";
    const auto report = vt::info(pd, std::string("rx") + w.name, std::string("info") + w.name);
    EXPECT_EQ(info_value(report, "channels", std::string("info") + w.name), N);
  }
  EXPECT_TRUE(pd.lines_matching("^error").empty()) << pd.log();
}

INSTANTIATE_TEST_SUITE_P(Pd054, Multichannel, ::testing::Values(8, 32),
                         [](const auto& info) { return "x" + std::to_string(info.param); });

// The cord's channel count is the stream's: a wider cord than N sets it (with the line of a
// `channels` message, which then counts up to the cord's channels), a cord of more channels than a stream carries is refused with a line
// and nothing is sent. The -m receiver has one signal outlet: its info outlet is the third.
TEST(Multichannel, TheCordSetsTheChannels) {
  NEED_MULTICHANNEL_HOST(host);
  Patch p;
  const int three = p.obj("sig~ 0.1 0.2 0.3");
  const int tx = p.obj("vashtx~ -m 2");
  p.connect(three, 0, tx, 0);
  p.control("tx", tx);
  p.print(tx, 1, "txinfo");
  std::string forty = "sig~";
  for (int c = 0; c < 40; c++) forty += " 0";
  const int wide = p.obj(forty);
  const int refused = p.obj("vashtx~ -m 2");
  p.connect(wide, 0, refused, 0);
  const int rx = p.obj("vashrx~ -m 4");
  p.control("rx", rx);
  p.print(rx, 2, "info");
  p.dsp_on_load();
  PdOptions o;
  o.pd = host;
  PdProcess pd(p, o);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  EXPECT_TRUE(pd.wait_for("^vashtx~: channels set to 3$")) << pd.log();
  EXPECT_TRUE(pd.wait_for("^error: vashtx~: a cord of 40 channels is more than a stream carries "
                          "\\(32\\); nothing is sent$"))
      << pd.log();
  std::this_thread::sleep_for(100ms);  // past a packet boundary
  const size_t mark = pd.line_count();
  pd.send("tx bang");
  ASSERT_TRUE(pd.wait_for("^txinfo: channels 3$", 5000ms, mark)) << pd.log();
  // A `channels` message counts up to the cord's channels.
  pd.send("tx channels 8");
  EXPECT_TRUE(pd.wait_for("^vashtx~: channels set to 3$", 5000ms, mark)) << pd.log();
  pd.send("tx channels 2");
  EXPECT_TRUE(pd.wait_for("^vashtx~: channels set to 2$", 5000ms, mark)) << pd.log();
  EXPECT_EQ(info_value(vt::info(pd), "channels"), "0") << "no stream yet, but the outlet is there";
  EXPECT_TRUE(pd.lines_matching("needs Pd 0.54").empty()) << pd.log();
}

// In an older Pd, -m posts its line and the objects have a cord per channel: a patch wired
// for that opens with every cord in place and plays.
TEST(Multichannel, AnOlderPdSaysSoAndGivesACordPerChannel) {
  const Command host = older_host();
  if (host.empty()) GTEST_SKIP() << "no Pd older than 0.54 here";
  Patch p;
  const int tx = p.obj("vashtx~ -m 3");
  const int tone = p.obj("osc~ 441");
  p.connect(tone, 0, tx, 2);  // the third inlet
  p.control("tx", tx);
  p.print(tx, 0, "state");
  const int rx = p.obj("vashrx~ -m 3");
  p.control("rx", rx);
  p.print(rx, 4, "info");  // three signal outlets, the state, the info
  SignalCapture got(p, SignalCapture::outlets(rx, 3), 4410, "rx");
  p.dsp_on_load();
  PdOptions o;
  o.pd = host;
  PdProcess pd(p, o);
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  EXPECT_TRUE(pd.wait_for("^vashtx~: -m \\(one multichannel cord\\) needs Pd 0.54 or later; "
                          "3 inlets here instead$"))
      << pd.log();
  EXPECT_TRUE(pd.wait_for("^vashrx~: -m \\(one multichannel cord\\) needs Pd 0.54 or later; "
                          "3 outlets here instead$"))
      << pd.log();
  const int port = free_udp_port();
  ASSERT_TRUE(open_port(pd, "rx", port));
  pd.send("tx connect localhost " + std::to_string(port));
  ASSERT_TRUE(pd.wait_for("^state: 1")) << pd.log();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(got.start(pd));
  std::this_thread::sleep_for(300ms);
  const Channels rx_audio = got.save(pd);
  ASSERT_EQ(rx_audio.size(), 3u);
  float peak[3] = {0, 0, 0};
  for (int c = 0; c < 3; c++)
    for (float v : rx_audio[c]) peak[c] = std::max(peak[c], std::fabs(v));
  EXPECT_EQ(peak[0], 0.0f);
  EXPECT_EQ(peak[1], 0.0f);
  EXPECT_GT(peak[2], 0.9f) << "the tone on the third cord";
  EXPECT_EQ(info_value(vt::info(pd), "channels"), "3");
  for (const auto& l : pd.lines())
    EXPECT_EQ(l.find("connection failed"), std::string::npos) << l;
  EXPECT_TRUE(pd.lines_matching("^error").empty()) << pd.log();
}

}  // namespace
