// The Wireshark dissector (tools/wireshark/vash.lua) under tshark: a capture crafted here with
// every case in it, and real sessions between Pd processes captured live (root).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "netlab.h"
#include "stream_format.h"
#include "vashcat_rig.h"

using namespace vct;

namespace {

// The shell's exit status is nonzero when the program cannot be found, so this also covers a
// missing installation.
bool have_tshark() { return std::system("tshark --version >/dev/null 2>&1") == 0; }

// tshark with a home and configuration folder of its own under `dir`: a dissector installed
// in the user's plug-in folder (and preferences saved there) stay out of the tests' runs.
std::vector<std::string> private_tshark(const std::string& dir, const std::vector<std::string>& args) {
  // `env` sets the variables for this one command, so the test process keeps its own environment.
  // `dir` must be the same for runs that are to share a home, as the test with an installed copy
  // needs.
  std::vector<std::string> cmd = {"env", "HOME=" + dir + "/home", "XDG_CONFIG_HOME=" + dir + "/home/.config",
                                  "WIRESHARK_CONFIG_DIR=" + dir + "/home/.config/wireshark", "tshark"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

// A vash dissector that every tshark run loads (one in the global Lua plug-in folder, which
// no home hides) would decode instead of this checkout's copy: that folder, or "" if none.
std::string global_copy() {
  std::string dir = make_temp_dir("vash-tshark");
  // Two listings from a private home: the protocols tshark registers, and the folders it loads
  // from. No per-user plug-in can show up here, so a vash entry comes from a copy that every run
  // loads.
  Child protocols(private_tshark(dir, {"-G", "protocols"}), dir, "protocols");
  Child folders(private_tshark(dir, {"-G", "folders"}), dir, "folders");
  protocols.wait(30000ms);
  folders.wait(30000ms);
  std::string where;
  std::smatch m;
  // Kept in a variable because the match results point into the searched string and must not
  // outlive it.
  const std::string text = folders.out();
  // The pattern wants a tab before the name and the line's end after it, so "vashseek" does not
  // count as a hit. If the protocol is there but its folder is not listed, "?" is returned; the
  // result is still not empty, and the test is skipped.
  if (std::regex_search(protocols.out(), std::regex("\tvash(\n|$)")))
    where = std::regex_search(text, m, std::regex("Global Lua Plugins:\\s*(.*)")) ? m[1].str() : "?";
  std::system(("rm -rf " + dir).c_str());
  return where;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself. The last statement has no semicolon; the place of use supplies it.
#define NEED_TSHARK()                                                                        \
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed (Debian: tshark)";            \
  if (std::string g = global_copy(); !g.empty())                                             \
  GTEST_SKIP() << "a vash dissector in " << g << " would decode instead of this checkout's " \
               << "copy (every tshark run loads it): remove it there to run this test"
// Skips for the same reasons as above and also without root. The check for tshark comes first, so
// a machine without it gets that message.
#define NEED_CAPTURE()                                                             \
  NEED_TSHARK();                                                                   \
  if (geteuid() != 0) GTEST_SKIP() << "live capture is not permitted to this user (needs root)"

// A capture file of raw IPv4 packets.
class Pcap {
 public:
  // Writes the file header in the machine's own byte order, which a reader recognises from the
  // first number. On a little-endian machine 0x00040002 is stored as the two 16-bit fields 2 and
  // 4, the format's version. The link type says that each record begins with the IP header, so no
  // Ethernet header is written.
  explicit Pcap(const std::string& path) : f_(path, std::ios::binary) {
    uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101 /* raw IP */};
    f_.write(reinterpret_cast<char*>(hdr), sizeof hdr);
  }
  // Builds the 8-byte UDP header in front of the data. The length field counts the header too, so
  // a 24-byte stream header gives 32. The checksum stays 0, which in IPv4 means that none was
  // computed.
  void udp(const char* src, int sport, const char* dst, int dport, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> l4(8);
    put16(l4, 0, sport);
    put16(l4, 2, dport);
    put16(l4, 4, 8 + data.size());
    l4.insert(l4.end(), data.begin(), data.end());
    ip(17, src, dst, l4);
  }
  // One TCP segment of an established connection; `seq` moves on by the data.
  void tcp(const char* src, int sport, const char* dst, int dport, uint32_t& seq, uint32_t ack,
           const std::string& data) {
    std::vector<uint8_t> l4(20, 0);
    put16(l4, 0, sport);
    put16(l4, 2, dport);
    put32(l4, 4, seq);
    put32(l4, 8, ack);
    // The header length in 32-bit words sits in the upper half of this byte: 5 words are the 20
    // bytes above, with no options.
    l4[12] = 5 << 4;
    l4[13] = 0x18;  // PSH ACK
    put16(l4, 14, 65535);
    l4.insert(l4.end(), data.begin(), data.end());
    // Done after the old value has gone into the header. The caller then passes the updated number
    // as the other side's acknowledgement, which keeps the two directions consistent.
    seq += data.size();
    ip(6, src, dst, l4);
  }

 private:
  // Network order, high byte first. The buffer must already reach to `at` + 2; nothing is appended
  // here.
  static void put16(std::vector<uint8_t>& b, size_t at, size_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
  }
  static void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xffff);
  }
  // Puts a 20-byte IPv4 header and a capture record header around the segment and appends it all
  // to the file.
  void ip(int proto, const char* src, const char* dst, const std::vector<uint8_t>& l4) {
    std::vector<uint8_t> p(20, 0);
    p[0] = 0x45;
    // The total length counts this header as well as the UDP or TCP part.
    put16(p, 2, 20 + l4.size());
    p[8] = 1;
    p[9] = static_cast<uint8_t>(proto);
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    // The header checksum is the complement of a 16-bit sum whose carries are added back in. It is
    // formed while its own two bytes are still 0. A sum of 0x2A3F1 folds to 0xA3F1 + 2 = 0xA3F3,
    // and 0x5C0C is stored.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    put16(p, 10, ~sum & 0xffff);
    p.insert(p.end(), l4.begin(), l4.end());
    // Seconds, microseconds, stored length and original length. The packet counter sets the
    // packets 1 ms apart, in the order in which they were added; equal lengths say that nothing
    // was cut off.
    uint32_t rec[4] = {1700000000, n_++ * 1000, static_cast<uint32_t>(p.size()), static_cast<uint32_t>(p.size())};
    f_.write(reinterpret_cast<char*>(rec), sizeof rec);
    f_.write(reinterpret_cast<const char*>(p.data()), p.size());
    f_.flush();
  }
  std::ofstream f_;
  uint32_t n_ = 0;
};

// The 24 bytes of a stream header. With `big` the two 32-bit fields are swapped and the byte-order
// field is 0, as a big-endian sender would have it when the test runs on a little-endian machine.
// Format and channels are single bytes and need no swap.
std::vector<uint8_t> header(int format, int channels, int32_t counter, int32_t framesize, bool big = false) {
  vash::stream_tag t{};
  t.byte_order = big ? 0 : 1;
  t.format = static_cast<int8_t>(format);
  t.channels = static_cast<int8_t>(channels);
  t.counter = big ? static_cast<int32_t>(vash::bswap32(counter)) : counter;
  t.framesize = big ? static_cast<int32_t>(vash::bswap32(framesize)) : framesize;
  std::vector<uint8_t> b(24);
  std::memcpy(b.data(), &t, 24);
  return b;
}

// Pads the text with zeros to the fixed size of 256 bytes. The text must not be longer than that,
// since it is copied without a check.
std::vector<uint8_t> datagram(const std::string& text) {
  std::vector<uint8_t> b(256, 0);
  std::memcpy(b.data(), text.data(), text.size());
  return b;
}

// The order here is the order of the columns: decode() asks tshark for the fields in this sequence
// and splits each output line by it. A new field can go anywhere in the list, but an expectation
// on a field that is not listed finds "(none)".
const std::vector<std::string> kFields = {
    "frame.number",       "vash.datagram",        "vash.counter",       "vash.format_symbol",
    "vash.channels",      "vash.framesize",       "vash.frames",        "vash.swapped",
    "vash.counter_gap",   "vash.payload_length_ok", "vashseek.kind",    "vashseek.name",
    "vashseek.tags",      "vashseek.rate",        "vashseek.blocksize", "vashseek.size_ok",
    "vashneg.from",       "vashneg.kind",         "vashneg.rate",       "vashneg.port",
    "ip.src"};

// One map of field name to value per frame, as tshark decodes the file with the dissector.
std::vector<std::map<std::string, std::string>> decode(const std::string& file, const std::string& dir,
                                                       const std::vector<std::string>& extra = {},
                                                       std::string* stderr_text = nullptr) {
  // One line per frame with the columns separated by a bar. A field that occurs more than once in
  // a frame puts all its values into its one column, joined by commas.
  std::vector<std::string> args = {"-r", file, "-X", std::string("lua_script:") + VASH_LUA_DISSECTOR,
                                   "-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E",
                                   "aggregator=,"};
  args.insert(args.end(), extra.begin(), extra.end());
  for (auto& f : kFields) {
    args.push_back("-e");
    args.push_back(f);
  }
  Child ts(private_tshark(dir, args), dir, "decode");
  // EXPECT and not ASSERT, because this function returns a value; after a failure the rows that
  // did arrive are still returned.
  EXPECT_EQ(ts.wait(60000ms), 0) << ts.log();
  // Errors in the Lua script are looked for in the text as well, independently of the exit status.
  EXPECT_EQ(ts.err().find("Lua: Error"), std::string::npos) << ts.err();
  if (stderr_text) *stderr_text = ts.err();
  std::vector<std::map<std::string, std::string>> rows;
  std::istringstream in(ts.out());
  for (std::string line; std::getline(in, line);) {
    std::map<std::string, std::string> row;
    size_t i = 0, at = 0;
    // Splits at the bars and leaves empty columns out of the map. "1|header||" gives frame.number
    // and vash.datagram but no vash.counter, so a missing key means that tshark showed no such
    // field. A value with a bar in it would shift the columns after it.
    while (i < kFields.size()) {
      size_t bar = line.find('|', at);
      std::string v = line.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
      if (!v.empty()) row[kFields[i]] = v;
      i++;
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    rows.push_back(row);
  }
  return rows;
}

std::string show(const std::map<std::string, std::string>& row) {
  std::string s;
  for (auto& kv : row) s += kv.first + "=" + kv.second + " ";
  return s;
}

// Every expected field has the expected value in that row.
void expect_row(const std::vector<std::map<std::string, std::string>>& rows, size_t frame,
                const std::map<std::string, std::string>& want) {
  // Frames are numbered from 1 as in tshark, rows from 0. The check also protects the access
  // below.
  ASSERT_GE(rows.size(), frame) << "frame " << frame;
  const auto& row = rows[frame - 1];
  for (auto& kv : want) {
    auto it = row.find(kv.first);
    // A wanted value of "(none)" asserts that the field is absent from the frame.
    EXPECT_EQ(it == row.end() ? "(none)" : it->second, kv.second)
        << "frame " << frame << " " << kv.first << ": " << show(row);
  }
}

// A capture with every case in it: the stream (gaps, a short payload, big-endian fields, 256
// frames), discovery (ADV, SRC, REP) and a negotiation dialogue, frames 1 to 25.
void write_crafted(const std::string& file) {
  Pcap p(file);
  const char* a = "10.1.0.1";
  const char* b = "10.1.0.2";
  // A stream packet is two datagrams, the header and then the payload. The payload's size is given
  // apart from the header's frame size, so the two can be made to disagree.
  auto pkt = [&](std::vector<uint8_t> h, size_t payload) {
    p.udp(a, 40000, b, 47123, h);
    p.udp(a, 40000, b, 47123, std::vector<uint8_t>(payload, 0x11));
  };
  // 512 bytes of two 16-bit channels are 512 / (2 * 2) = 128 frames, the number the test expects
  // for this packet.
  pkt(header(vash::FORMAT_16BIT, 2, 1, 512), 512);             // 1, 2
  pkt(header(vash::FORMAT_16BIT, 2, 2, 512), 512);             // 3, 4
  pkt(header(vash::FORMAT_16BIT, 2, 5, 512), 512);             // 5, 6: 3 and 4 lost
  pkt(header(vash::FORMAT_16BIT, 2, 6, 512), 500);             // 7, 8: short payload
  pkt(header(vash::FORMAT_8BIT, 2, 7, 256, true), 256);        // 9, 10: big-endian fields
  // 1024 bytes of one 4-byte float channel make 256 frames. The count is more than one byte can
  // hold.
  pkt(header(vash::FORMAT_FLOAT, 1, 8, 1024), 1024);           // 11, 12: 256 frames
  p.udp(b, 1901, "239.255.255.251", 1901,
        datagram("Qarn-ADV\r\nAPP:puredata\r\nNID:alpha\r\nTAG:drums,bass,\r\nSMP:44100|64\r\n"));  // 13
  p.udp(a, 1901, "239.255.255.251", 1901, datagram("Qarn-SRC\r\nAPP:\r\nNID:\r\nTAG:bass\r\nSMP:|\r\n"));  // 14
  uint32_t s1 = 100;
  p.tcp(b, 51000, a, 8026, s1, 1, "Qarn-REP\r\nAPP:puredata\r\nNID:alpha\r\nTAG:drums,bass,\r\nSMP:48000|128\r\n");  // 15
  // The next sequence numbers of client and server. Each call passes the sender's own number
  // first, which it advances, and the other's as acknowledgement. After the 11 bytes of the first
  // line `c` is 1011, and that is what the answer acknowledges.
  uint32_t c = 1000, s = 5000;
  p.tcp(a, 52000, b, 8022, c, s, "NEGOSTART\n\r");  // 16
  p.tcp(b, 8022, a, 52000, s, c, "NEGOACK\n\r");    // 17
  p.tcp(a, 52000, b, 8022, c, s, "44100\n\r");      // 18
  p.tcp(b, 8022, a, 52000, s, c, "NEGOOK\n\r");     // 19
  p.tcp(a, 52000, b, 8022, c, s, "50000\n\r");      // 20
  p.tcp(b, 8022, a, 52000, s, c, "NEGOFAIL\n\r");   // 21
  p.tcp(a, 52000, b, 8022, c, s, "50002\n\r");      // 22
  p.tcp(b, 8022, a, 52000, s, c, "NEGOOK\n\r");     // 23
  p.tcp(a, 52000, b, 8022, c, s, "FC_CH\n\r");      // 24
  p.tcp(b, 8022, a, 52000, s, c, "FC_ACK\n\r");     // 25
}

}  // namespace

TEST(VashDissector, DecodesEveryKindOfDatagramInACraftedCapture) {
  NEED_TSHARK();
  std::string dir = make_temp_dir("vash-dissector");
  const std::string file = dir + "/crafted.pcap";
  write_crafted(file);
  auto rows = decode(file, dir);
  ASSERT_EQ(rows.size(), 25u);
  // The stream, found by its shape on a port of no protocol.
  expect_row(rows, 1, {{"vash.datagram", "header"}, {"vash.counter", "1"}, {"vash.format_symbol", "_16bit_"},
                       {"vash.channels", "2"}, {"vash.framesize", "512"}, {"vash.frames", "128"}});
  // The payload datagram carries no counter of its own in the capture; the value expected here is
  // that of the header before it.
  expect_row(rows, 2, {{"vash.datagram", "payload"}, {"vash.counter", "1"}, {"vash.payload_length_ok", "1"}});
  // Counter 2 follows 1 directly, so no gap field may appear at all, not even one with the value
  // 0.
  expect_row(rows, 3, {{"vash.counter", "2"}, {"vash.counter_gap", "(none)"}});
  // From counter 2 to 5 there are 5 - 2 - 1 = 2 packets missing.
  expect_row(rows, 5, {{"vash.counter", "5"}, {"vash.counter_gap", "2"}});
  // The header announced 512 bytes and 500 came.
  expect_row(rows, 8, {{"vash.datagram", "payload"}, {"vash.payload_length_ok", "0"}});
  // The byte-swapped fields must come out as plain numbers. Counter 7 after 6 must not count as a
  // gap either, which it would if it were compared unswapped.
  expect_row(rows, 9, {{"vash.counter", "7"}, {"vash.framesize", "256"}, {"vash.swapped", "1"},
                       {"vash.format_symbol", "_8bit_"}, {"vash.counter_gap", "(none)"}});
  expect_row(rows, 10, {{"vash.payload_length_ok", "1"}});
  expect_row(rows, 11, {{"vash.format_symbol", "_float_"}, {"vash.frames", "256"}});
  // Discovery and negotiation on their own ports.
  expect_row(rows, 13, {{"vashseek.kind", "ADV"}, {"vashseek.name", "alpha"}, {"vashseek.tags", "drums,bass,"},
                        {"vashseek.rate", "44100"}, {"vashseek.blocksize", "64"}, {"vashseek.size_ok", "1"},
                        {"vash.datagram", "(none)"}});
  // The empty name line must give no name field rather than an empty one.
  expect_row(rows, 14, {{"vashseek.kind", "SRC"}, {"vashseek.name", "(none)"}, {"vashseek.tags", "bass"}});
  // The reply travels over TCP with no padding to a fixed size, so no size verdict is expected,
  // unlike for the two 256-byte datagrams.
  expect_row(rows, 15, {{"vashseek.kind", "REP"}, {"vashseek.rate", "48000"}, {"vashseek.blocksize", "128"},
                        {"vashseek.size_ok", "(none)"}});
  const std::vector<std::pair<std::string, std::string>> dialogue = {
      {"client", "start"},    {"server", "acknowledge"},   {"client", "sample rate"},
      {"server", "accepted"}, {"client", "port proposal"}, {"server", "refused"},
      {"client", "port proposal"}, {"server", "accepted"}, {"client", "heartbeat"},
      {"server", "heartbeat answer"}};
  for (size_t i = 0; i < dialogue.size(); i++)
    expect_row(rows, 16 + i, {{"vashneg.from", dialogue[i].first}, {"vashneg.kind", dialogue[i].second}});
  // A bare number means different things within the dialogue: in frame 18 it is expected as the
  // sample rate, in frames 20 and 22 as a port.
  expect_row(rows, 18, {{"vashneg.rate", "44100"}});
  expect_row(rows, 20, {{"vashneg.port", "50000"}});
  expect_row(rows, 22, {{"vashneg.port", "50002"}});
  // On a port named in the preferences the stream is taken without looking at its shape.
  auto by_port = decode(file, dir, {"-o", "vash.ports:47123", "-o", "vash.heuristic:FALSE"});
  expect_row(by_port, 5, {{"vash.counter", "5"}, {"vash.counter_gap", "2"}});
  // With the shape test off and no port named, the stream must stay undecoded. This shows that the
  // first run found it by its shape and the second by the port.
  auto off = decode(file, dir, {"-o", "vash.heuristic:FALSE"});
  expect_row(off, 1, {{"vash.datagram", "(none)"}});
  std::system(("rm -rf " + dir).c_str());
}

// The user's installed copy and a one-run -X lua_script: copy in one run: the installed one
// decodes, the other says so in one line, and nothing fails.
TEST(VashDissector, AOneRunCopyStandsBackForAnInstalledOne) {
  NEED_TSHARK();
  std::string dir = make_temp_dir("vash-dissector");
  const std::string file = dir + "/crafted.pcap";
  write_crafted(file);
  // This folder lies in the private home that decode() gives to tshark, so the copy counts as the
  // user's installed one without touching the real home.
  const std::string plugins = dir + "/home/.local/lib/wireshark/plugins";
  ASSERT_EQ(std::system(("mkdir -p " + plugins + " && cp " + VASH_LUA_DISSECTOR + " " + plugins).c_str()), 0);
  std::string err;
  auto rows = decode(file, dir, {}, &err);
  // The message has to name both files: the copy that stays in charge and the one from the command
  // line that stands back.
  EXPECT_NE(err.find("vash.lua: the vash dissector is loaded already (" + plugins + "/vash.lua): that copy decodes, " +
                     VASH_LUA_DISSECTOR + " is not loaded\n"),
            std::string::npos)
      << err;
  // The stream, discovery and negotiation are each sampled once, to show that the installed copy
  // does decode all three.
  ASSERT_EQ(rows.size(), 25u);
  expect_row(rows, 5, {{"vash.counter", "5"}, {"vash.counter_gap", "2"}});
  expect_row(rows, 13, {{"vashseek.kind", "ADV"}, {"vashseek.name", "alpha"}});
  expect_row(rows, 16, {{"vashneg.from", "client"}, {"vashneg.kind", "start"}});
  std::system(("rm -rf " + dir).c_str());
}

namespace {

// tshark capturing into `file`; the destructor stops it.
class Capture {
 public:
  Capture(const std::vector<std::string>& prefix, const std::string& iface, const std::string& filter,
          const std::string& file, const std::string& dir) {
    // The prefix goes in front of the whole command. It can move the capture into a host of the
    // test network; an empty one captures on this machine.
    std::vector<std::string> cmd = prefix;
    for (auto& a : private_tshark(dir, {"-q", "-i", iface, "-f", filter, "-w", file})) cmd.push_back(a);
    child_ = std::make_unique<Child>(cmd, dir, "capture");
  }
  // Must be awaited before any traffic is sent, because packets that pass before the capture is
  // running are missing from the file.
  bool started() {
    bool on = child_->wait_for("Capturing on", 10000ms);
    std::this_thread::sleep_for(500ms);  // the capture process has its filter in place
    return on;
  }
  // SIGINT lets tshark finish the file properly, so the file should be decoded only after this
  // returned true. The result tells whether the process ended in time, not with which status.
  bool stop() {
    std::this_thread::sleep_for(300ms);  // the last packets reach the file
    child_->signal(SIGINT);
    return child_->wait(10000ms).has_value();
  }
  std::string log() const { return child_->log(); }

