// vashcat against the real plug-ins in a real Pd: what it sends a vashrx~ plays bit for bit,
// what a vashtx~ sends it records bit for bit, and its monitor's figures; and its errors.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "stream_format.h"
#include "vashcat_rig.h"

using namespace vct;

namespace {

constexpr int kRate = 44100;
constexpr int kCapture = 22050;  // 0.5 s

struct Fmt {
  const char* name;  // the format keyword
  int code;
  const char* symbol;
};
const Fmt kFormats[] = {{"float", vash::FORMAT_FLOAT, "_float_"},
                        {"16bit", vash::FORMAT_16BIT, "_16bit_"},
                        {"8bit", vash::FORMAT_8BIT, "_8bit_"}};
void PrintTo(const Fmt& f, std::ostream* os) { *os << f.name; }

// What a sample becomes on the wire, as the bits of a uint32.
uint32_t wire(int format, float x) {
  if (format == vash::FORMAT_16BIT) return static_cast<uint16_t>(vash::encode_16bit(x));
  if (format == vash::FORMAT_8BIT) return vash::encode_8bit(x);
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}
// What a receiver plays for it.
float played(int format, float x) {
  if (format == vash::FORMAT_16BIT) return vash::decode_16bit(vash::encode_16bit(x));
  if (format == vash::FORMAT_8BIT) return vash::decode_8bit(vash::encode_8bit(x));
  return x;
}

std::vector<uint32_t> bits(const std::vector<float>& v) {
  std::vector<uint32_t> out(v.size());
  std::memcpy(out.data(), v.data(), v.size() * 4);
  return out;
}

// A vashrx~ of `n` outlets as "rx", its outlets captured as "rx", DSP on.
Patch receiver_patch(int n) {
  Patch p;
  int rx = p.obj("vashrx~ " + std::to_string(n));
  p.control("rx", rx);
  std::vector<std::pair<int, int>> src;
  for (int k = 0; k < n; k++) src.push_back({rx, k});
  add_capture(p, src, kCapture, "rx");
  p.dsp_on_load();
  return p;
}

// A vashtx~ of `n` inlets as "tx" fed with noise (channel c scaled by (c + 1) / (n + 1)), its
// inputs captured as "tx", its state outlet printed as "state: ...", DSP on.
Patch sender_patch(int n) {
  Patch p;
  int tx = p.obj("vashtx~ " + std::to_string(n));
  p.print(tx, 0, "state");
  p.control("tx", tx);
  std::vector<std::pair<int, int>> src;
  for (int c = 0; c < n; c++) {
    int noise = p.obj("noise~");
    char amp[32];
    std::snprintf(amp, sizeof amp, "*~ %.6f", (c + 1.0) / (n + 1.0));
    int m = p.obj(amp);
    p.connect(noise, 0, m, 0);
    p.connect(m, 0, tx, c);
    src.push_back({m, 0});
  }
  add_capture(p, src, kCapture, "tx");
  p.dsp_on_load();
  return p;
}

bool open_port(PdProcess& pd, int port) {
  size_t mark = pd.line_count();
  pd.send("rx port " + std::to_string(port));
  return pd.wait_for("^vashrx~: listening to port number " + std::to_string(port), 5000ms, mark) &&
         sync(pd);
}

std::optional<Wav> save(PdProcess& pd, const std::string& pre) {
  size_t mark = pd.line_count();
  pd.send(pre + "-save bang");
  if (!pd.wait_for("^saved-" + pre + ": ", 10000ms, mark)) return std::nullopt;
  return read_wav(pd.dir() + "/" + pre + ".wav");
}

// A source file of distinct values: a deterministic noise in -0.95..0.95 per channel.
std::vector<std::vector<float>> write_source(const std::string& path, int channels, int frames) {
  std::vector<std::vector<float>> ch(channels, std::vector<float>(frames));
  uint32_t s = 12345;
  std::vector<float> inter;
  for (int f = 0; f < frames; f++)
    for (int c = 0; c < channels; c++) {
      s = s * 1664525u + 1013904223u;
      float x = static_cast<float>((s >> 8) / 16777216.0 * 1.9 - 0.95);
      ch[c][f] = x;
      inter.push_back(x);
    }
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_TRUE(f);
  if (f) {
    sf_writef_float(f, inter.data(), frames);
    sf_close(f);
  }
  return ch;
}

class VashcatFormats : public ::testing::TestWithParam<Fmt> {};

}  // namespace

