// The pieces of vashcat without a network: its command line, the packet order and jitter a
// monitor derives from the headers, and the WAV files a recording leaves.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "options.h"
#include "pd_harness.h"
#include "stream_format.h"
#include "stream_stats.h"
#include "wav.h"

using namespace vashcat;

namespace {

// Splits on single spaces and drops the empty pieces, so a run of spaces counts as one and ""
// gives no words at all. A test line therefore can't hold an argument that is empty or contains a
// space.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    // After the last word j is s.size(), so i ends one past it and the loop stops.
    i = j + 1;
  }
  return out;
}

// Returns "" when the line parses, so a bad line that is wrongly accepted fails the caller's
// search for its message. Only UsageError is caught; another exception would escape into the test.
std::string usage_error(const std::string& line) {
  try {
    parse_command(words(line));
  } catch (const UsageError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(VashcatOptions, RefusesBadCommandLinesWithTheReason) {
  struct Case {
    const char* line;
    const char* says;
  } cases[] = {
      {"frob", "unknown command 'frob'"},
      {"send", "missing HOST and PORT"},
      {"send host", "missing HOST and PORT"},
      {"send host 0 --tone 440", "PORT wants a whole number from 1 to 65535, not '0'"},
      {"send host 65536 --tone 440", "not '65536'"},
      {"send host 9000x --tone 440", "not '9000x'"},
      {"send host 9000", "give a WAV file or --tone HZ"},
      {"send host 9000 a.wav --tone 440", "not both"},
      {"send host 9000 a.wav b.wav", "too many arguments ('b.wav')"},
      {"send host 9000 --tone", "--tone needs a value"},
      {"send host 9000 --tone -5", "--tone wants a number above 0"},
      {"send host 9000 --tone nan", "--tone wants a number"},
      {"send host 9000 --tone 440 --channels 33", "--channels wants a whole number from 1 to 32"},
      {"send host 9000 --tone 440 --channels 0", "--channels wants a whole number from 1 to 32"},
      {"send host 9000 --tone 440 --format mp3", "--format is float, 16bit or 8bit, not 'mp3'"},
      {"send host 9000 --tone 440 --rate 44.1", "--rate wants a whole number"},
      {"send host 9000 --tone 440 --loud", "unknown option --loud"},
      {"record 9000", "missing PORT and OUT.wav"},
      {"record 9000 a.wav --seconds 0", "--seconds wants a number above 0"},
      {"record 9000 a.wav --seconds", "--seconds needs a value"},
      {"record 9000 a.wav extra", "too many arguments ('extra')"},
      {"monitor", "missing PORT"},
      {"monitor 9000 --rate 100", "--rate wants a whole number from 1000"},
      {"seek --wait 0", "--wait wants a number above 0"},
      {"seek --every 3", "unknown option --every"},
      {"seek aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "at most 63 characters"},
  };
  for (const Case& c : cases) {
    // Names the command line in the failure output, since the checks below are the same for each
    // case.
    SCOPED_TRACE(c.line);
    std::string e = usage_error(c.line);
    EXPECT_NE(e.find(c.says), std::string::npos) << e;
    // rfind with position 0 can match only at the start, which makes this a "begins with" test.
    EXPECT_EQ(e.rfind("vashcat", 0), 0u) << e;
    // One line, one prefix, and where the usage is.
    EXPECT_EQ(e.rfind("vashcat: ", 0), 0u) << e;
    // Searching from index 1 skips the prefix just checked and finds a second one, as a message
    // wrapped twice would have.
    EXPECT_EQ(e.find("vashcat:", 1), std::string::npos) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    // Indexing [0] needs a line with at least one word, so an empty line can't be added to this
    // table. An unknown command has no help of its own, hence the general hint for "frob".
    const std::string cmd = words(c.line)[0];
    EXPECT_NE(e.find(cmd == "frob" ? "see vashcat --help" : "see vashcat " + cmd + " --help"), std::string::npos) << e;
  }
}

TEST(VashcatOptions, HelpAndVersion) {
  struct Case {
    const char* line;
    Command::Kind kind;
    const char* topic;
    bool asked;  // to standard output with status 0; else the usage is the complaint
  } cases[] = {
      {"", Command::kHelp, "", false},
      {"--help", Command::kHelp, "", true},
      {"-h", Command::kHelp, "", true},
      {"help", Command::kHelp, "", true},
      {"help seek", Command::kHelp, "seek", true},
      {"send --help", Command::kHelp, "send", true},
      {"send host 9000 --tone 440 -h", Command::kHelp, "send", true},
      {"record --seconds 0 --help", Command::kHelp, "record", true},  // help wins over a bad line
      {"monitor --help", Command::kHelp, "monitor", true},
      {"--version", Command::kVersion, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // None of these lines may throw: a UsageError here would end the test instead of failing one
    // case.
    Command got = parse_command(words(c.line));
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.help_topic, c.topic);
    EXPECT_EQ(got.help_asked, c.asked);
  }
  // An unknown topic is an error and not a help request, so it can't sit in the table above.
  EXPECT_NE(usage_error("help frob").find("no command 'frob'"), std::string::npos);
  // One command's usage has its options and no other command.
  const std::string all = usage_text(), record = usage_text("record");
  for (const char* cmd : {"vashcat send HOST", "vashcat record PORT", "vashcat monitor PORT", "vashcat seek [TAG"})
    EXPECT_NE(all.find(cmd), std::string::npos) << cmd;
  EXPECT_NE(record.find("vashcat record PORT OUT.wav"), std::string::npos) << record;
  EXPECT_NE(record.find("--seconds S"), std::string::npos) << record;
  EXPECT_EQ(record.find("vashcat send"), std::string::npos) << record;
  EXPECT_EQ(version_text().rfind("vashcat (vash) ", 0), 0u) << version_text();
}

TEST(VashcatOptions, TakesWhatEachCommandOffers) {
  // Each option differs from the default or is given explicitly, and 2.5 has an exact binary form,
  // so the comparison for seconds needs no tolerance.
  Command s = parse_command(words("send pd.local 9000 --tone 1000 --channels 4 --format 8bit --rate 48000 --seconds 2.5"));
  ASSERT_EQ(s.kind, Command::kSend);
  EXPECT_EQ(s.send.host, "pd.local");
  EXPECT_EQ(s.send.port, 9000);
  EXPECT_EQ(s.send.tone_hz, 1000);
  EXPECT_EQ(s.send.channels, 4);
  EXPECT_EQ(s.send.format, "8bit");
  EXPECT_EQ(s.send.rate, 48000);
  EXPECT_EQ(s.send.seconds, 2.5);
  // The shortest accepted form, with the lowest valid port; what isn't given must keep its
  // default.
  Command f = parse_command(words("send h 1 in.wav"));
  EXPECT_EQ(f.send.file, "in.wav");
  EXPECT_EQ(f.send.format, "float");
  EXPECT_EQ(f.send.channels, 0) << "the file's";
  Command r = parse_command(words("record 5000 out.wav --channels 2 --seconds 3"));
  ASSERT_EQ(r.kind, Command::kRecord);
  EXPECT_EQ(r.record.port, 5000);
  EXPECT_EQ(r.record.out, "out.wav");
  EXPECT_EQ(r.record.channels, 2);
  EXPECT_EQ(r.record.rate, 44100);
  Command m = parse_command(words("monitor 5000"));
  // run_monitor passes this 0 on to StreamStats, which then works the rate out from the packets.
  EXPECT_EQ(m.monitor.rate, 0) << "guessed";
  Command k = parse_command(words("seek drums bass --once --wait 4"));
  ASSERT_EQ(k.kind, Command::kSeek);
  EXPECT_EQ(k.seek.tags, (std::vector<std::string>{"drums", "bass"}));
  EXPECT_TRUE(k.seek.once);
  EXPECT_EQ(k.seek.wait, 4);
  // An empty argument list directly, without going through words().
  EXPECT_EQ(parse_command({}).kind, Command::kHelp);
}

// ---- the status line ----

// What a status line writes into a file of its own, with say() lines between its ticks.
TEST(VashcatStatus, RedrawsInPlaceOnceASecondAndMakesWayForLines) {
  // The start is not zero, so a line that counted from the clock's origin would report 6 and not 1
  // for the first tick.
  const int64_t s = 1000000000LL, t0 = 5 * s;
  struct Step {
    int64_t at;        // ns after the start; -1: say("note")
    const char* text;  // drawn when the tick is due
  };
  // Ticks fall due on whole seconds after the start, not one second after the last draw: drawing
  // at 4.33 s makes the next one due at 5 s, so 5 s less 1 ns is still too early.
  const std::vector<Step> steps = {
      {s / 2, "early"},                                // not due yet
      {s, "one second"},                               // due: drawn
      {s + s / 2, "same second"},                      // not due
      {-1, nullptr},                                   // a line clears it
      {2 * s + 1, "two"},                              // due: drawn over nothing
      {4 * s + s / 3, "four"},                         // late: seconds 3 skipped
      {5 * s - 1, "not yet five"},                     // not due
  };
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  {
    // The inner block matters: the destructor's clearing of the line has to be in the file before
    // it is read back.
    StatusLine line(t0, f, true);
    std::vector<long> seconds;
    for (const Step& st : steps) {
      if (st.at < 0) {
        // say() is given no stream, yet its text must land in f: it goes through the status line
        // that is active, which is cleared first.
        say("note");
      } else if (line.tick(t0 + st.at)) {
        seconds.push_back(line.seconds());
        line.draw(st.text);
      }
    }
    EXPECT_EQ(seconds, (std::vector<long>{1, 2, 4}));
  }  // the end clears the line
  // A stream that was written needs repositioning before it may be read; rewind does that and
  // flushes as well.
  std::rewind(f);
  std::string got;
  for (int ch; (ch = std::fgetc(f)) != EOF;) got += static_cast<char>(ch);
  std::fclose(f);
  // The blanks cover exactly what was last drawn: "vashcat: " is 9 characters, so "one second"
  // makes 19 and "four" makes 13.
  const std::string blank19(19, ' '), blank13(13, ' ');
  EXPECT_EQ(got, "\rvashcat: one second" "\r" + blank19 + "\r" "vashcat: note\n"
                 "\rvashcat: two" "\rvashcat: four" "\r" + blank13 + "\r")
      << got;

  // Not on a terminal: not a byte, while lines still come.
  std::FILE* g = std::tmpfile();
  {
    StatusLine quiet(t0, g, false);
    // Three seconds have passed, so a line on a terminal would be due here.
    EXPECT_FALSE(quiet.tick(t0 + 3 * s));
    quiet.draw("hidden");
    say("still said");
  }
  std::rewind(g);
  // Zero-filled and read one byte short, so the text stays terminated for the string comparison.
  char buf[64] = {0};
  std::fread(buf, 1, sizeof buf - 1, g);
  std::fclose(g);
  EXPECT_STREQ(buf, "vashcat: still said\n");
  // Both lines are destroyed by now; a pointer left behind would send the next say() to a dead
  // object.
  EXPECT_EQ(StatusLine::active(), nullptr);
}

TEST(VashcatStatus, Durations) {
  // Tenths are shown below a minute and whole seconds above. Values are cut, not rounded: 59.99
  // must not become "60.0 s", nor 65.7 "1:06". The last is 3600 + 2 * 60 + 3.
  const std::pair<double, const char*> cases[] = {
      {0, "0.0 s"}, {2.55, "2.5 s"}, {59.99, "59.9 s"}, {60, "1:00"}, {65.7, "1:05"}, {3723, "1:02:03"}};
  for (auto& c : cases) EXPECT_EQ(clock_text(c.first), c.second) << c.first;
}

// ---- packet order ----

struct OrderCase {
  const char* name;
  // Header counters in the order of arrival; the fields after it are the totals expected once all
  // are added.
  std::vector<int32_t> counters;
  int64_t lost, reordered, duplicated, restarts;
};

TEST(VashcatStats, CountsLossReorderingDuplicatesAndRestarts) {
  // A gap counts as lost at once and a late arrival takes one back: in {1, 5, 3, 6} the 5 makes
  // three lost, then 3 leaves two lost and one reordered. A packet older than the first fills no
  // gap, so lost stays at 0. INT32_MIN follows INT32_MAX directly, so that case loses only
  // INT32_MIN + 1. A large step back is a restart and not a loss, and counting goes on from the
  // new counter.
  const std::vector<OrderCase> cases = {
      {"in order", {5, 6, 7, 8}, 0, 0, 0, 0},
      {"one gap of three", {1, 2, 6, 7}, 3, 0, 0, 0},
      {"two swapped", {1, 3, 2, 4}, 0, 1, 0, 0},
      {"late after a gap", {1, 5, 3, 6}, 2, 1, 0, 0},
      {"a copy", {1, 2, 2, 3}, 0, 0, 1, 0},
      {"a late copy", {1, 3, 2, 2, 4}, 0, 1, 1, 0},
      {"copy of the first", {1, 2, 1}, 0, 0, 1, 0},
      {"older than the first", {10, 11, 9, 12}, 0, 1, 0, 0},
      {"wraps at 2^31", {INT32_MAX - 1, INT32_MAX, INT32_MIN, INT32_MIN + 2}, 1, 0, 0, 0},
      {"sender reconnected", {900000, 900001, 1, 2, 3}, 0, 0, 0, 1},
      {"lost across a restart", {50000, 1, 3}, 1, 0, 0, 1},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamStats s(44100);
    int64_t t = 0;
    // The step is 128 / 44100 s in nanoseconds, so arrivals are on the beat whatever the counters
    // do. The size is 128 frames * 2 channels * 4 bytes.
    for (int32_t n : c.counters) s.add(n, 2, vash::FORMAT_FLOAT, 1024, t += 2902494);
    Figures f = s.total();
    // Copies and late packets count as received too.
    EXPECT_EQ(f.received, static_cast<int64_t>(c.counters.size()));
    EXPECT_EQ(f.lost, c.lost);
    EXPECT_EQ(f.reordered, c.reordered);
    EXPECT_EQ(f.duplicated, c.duplicated);
    EXPECT_EQ(f.restarts, c.restarts);
  }
}

TEST(VashcatStats, JitterIsLatenessAgainstTheEarliestPacket) {
  // 44100 Hz: a packet every 128/44100 s. Packet 10 comes 5 ms late, packet 20 is 2 ms
  // early (which moves the reference), the rest on time.
  const double period = 128e9 / 44100;
  StreamStats s(44100);
  for (int n = 0; n < 40; n++) {
    // The 2 ms apply to every packet from 20 on, not to 20 alone, so the later ones are on time
    // against the new reference.
    double t = 1e12 + n * period + (n == 10 ? 5e6 : 0) + (n >= 20 ? -2e6 : 0);
    s.add(n + 1, 1, vash::FORMAT_16BIT, 256, static_cast<int64_t>(t));
  }
  Figures f = s.total();
  ASSERT_TRUE(f.have_jitter);
  // Packets 0..19 are 2 ms late against the reference that packet 20 sets, but that only
  // shows for packets that come after it: the late packet 10 was 5 ms behind packet 0.
  EXPECT_NEAR(f.jitter_worst_ms, 5.0, 1e-3);
  // Packet 10 is the only late one, so its 5 ms spread over 40 packets gives 0.125 ms.
  EXPECT_NEAR(f.jitter_mean_ms, 5.0 / 40, 1e-3);
  // 5 ms / 2.9025 ms is 1.72, rounded up to 2, plus one packet.
  EXPECT_EQ(f.ring_packets, 1 + 2) << "5 ms is 1.7 packet periods";
  // 44100 samples * 16 bits * 1 channel, in thousands.
  EXPECT_NEAR(f.bitrate_kbps, 705.6, 1e-3);
  EXPECT_EQ(f.channels, 1);
  EXPECT_EQ(f.format, vash::FORMAT_16BIT);
  // The interval figures start over; the counts do not.
  Figures i1 = s.take_interval();
  // No packet came between the two calls, so this interval has no jitter to tell, while received
  // keeps its 40.
  Figures i2 = s.take_interval();
  EXPECT_TRUE(i1.have_jitter);
  EXPECT_FALSE(i2.have_jitter);
  EXPECT_EQ(i2.received, 40);
}

TEST(VashcatStats, GuessesTheRateFromTheCounters) {
  struct Case {
    double rate;
    int every;  // every n-th packet arrives
    // 47950 is close enough to 48000 to be taken for it, while 32768 has to come back as measured.
    int want;
  } cases[] = {{44100, 1, 44100}, {48000, 3, 48000}, {47950, 1, 48000}, {32768, 1, 32768}};
  // A sender off its nominal rate (47950 taken as 48000) drifts against the schedule: that
  // shows as jitter, and is left out here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    StreamStats s;
    const double period = 128e9 / c.rate;
    // n is both counter and time, so with every = 3 the counters jump by 3. Counting arrivals
    // instead would give 16000 for the 48000 case.
    for (int n = 0; n < 1000; n += c.every) s.add(n, 1, vash::FORMAT_FLOAT, 512, static_cast<int64_t>(n * period));
    Figures f = s.total();
    EXPECT_EQ(f.rate, c.want);
    EXPECT_TRUE(f.rate_guessed);
    EXPECT_TRUE(f.have_jitter);
    // At 47950 each period is about 0.0028 ms longer than at 48000, which adds up to some 2.8 ms
    // over 1000 packets, far above the limit here.
    if (c.rate == c.want) {
      EXPECT_LT(f.jitter_worst_ms, 0.01);
    }
  }
  EXPECT_EQ(StreamStats().total().rate, 0) << "nothing to guess from";
}

TEST(VashcatStats, FiguresLine) {
  StreamStats s(48000);
  s.add(1, 2, vash::FORMAT_16BIT, 512, 0);
  // Counter 2 is missing, but 3 arrives exactly two periods after 1: one lost and no jitter, so
  // the ring needs just 1.
  s.add(3, 2, vash::FORMAT_16BIT, 512, static_cast<int64_t>(2 * 128e9 / 48000));
  // A refused packet is counted apart and doesn't raise received.
  s.add_refused();
  EXPECT_EQ(format_figures("total", s.total()),
            "total  2 ch _16bit_  48000 Hz  1536.0 kbit/s  received 2  lost 1  reordered 0  "
            "duplicated 0  restarts 0  refused 1  jitter mean 0.00 ms worst 0.00 ms  ring 1");
  // Without a stream only the refused count is printed, as no other figure has a meaning.
  EXPECT_EQ(format_figures("3s", StreamStats().total()), "3s  no stream  refused 0");
}

// ---- WAV ----

TEST(VashcatWav, EveryWireValueIsWrittenAsItCame) {
  // Decoded by the receiver's codec and written back: each 16- and 8-bit value must come out
  // of the file unchanged, and a float's bits too (NaN and infinity included).
  std::string dir = vt::make_temp_dir("vashcat-wav");
  struct Case {
    int format;
    int values;
  } cases[] = {{vash::FORMAT_16BIT, 65536}, {vash::FORMAT_8BIT, 256}, {vash::FORMAT_FLOAT, 8}};
  // Kept as bit patterns because a NaN compares unequal even to itself; the check at the end
  // compares integers.
  const uint32_t floats[] = {0x00000000, 0x80000000, 0x3f800000, 0xbf800000,
                             0x7f800000, 0x7fc00001, 0x00000001, 0x40490fdb};
  for (const Case& c : cases) {
    SCOPED_TRACE(vash::format_symbol(c.format));
    std::vector<float> decoded(c.values);
    for (int i = 0; i < c.values; i++) {
      if (c.format == vash::FORMAT_16BIT)
        decoded[i] = vash::decode_16bit(static_cast<int16_t>(i - 32768));
      else if (c.format == vash::FORMAT_8BIT)
        decoded[i] = vash::decode_8bit(static_cast<uint8_t>(i));
      else
        std::memcpy(&decoded[i], &floats[i], 4);
    }
    // Each format reuses this path, so create() has to replace the file of the case before.
    std::string path = dir + "/v.wav";
    std::string why;
    auto w = WavWriter::create(path, 1, 44100, c.format, &why);
    ASSERT_TRUE(w) << why;
    // write() takes one pointer per channel and a count of frames, not interleaved samples.
    const float* ch[] = {decoded.data()};
    ASSERT_TRUE(w->write(ch, c.values, &why)) << why;
    ASSERT_TRUE(w->close(&why)) << why;

    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    EXPECT_EQ(info.frames, c.values);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | wav_subtype(c.format));
    std::vector<uint8_t> raw(static_cast<size_t>(c.values) * vash::bytes_per_sample(c.format));
    // The raw read bypasses libsndfile's sample conversion, so the stored bytes themselves are
    // compared.
    EXPECT_EQ(sf_read_raw(f, raw.data(), raw.size()), static_cast<sf_count_t>(raw.size()));
    sf_close(f);
    for (int i = 0; i < c.values; i++) {
      if (c.format == vash::FORMAT_16BIT) {
        int16_t v;
        // WAV samples are little-endian and the raw read doesn't swap them, so this comparison
        // expects a little-endian host.
        std::memcpy(&v, &raw[i * 2], 2);
        ASSERT_EQ(v, i - 32768);
      } else if (c.format == vash::FORMAT_8BIT) {
        // 8-bit WAV samples are unsigned, so the stored byte equals the wire value.
        ASSERT_EQ(raw[i], i);
      } else {
        uint32_t v;
        std::memcpy(&v, &raw[i * 4], 4);
        ASSERT_EQ(v, floats[i]);
      }
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(VashcatWav, ARecordingCutOffWithoutClosingIsStillValid) {
  // A recorder killed outright never closes its file: the header written with every block
  // must already tell the frames that are there.
  std::string dir = vt::make_temp_dir("vashcat-wav");
  std::string path = dir + "/cut.wav";
  // The child writes and dies; the parent opens the file only after reaping it.
  pid_t pid = fork();
  if (pid == 0) {
    std::string why;
    auto w = WavWriter::create(path, 2, 48000, vash::FORMAT_FLOAT, &why);
    std::vector<float> a(128, 0.25f), b(128, -0.5f);
    const float* ch[] = {a.data(), b.data()};
    // 5 blocks of 128 make the 640 frames expected below. If create() failed, no block is written
    // and the exit status tells the parent.
    for (int i = 0; i < 5 && w; i++) w->write(ch, 128, &why);
    _exit(w ? 0 : 1);  // no destructor, no close
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The raw wait status is 0 only for a normal exit with code 0, so a child ended by a signal
  // fails here too.
  ASSERT_EQ(status, 0);
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_TRUE(f) << sf_strerror(nullptr);
  EXPECT_EQ(info.frames, 640);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 48000);
  std::vector<float> got(1280);
  EXPECT_EQ(sf_readf_float(f, got.data(), 640), 640);
  // The samples are interleaved, so the last frame, 639, is at 1278 and 1279. Checking it shows
  // that the final block is complete and the channels aren't swapped.
  EXPECT_EQ(got[1278], 0.25f);
  EXPECT_EQ(got[1279], -0.5f);
  sf_close(f);
  std::system(("rm -rf " + dir).c_str());
}