 private:
  std::unique_ptr<Child> child_;
};

}  // namespace

TEST(VashDissector, DecodesALiveStreamBetweenTwoPd) {
  NEED_CAPTURE();
  std::string dir = make_temp_dir("vash-capture");
  const int port = free_udp_port();
  const std::string file = dir + "/stream.pcap";
  Capture cap({}, "lo", "udp port " + std::to_string(port), file, dir);
  ASSERT_TRUE(cap.started()) << cap.log();

  Patch rxp;
  int rx = rxp.obj("vashrx~ 3");
  // The name under which the messages sent with "rx ..." below reach this object.
  rxp.control("rx", rx);
  rxp.dsp_on_load();
  Patch txp;
  int tx = txp.obj("vashtx~ 3");
  int sig = txp.obj("sig~ 0.25");
  txp.connect(sig, 0, tx, 0);
  // Prints the object's first outlet with the label "state"; the waits for "state: 1" and "state:
  // 0" read these lines.
  txp.print(tx, 0, "state");
  txp.control("tx", tx);
  txp.dsp_on_load();
  PdProcess prx(rxp), ptx(txp);
  ASSERT_TRUE(prx.wait_ready()) << prx.log();
  ASSERT_TRUE(ptx.wait_ready()) << ptx.log();
  // The receiver listens before the sender connects, so no datagram is sent to a closed port.
  prx.send("rx port " + std::to_string(port));
  ASSERT_TRUE(prx.wait_for("listening to port number")) << prx.log();
  ptx.send("tx format 16bit");
  // The format message must have been handled before the connection starts, since each captured
  // header is expected to say 16 bit.
  ASSERT_TRUE(sync(ptx));
  std::this_thread::sleep_for(50ms);
  ptx.send("tx connect localhost " + std::to_string(port));
  ASSERT_TRUE(ptx.wait_for("^state: 1")) << ptx.log();
  // At 44100 samples a second this is about 241 blocks of 128 frames, each sent as two datagrams,
  // so the 100 rows asked for below leave a wide margin.
  std::this_thread::sleep_for(700ms);
  ptx.send("tx disconnect");
  ASSERT_TRUE(ptx.wait_for("^state: 0")) << ptx.log();
  ASSERT_TRUE(cap.stop()) << cap.log();

  auto rows = decode(file, dir);
  ASSERT_GT(rows.size(), 100u) << cap.log();
  // No header seen yet. The first counter may have any value, and the ones after it must each go
  // up by one.
  long last = -1;
  size_t headers = 0, payloads = 0;
  // Not const, because looking up a missing field with [] inserts an empty value. Where absence
  // itself is tested, count() is used, which inserts nothing.
  for (auto& r : rows) {
    if (r["vash.datagram"] == "header") {
      headers++;
      EXPECT_EQ(r["vash.format_symbol"], "_16bit_") << show(r);
      EXPECT_EQ(r["vash.channels"], "3") << show(r);
      // 128 frames of 3 channels with 2 bytes per sample.
      EXPECT_EQ(r["vash.framesize"], "768") << show(r);
      EXPECT_EQ(r["vash.frames"], "128") << show(r);
      EXPECT_EQ(r.count("vash.counter_gap"), 0u) << show(r);
      long c = std::stol(r["vash.counter"]);
      if (last >= 0) {
        EXPECT_EQ(c, last + 1);
      }
      last = c;
    } else {
      EXPECT_EQ(r["vash.datagram"], "payload") << show(r);
      EXPECT_EQ(r["vash.payload_length_ok"], "1") << show(r);
      payloads++;
    }
  }
  // Each header has its payload: the capture ran from before the connection until after the
  // disconnect, so no pair may be cut in half.
  EXPECT_EQ(headers, payloads);
  std::system(("rm -rf " + dir).c_str());
}

TEST(VashDissector, DecodesALiveDiscoveryAndNegotiation) {
  NEED_CAPTURE();
  lab::Lan lan(2);
  ASSERT_TRUE(lan.ok());
  std::string dir = make_temp_dir("vash-capture");
  const std::string file = dir + "/seek.pcap";
  // The capture runs inside host 0 and takes in the three kinds of traffic: discovery datagrams,
  // replies and the negotiation.
  Capture cap(lan.exec(0), "eth0", "udp port 1901 or tcp port 8026 or tcp port 8022", file, dir);
  ASSERT_TRUE(cap.started()) << cap.log();
  // A on host 0 searches for bass; B on host 1 has it and takes up no announcement itself.
  auto host = [&](int i, const std::string& name, const std::string& on_load) {
    Patch p;
    int seek = p.obj("vashseek " + name);
    p.print(seek, 0, "portout");
    p.control("seek", seek);
    // The message is sent as soon as the patch has loaded, so the object has its tags before any
    // control message arrives.
    int lb = p.obj("loadbang");
    int msg = p.msg(on_load);
    p.connect(lb, 0, msg, 0);
    p.connect(msg, 0, seek, 0);
    // Both settings name the same host: one starts Pd there, the other lets the test's control
    // connection reach it.
    PdOptions o;
    o.prefix = lan.exec(i);
    o.control_netns = lan.host(i);
    return std::make_unique<PdProcess>(p, o);
  };
  auto a = host(0, "alpha", "list keys");
  // The comma in the message box separates two messages, so B first sets its tag and then its own
  // search, for a tag that neither side has.
  auto b = host(1, "beta", "list bass, search zzz");
  ASSERT_TRUE(a->wait_ready()) << a->log();
  ASSERT_TRUE(b->wait_ready()) << b->log();
  std::this_thread::sleep_for(2500ms);  // both negotiation servers listen
  // The search starts just now, after both sides are up, so the whole exchange from search to
  // heartbeat falls within the capture.
  a->send("seek search bass");
  auto port_line = a->wait_for("^portout: port [0-9]+$", 10000ms);
  ASSERT_TRUE(port_line) << a->log() << b->log();
  // wait_for gives the index of the matching line. What follows the prefix is the agreed port,
  // kept as text for comparison with the decoded proposal.
  const std::string port = a->lines()[*port_line].substr(strlen("portout: port "));
  std::this_thread::sleep_for(500ms);  // the first heartbeat
  ASSERT_TRUE(cap.stop()) << cap.log();

  auto rows = decode(file, dir);
  bool src = false, rep = false, adv_b = false;
  std::vector<std::string> dialogue;
  for (auto& r : rows) {
    // B searches as well, for another tag, so the sender's address is needed to pick out A's
    // search.
    if (r["vashseek.kind"] == "SRC" && r["ip.src"] == lab::Lan::address(0)) {
      src = true;
      EXPECT_EQ(r["vashseek.tags"], "bass") << show(r);
      EXPECT_EQ(r["vashseek.size_ok"], "1") << show(r);
    }
    if (r["vashseek.kind"] == "REP") {
      rep = true;
      EXPECT_EQ(r["vashseek.name"], "beta") << show(r);
      // The reply lists the tags with a comma after each, whereas the search above carries its
      // single tag without one.
      EXPECT_EQ(r["vashseek.tags"], "bass,") << show(r);
      EXPECT_EQ(r["vashseek.rate"], "44100") << show(r);
      EXPECT_EQ(r["vashseek.blocksize"], "64") << show(r);
    }
    if (r["vashseek.kind"] == "ADV" && r["vashseek.name"] == "beta") adv_b = true;
    // Asked with count() before the field is read with [], which would create it and turn each row
    // into a line of dialogue.
    if (r.count("vashneg.kind")) {
      dialogue.push_back(r["vashneg.from"] + " " + r["vashneg.kind"]);
      if (r["vashneg.kind"] == "sample rate") {
        EXPECT_EQ(r["vashneg.rate"], "44100");
      }
      if (r["vashneg.kind"] == "port proposal") {
        EXPECT_EQ(r["vashneg.port"], port);
      }
    }
  }
  EXPECT_TRUE(src) << "no search from A";
  EXPECT_TRUE(rep) << "no reply from B";
  EXPECT_TRUE(adv_b) << "no announcement of B";
  const std::vector<std::string> want = {"client start",  "server acknowledge",  "client sample rate",
                                         "server accepted", "client port proposal", "server accepted",
                                         "client heartbeat", "server heartbeat answer"};
  // Only the beginning is compared, because the number of heartbeats after it depends on how long
  // the capture ran.
  ASSERT_GE(dialogue.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(dialogue.begin(), dialogue.begin() + want.size()), want);
  std::system(("rm -rf " + dir).c_str());
}