TEST_P(VashcatFormats, SendIsPlayedBitExactByVashrx) {
  const Fmt& fm = GetParam();
  const int channels = 2;
  PdProcess pd(receiver_patch(channels), realtime_pd());
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  const int port = free_udp_port();
  ASSERT_TRUE(open_port(pd, port)) << pd.log();
  pd.send("rx reset 0.5");  // two packets of four before play
  std::string dir = make_temp_dir("vashcat-send");
  auto src = write_source(dir + "/src.wav", channels, kRate * 3 / 2);

  Child send(vashcat({"send", "localhost", std::to_string(port), dir + "/src.wav", "--format", fm.name},
                     realtime_prefix()),
             dir, "send");
  ASSERT_TRUE(send.wait_for("vashcat: sending 2 channels of " + std::string(fm.name), 5000ms)) << send.log();
  std::this_thread::sleep_for(400ms);
  pd.send("rx-cap bang");
  ASSERT_TRUE(sync(pd));
  std::this_thread::sleep_for(700ms);
  auto got = save(pd, "rx");
  ASSERT_TRUE(got) << pd.log();
  EXPECT_EQ(send.wait(5000ms), 0) << send.log();
  EXPECT_NE(send.err().find("vashcat: sent 517 packets"), std::string::npos) << send.log();

  // Find the capture in the source (start-up silence aside) and compare every frame there.
  std::vector<std::vector<uint32_t>> want(channels), have(channels);
  for (int c = 0; c < channels; c++) {
    std::vector<float> w;
    for (float x : src[c]) w.push_back(played(fm.code, x));
    want[c] = bits(w);
    have[c] = bits(channel(*got, c));
  }
  size_t s = 0;
  while (s < have[0].size() && have[0][s] == 0) s++;
  ASSERT_LT(s + 1000, have[0].size()) << "nothing played\n" << pd.log();
  std::vector<uint32_t> probe(have[0].begin() + s + 256, have[0].begin() + s + 320);
  long at = find_run(want[0], probe);
  ASSERT_GE(at, 0) << "played audio not found in the source";
  const long offset = at - static_cast<long>(s + 256);
  size_t compared = 0;
  for (int c = 0; c < channels; c++)
    for (size_t i = s; i < have[c].size() && static_cast<long>(i) + offset < static_cast<long>(want[c].size()); i++) {
      ASSERT_EQ(have[c][i], want[c][i + offset]) << "channel " << c << " frame " << i;
      if (c == 0) compared++;
    }
  EXPECT_GT(compared, 10000u);
  EXPECT_TRUE(pd.lines_matching("^error").empty()) << pd.log();
  std::system(("rm -rf " + dir).c_str());
}

TEST_P(VashcatFormats, VashtxIsRecordedBitExact) {
  const Fmt& fm = GetParam();
  const int channels = 3;
  PdProcess pd(sender_patch(channels), realtime_pd());
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  std::string dir = make_temp_dir("vashcat-record");
  const int port = free_udp_port();
  const std::string out = dir + "/out.wav";
  Child rec(vashcat({"record", std::to_string(port), out, "--seconds", "1.2"}, realtime_prefix()), dir, "rec");
  ASSERT_TRUE(rec.wait_for("waiting for a stream on UDP port", 5000ms)) << rec.log();
  // The format is taken over at a packet boundary: let one pass before connecting, so that
  // the first packet (which decides the file's format) carries it.
  pd.send(std::string("tx format ") + fm.name);
  ASSERT_TRUE(sync(pd));
  std::this_thread::sleep_for(50ms);
  pd.send("tx connect localhost " + std::to_string(port));
  ASSERT_TRUE(pd.wait_for("^state: 1")) << pd.log();
  std::this_thread::sleep_for(200ms);
  pd.send("tx-cap bang");
  ASSERT_TRUE(sync(pd));
  EXPECT_EQ(rec.wait(5000ms), 0) << rec.log();
  auto sent = save(pd, "tx");
  ASSERT_TRUE(sent) << pd.log();
  EXPECT_TRUE(rec.wait_for("recording 3 ch " + std::string(fm.symbol), 0ms)) << rec.log();
  EXPECT_TRUE(rec.wait_for("recorded 52920 frames \\(1.20 s\\) of 3 channels", 0ms)) << rec.log();
  EXPECT_TRUE(rec.wait_for("0 lost \\(silence\\), 0 late and 0 duplicated \\(dropped\\), 0 refused", 0ms))
      << rec.log();

  auto w = read_wav(out);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->channels, channels);
  EXPECT_EQ(w->rate, kRate);
  EXPECT_EQ(w->frames, 52920);
  const int subtype = fm.code == vash::FORMAT_16BIT ? SF_FORMAT_PCM_16
                      : fm.code == vash::FORMAT_8BIT ? SF_FORMAT_PCM_U8
                                                     : SF_FORMAT_FLOAT;
  EXPECT_EQ(w->format, SF_FORMAT_WAV | subtype);
  // The file's samples as wire values, channel by channel, and what the sender's inputs give.
  const int bps = vash::bytes_per_sample(fm.code);
  std::vector<std::vector<uint32_t>> have(channels), want(channels);
  for (int64_t f = 0; f < w->frames; f++)
    for (int c = 0; c < channels; c++) {
      uint32_t v = 0;
      std::memcpy(&v, &w->raw[(static_cast<size_t>(f) * channels + c) * bps], bps);
      have[c].push_back(v);
    }
  for (int c = 0; c < channels; c++)
    for (float x : channel(*sent, c)) want[c].push_back(wire(fm.code, x));
  std::vector<uint32_t> probe(want[0].begin(), want[0].begin() + 64);
  long at = find_run(have[0], probe);
  ASSERT_GE(at, 0) << "the sender's capture is not in the recording\n" << rec.log();
  size_t compared = 0;
  for (int c = 0; c < channels; c++)
    for (size_t i = 0; i < want[c].size() && at + i < have[c].size(); i++) {
      ASSERT_EQ(have[c][at + i], want[c][i]) << "channel " << c << " frame " << i;
      if (c == 0) compared++;
    }
  EXPECT_GT(compared, 10000u);
  std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(Loopback, VashcatFormats, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name) == "float"
                                                           ? std::string("float")
                                                           : std::string("s") + info.param.name; });

TEST(VashcatPd, MonitorReadsARealSender) {
  PdProcess pd(sender_patch(2), realtime_pd());
  ASSERT_TRUE(pd.wait_ready()) << pd.log();
  std::string dir = make_temp_dir("vashcat-monitor");
  const int port = free_udp_port();
  Child mon(vashcat({"monitor", std::to_string(port), "--seconds", "2.5"}), dir, "mon");
  ASSERT_TRUE(mon.wait_for("watching UDP port", 5000ms)) << mon.log();
  pd.send("tx format 16bit");
  ASSERT_TRUE(sync(pd));
  std::this_thread::sleep_for(50ms);
  pd.send("tx connect localhost " + std::to_string(port));
  ASSERT_TRUE(pd.wait_for("^state: 1")) << pd.log();
  EXPECT_EQ(mon.wait(6000ms), 0) << mon.log();
  std::string out = mon.out();
  // The rate is guessed from the packets' rate; jitter is shown but not judged here.
  std::regex total(
      "total  2 ch _16bit_  44100 Hz \\(guessed\\)  1411.2 kbit/s  received [0-9]+  lost 0  "
      "reordered 0  duplicated 0  restarts 0  refused 0  jitter mean [0-9.]+ ms worst [0-9.]+ ms  ring [0-9]+");
  EXPECT_TRUE(std::regex_search(out, total)) << mon.log();
  EXPECT_TRUE(std::regex_search(out, std::regex("^1s  ")) && std::regex_search(out, std::regex("\n2s  "))) << out;
  std::system(("rm -rf " + dir).c_str());
}

namespace {

// One packet of 2-channel 16-bit silence with `counter`, as header and payload datagrams.
void send_packet(UdpPeer& peer, int port, int32_t counter) {
  vash::stream_tag t{};
  t.byte_order = 1;
  t.format = vash::FORMAT_16BIT;
  t.counter = counter;
  t.channels = 2;
  t.framesize = 512;
  std::vector<uint8_t> payload(512, 0);
  peer.send_to(port, &t, sizeof t);
  peer.send_to(port, payload.data(), payload.size());
}

}  // namespace

TEST(VashcatPd, MonitorCountsAStreamWithKnownLoss) {
  // 1..60 with 10 and 20..22 left out, 31 sent before 30, 40 sent twice and a short header
  // datagram among them: 57 packets, 4 lost, 1 reordered, 1 duplicated, 1 refused.
  std::vector<int32_t> order;
  for (int32_t n = 1; n <= 60; n++) {
    if (n == 10 || (n >= 20 && n <= 22)) continue;
    if (n == 30) continue;
    order.push_back(n);
    if (n == 31) order.push_back(30);
    if (n == 40) order.push_back(40);
  }
  std::string dir = make_temp_dir("vashcat-loss");
  const int port = free_udp_port();
  Child mon(vashcat({"monitor", std::to_string(port), "--seconds", "1.5", "--rate", "44100"}), dir, "mon");
  ASSERT_TRUE(mon.wait_for("watching UDP port", 5000ms)) << mon.log();
  UdpPeer peer;
  for (size_t i = 0; i < order.size(); i++) {
    send_packet(peer, port, order[i]);
    if (i == 5) {
      uint8_t short_header[10] = {1, 11};
      peer.send_to(port, short_header, sizeof short_header);
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(mon.wait(5000ms), 0) << mon.log();
  EXPECT_TRUE(std::regex_search(mon.out(), std::regex(
                  "total  2 ch _16bit_  44100 Hz  1411.2 kbit/s  received 57  lost 4  reordered 1  "
                  "duplicated 1  restarts 0  refused 1  jitter")))
      << mon.log();
  EXPECT_NE(mon.err().find("vashcat: got incomplete header tag (10 bytes)"), std::string::npos) << mon.log();
  std::system(("rm -rf " + dir).c_str());
}

TEST(VashcatPd, CtrlCEndsARecordingThatStaysValid) {
  std::string dir = make_temp_dir("vashcat-ctrlc");
  const int port = free_udp_port();
  const std::string out = dir + "/cut.wav";
  {
    // Nothing came: nothing is left behind.
    Child rec(vashcat({"record", std::to_string(port), out}), dir, "idle");
    ASSERT_TRUE(rec.wait_for("waiting for a stream", 5000ms)) << rec.log();
    rec.signal(SIGINT);
    EXPECT_EQ(rec.wait(3000ms), 0) << rec.log();
    EXPECT_NE(rec.err().find("no stream came; nothing recorded"), std::string::npos) << rec.log();
    EXPECT_NE(access(out.c_str(), F_OK), 0);
  }
  Child rec(vashcat({"record", std::to_string(port), out, "--rate", "48000"}), dir, "rec");
  ASSERT_TRUE(rec.wait_for("waiting for a stream", 5000ms)) << rec.log();
  Child send(vashcat({"send", "127.0.0.1", std::to_string(port), "--tone", "1000", "--format", "16bit",
                      "--rate", "48000"}),
             dir, "send");
  ASSERT_TRUE(rec.wait_for("recording 1 ch _16bit_", 5000ms)) << rec.log() << send.log();
  std::this_thread::sleep_for(500ms);
  rec.signal(SIGINT);
  EXPECT_EQ(rec.wait(3000ms), 0) << rec.log();
  // The sender meets the closed port at once or is stopped: either way it ends, reporting.
  send.signal(SIGINT);
  EXPECT_TRUE(send.wait(3000ms).has_value()) << send.log();
  EXPECT_NE(send.err().find("vashcat: sent "), std::string::npos) << send.log();
  auto w = read_wav(out);
  ASSERT_TRUE(w) << rec.log();
  EXPECT_GT(w->frames, 0);
  EXPECT_EQ(w->frames % 128, 0);
  EXPECT_EQ(w->rate, 48000);
  EXPECT_EQ(w->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // The tone as sent: 1 kHz at half scale, from its first sample on.
  double worst = 0;
  for (int64_t i = 0; i < w->frames; i++)
    worst = std::max(worst, std::fabs(w->f[i] - 0.5 * std::sin(2 * M_PI * 1000.0 * i / 48000)));
  EXPECT_LT(worst, 2.0 / 32768) << "not the tone";
  std::system(("rm -rf " + dir).c_str());
}

// The command line as a user meets it: the status, the stream and what it says. Every line
// vashcat writes on standard error has its one prefix, and off a terminal no status line is
// drawn.
TEST(VashcatPd, ClearErrors) {
  std::string dir = make_temp_dir("vashcat-errors");
  UdpPeer holder(free_udp_port(), "0.0.0.0");
  const std::string busy = std::to_string(holder.port());
  const std::string free_port = std::to_string(free_udp_port());
  {
    std::ofstream junk(dir + "/junk.wav");
    junk << "not a sound file";
  }
  const std::string usage = "usage:\n  vashcat send HOST PORT";
  enum Stream { kErr, kOut };
  struct Case {
    std::vector<std::string> args;
    int code;
    Stream stream;
    std::string says;
  } cases[] = {
      {{"record", busy, dir + "/x.wav"}, 1, kErr, "is busy: another program"},
      {{"monitor", busy}, 1, kErr, "is busy: another program"},
      {{"record", free_port, dir + "/no/such/dir/x.wav"}, 1, kErr, "cannot write '"},
      {{"send", "localhost", free_port, dir + "/missing.wav"}, 1, kErr, "cannot read '"},
      {{"send", "localhost", free_port, dir + "/junk.wav"}, 1, kErr, "cannot read '"},
      {{"send", "no-such-host.invalid", free_port, "--tone", "440"}, 1, kErr, "bad host?"},
      // Nobody listens: the second send meets the refusal, as a vashtx~'s would.
      {{"send", "127.0.0.1", free_port, "--tone", "440"}, 1, kErr, "the link failed"},
      {{"send", "127.0.0.1", free_port, "--tone", "440", "--channels", "40"}, 2, kErr, "--channels wants"},
      // Usage and help.
      {{}, 2, kErr, usage},
      {{"--help"}, 0, kOut, usage},
      {{"--version"}, 0, kOut, "vashcat (vash) "},
      {{"send", "--help"}, 0, kOut, "usage:\n  vashcat send HOST PORT [FILE.wav | --tone HZ]"},
      {{"record", free_port, "--help"}, 0, kOut, "--seconds S     stop after S seconds of audio"},
      {{"seek", "-h"}, 0, kOut, "--once"},
      {{"frob"}, 2, kErr, "vashcat: unknown command 'frob' (send, record, monitor or seek; see vashcat --help)\n"},
      {{"monitor"}, 2, kErr, "vashcat: missing PORT (see vashcat monitor --help)\n"},
      // The file, named, with the system's reason.
      {{"send", "localhost", free_port, dir + "/missing.wav"}, 1, kErr,
       "vashcat: cannot read '" + dir + "/missing.wav': No such file or directory\n"},
      // A recording of a given length with nothing coming ends when that time is up.
      {{"record", free_port, dir + "/none.wav", "--seconds", "1"}, 1, kErr,
       "vashcat: nothing arrived on UDP port " + free_port + " within 1 s; nothing recorded\n"},
      // Runs to its end without a status line (the holder takes the packets and reads none).
      {{"send", "127.0.0.1", busy, "--tone", "440", "--seconds", "1.5"}, 0, kErr, "vashcat: sent 517 packets (1.50 s)\n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string line;
    for (auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Child ch(vashcat(c.args), dir, "case" + std::to_string(i++));
    EXPECT_EQ(ch.wait(15000ms), c.code) << ch.log();
    const std::string out = ch.out(), err = ch.err();
    EXPECT_NE((c.stream == kOut ? out : err).find(c.says), std::string::npos) << ch.log();
    if (c.stream == kOut) {
      EXPECT_EQ(err, "");
    }
    if (c.args.empty()) {
      EXPECT_EQ(out, "");
      continue;  // the usage itself
    }
    EXPECT_EQ(err.find('\r'), std::string::npos) << "a status line off a terminal";
    std::istringstream lines(err);
    for (std::string l; std::getline(lines, l);) {
      EXPECT_EQ(l.rfind("vashcat: ", 0), 0u) << l;
      EXPECT_EQ(l.find("vashcat:", 1), std::string::npos) << l;
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

namespace {

// vashcat with its standard error on a terminal (a pty): the exit status and what the
// terminal was given.
struct OnTerminal {
  std::optional<int> code;
  std::string text;
};
OnTerminal run_on_terminal(const std::vector<std::string>& args, const std::string& dir, Ms timeout) {
  OnTerminal r;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
  Child ch(vashcat(args), dir, "tty", slave);
  close(slave);
  const auto end = Clock::now() + timeout;
  for (bool ran = true; Clock::now() < end;) {
    pollfd p{master, POLLIN, 0};
    char buf[512];
    ssize_t n = poll(&p, 1, 50) > 0 ? read(master, buf, sizeof buf) : 0;
    if (n > 0) r.text.append(buf, static_cast<size_t>(n));
    if (n <= 0 && !ran) break;  // ended, and the terminal's last bytes are read
    ran = ch.running();
  }
  r.code = ch.wait(0ms);
  close(master);
  return r;
}

}  // namespace

// On a terminal, send and record keep one status line, drawn over itself once a second and
// cleared before any other line.
TEST(VashcatPd, StatusLineOnATerminal) {
  std::string dir = make_temp_dir("vashcat-tty");
  UdpPeer holder(free_udp_port(), "0.0.0.0");
  struct Run {
    std::vector<std::string> args;
    int code;
    const char* draw;  // one drawing: it begins with \r (a line of its own begins after \n)
    std::string ends;
  } runs[] = {
      {{"send", "127.0.0.1", std::to_string(holder.port()), "--tone", "440", "--seconds", "2.5"}, 0,
       "\rvashcat: sent [0-9.]+ s of 2\\.5 s, [0-9]+ packets", "vashcat: sent 862 packets (2.50 s)"},
      {{"record", std::to_string(free_udp_port()), dir + "/none.wav", "--seconds", "2.5"}, 1,
       "\rvashcat: waiting [12]\\.[0-9] s of 2\\.5 s", "vashcat: nothing arrived on UDP port"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.args[0]);
    OnTerminal t = run_on_terminal(run.args, dir, 15000ms);
    EXPECT_EQ(t.code, run.code) << t.text;
    // About once a second over 2.5 s: twice (a third time if the machine fell behind).
    std::regex draw(run.draw);
    const auto draws = std::distance(std::sregex_iterator(t.text.begin(), t.text.end(), draw), std::sregex_iterator());
    EXPECT_GE(draws, 2) << t.text;
    EXPECT_LE(draws, 3) << t.text;
    // The last drawing is cleared (blanks, back to the start) before the closing line.
    const size_t last = t.text.find(run.ends);
    ASSERT_NE(last, std::string::npos) << t.text;
    EXPECT_TRUE(std::regex_search(t.text.substr(0, last), std::regex("\r +\r$"))) << t.text;
  }
  std::system(("rm -rf " + dir).c_str());
}
