// The receiving ring without Pd: datagrams in through a fake socket, blocks out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "jitter_ring.h"
#include "ring_wire.h"

using namespace rxt;
using vash::IntakeResult;
using vash::JitterRing;
using vash::PlayResult;
using vash::RingConfig;

namespace {

constexpr float kGuard = 12345.0f;
constexpr int kGuardLen = 16;

// Output vectors with a guard zone after each one, prefilled with a value play-out never
// writes, so both "left unwritten" and "written past n" show.
struct Outs {
  int n;
  std::vector<std::vector<float>> buf;
  std::vector<float*> ptr;
  Outs(int outlets, int n) : n(n), buf(outlets, std::vector<float>(n + kGuardLen)) {
    for (auto& b : buf) ptr.push_back(b.data());
    fill(-7.0f);
  }
  void fill(float v) {
    for (auto& b : buf) {
      std::fill(b.begin(), b.begin() + n, v);
      std::fill(b.begin() + n, b.end(), kGuard);
    }
  }
  bool guards_intact() const {
    for (auto& b : buf)
      for (int i = n; i < n + kGuardLen; i++)
        if (b[i] != kGuard) return false;
    return true;
  }
  float* const* data() { return ptr.data(); }
};

RingConfig rx_config(int outlets) {
  RingConfig c;
  c.outlets = outlets;
  return c;
}

// Reads everything waiting on the wire; returns the results in order.
std::vector<IntakeResult> drain(JitterRing& ring, Wire& w) {
  std::vector<IntakeResult> out;
  while (!w.queue.empty()) out.push_back(ring.intake(w));
  return out;
}

// Plays one whole packet (frames / n blocks) and returns each outlet's samples.
std::vector<std::vector<float>> play_packet(JitterRing& ring, int n, std::vector<PlayResult>* kinds = nullptr) {
  const int outlets = ring.config().outlets;
  std::vector<std::vector<float>> got(outlets);
  Outs o(outlets, n);
  for (int b = 0; b < ring.config().frames_per_packet / n; b++) {
    o.fill(-7.0f);
    PlayResult r = ring.play(n, o.data());
    if (kinds) kinds->push_back(r);
    EXPECT_TRUE(o.guards_intact());
    for (int k = 0; k < outlets; k++) got[k].insert(got[k].end(), o.buf[k].begin(), o.buf[k].begin() + n);
  }
  return got;
}


}  // namespace

// ---- decoding ----

struct DecodeCase {
  const char* name;
  int format;
  int byte_order;
  std::vector<uint32_t> raw;  // raw values, cycled over the frames of channel 0
  std::vector<float> want;    // decoded values, same cycle
  float tolerance;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, PlaysTheWireValues) {
  const DecodeCase& c = GetParam();
  JitterRing ring(rx_config(1));
  ring.reset(0.25);  // play from the first packet
  Wire w;
  const int m = static_cast<int>(c.raw.size());
  w.push_packet(c.format, 1, 128, [&](int f, int) { return c.raw[f % m]; }, c.byte_order);
  drain(ring, w);
  auto got = play_packet(ring, 64);
  for (int f = 0; f < 128; f++) {
    if (c.tolerance == 0)
      ASSERT_EQ(float_bits(got[0][f]), float_bits(c.want[f % m])) << "frame " << f;
    else
      ASSERT_NEAR(got[0][f], c.want[f % m], c.tolerance) << "frame " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    ::testing::Values(
        DecodeCase{"u8", vash::FORMAT_8BIT, 1, {0, 128, 255, 64, 192}, {-1.0f, 0.0f, 0.9921875f, -0.5f, 0.5f}, 0},
        // 8-bit samples are single bytes: byte order changes nothing.
        DecodeCase{"u8_order0", vash::FORMAT_8BIT, 0, {0, 128, 255}, {-1.0f, 0.0f, 0.9921875f}, 0},
        DecodeCase{"s16", vash::FORMAT_16BIT, 1, {32767, 16384, 0x8000, 0, 0xFFFF},
                   {0.9999997f, 0.500015f, -1.0000302f, 0.0f, -3.05185e-05f}, 2e-7f},
        DecodeCase{"s16_order0", vash::FORMAT_16BIT, 0, {32767, 16384, 0x8000},
                   {0.9999997f, 0.500015f, -1.0000302f}, 2e-7f},
        DecodeCase{"f32", vash::FORMAT_FLOAT, 1,
                   {float_bits(0.25f), float_bits(-1.5f), float_bits(1e-30f), 0x7fc00001u},
                   {0.25f, -1.5f, 1e-30f, [] { float f; uint32_t b = 0x7fc00001u; std::memcpy(&f, &b, 4); return f; }()},
                   0},
        DecodeCase{"f32_order0", vash::FORMAT_FLOAT, 0, {float_bits(0.25f), float_bits(-1.5f)},
                   {0.25f, -1.5f}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JitterRing, SixteenBitDecodesWithTheWireConstant) {
  // Every 16-bit value, not just the edges: v * 3.05185e-05 in double, stored as float.
  JitterRing ring(rx_config(1));
  ring.reset(0.25);
  Wire w;
  for (int base = 0; base < 65536; base += 128) {
    w.push_packet(vash::FORMAT_16BIT, 1, 128, [&](int f, int) { return uint32_t(base + f); });
    drain(ring, w);
    auto got = play_packet(ring, 64);
    for (int f = 0; f < 128; f++) {
      int16_t v = static_cast<int16_t>(base + f);
      ASSERT_EQ(got[0][f], static_cast<float>(v * 3.05185e-05)) << v;
    }
  }
}

TEST(JitterRing, ChannelsInterleaveOntoOutletsAndSpareOutletsAreSilent) {
  JitterRing ring(rx_config(4));
  ring.reset(0.25);
  Wire w;
  w.push_packet(vash::FORMAT_FLOAT, 2, 128, [](int f, int c) { return float_bits(f + 1000.0f * (c + 1)); });
  drain(ring, w);
  auto got = play_packet(ring, 64);
  for (int f = 0; f < 128; f++) {
    EXPECT_EQ(got[0][f], f + 1000.0f);
    EXPECT_EQ(got[1][f], f + 2000.0f);
    EXPECT_EQ(got[2][f], 0.0f);
    EXPECT_EQ(got[3][f], 0.0f);
  }
}

TEST(JitterRing, FramesizeZeroNeverCompletesAndZeroChannelsPlaySilence) {
  JitterRing ring(rx_config(2));
  ring.reset(0.25);
  Wire w;
  w.push(header(vash::FORMAT_FLOAT, 2, 0));  // nothing to read: the next datagram is a header
  EXPECT_EQ(ring.intake(w).kind, IntakeResult::kHeader);
  EXPECT_EQ(ring.bytes_left(), 0);
  EXPECT_EQ(ring.packet_count(), 0);
  w.push(header(vash::FORMAT_FLOAT, 0, 8));  // no channels, a few bytes of payload
  w.push(Datagram(8, 0x3f));
  drain(ring, w);
  ASSERT_EQ(ring.packet_count(), 1);
  Outs o(2, 64);
  EXPECT_EQ(ring.play(64, o.data()).kind, PlayResult::kPlayed);
  EXPECT_EQ(o.buf[0][0], 0.0f);
  EXPECT_EQ(o.buf[1][63], 0.0f);
}

TEST(JitterRing, BlockSizesSplitAPacketAndFollowChanges) {
  for (int n : {1, 32, 64, 128}) {
    JitterRing ring(rx_config(1));
    ring.reset(0.25);
    Wire w;
    w.push_packet(vash::FORMAT_FLOAT, 1, 128, [](int f, int) { return float_bits(float(f)); });
    drain(ring, w);
    std::vector<PlayResult> kinds;
    auto got = play_packet(ring, n, &kinds);
    for (int f = 0; f < 128; f++) ASSERT_EQ(got[0][f], float(f)) << "n " << n;
    EXPECT_EQ(ring.read_index(), 1) << n;
    Outs o(1, n);
    EXPECT_EQ(ring.play(n, o.data()).kind, PlayResult::kUnderflow);
  }
  // A block size that does not divide the packet plays silence and moves nothing.
  JitterRing ring(rx_config(1));
  ring.reset(0.25);
  Wire w;
  w.push_packet(vash::FORMAT_FLOAT, 1, 128, [](int f, int) { return float_bits(float(f + 1)); });
  drain(ring, w);
  for (int n : {256, 48}) {
    Outs o(1, n);
    EXPECT_EQ(ring.play(n, o.data()).kind, PlayResult::kBadBlock);
    EXPECT_EQ(o.buf[0][0], 0.0f);
    EXPECT_TRUE(o.guards_intact());
  }
  // A change of block size mid-packet starts the packet's blocks over.
  Outs a(1, 64), b(1, 32);
  ring.play(64, a.data());
  EXPECT_EQ(a.buf[0][0], 1.0f);
  ring.play(32, b.data());
  EXPECT_EQ(b.buf[0][0], 1.0f);
}

// ---- intake refusals ----

// A header the receiver cannot play is dropped alone: the packets it has keep playing.
TEST(JitterRing, TooManyChannelsIsDroppedAlone) {
  JitterRing ring(rx_config(2));
  ring.reset(0.25);
  Wire w;
  w.push_packet(vash::FORMAT_FLOAT, 2, 128, [](int f, int) { return float_bits(float(f)); });
  drain(ring, w);
  ASSERT_EQ(ring.packet_count(), 1);
  w.push(header(vash::FORMAT_FLOAT, 3, 3 * 512));
  IntakeResult r = ring.intake(w);
  EXPECT_EQ(r.kind, IntakeResult::kTooManyChannels);
  EXPECT_EQ(r.channels, 3);
  EXPECT_EQ(ring.packet_count(), 1);
  EXPECT_EQ(ring.bytes_left(), 0);
  // Its payload, where a header is expected, is dropped too.
  w.push(Datagram(3 * 512, 0x11));
  EXPECT_EQ(ring.intake(w).kind, IntakeResult::kNotHeader);
  Outs o(2, 64);
  EXPECT_EQ(ring.play(64, o.data()).kind, PlayResult::kPlayed);
  EXPECT_EQ(o.buf[0][63], 63.0f);
  // The next datagram is a header again and goes into the next slot.
  w.push_packet(vash::FORMAT_FLOAT, 2, 128, [](int f, int) { return float_bits(float(f)); });
  auto rs = drain(ring, w);
  EXPECT_EQ(rs[0].kind, IntakeResult::kHeader);
  EXPECT_EQ(rs[1].kind, IntakeResult::kPacket);
  EXPECT_EQ(ring.write_index(), 2);
}

TEST(JitterRing, ShortHeaderThenAGoodPacketFillsTheSameSlot) {
  JitterRing ring(rx_config(1));
  Wire w;
  Datagram h20 = header(vash::FORMAT_FLOAT, 1, 512);
  h20.resize(20);
  w.push(h20);
  IntakeResult r = ring.intake(w);
  EXPECT_EQ(r.kind, IntakeResult::kShortHeader);
  EXPECT_EQ(r.size, 20);
  EXPECT_EQ(ring.bytes_left(), 0);
  ring.reset(0.25);
  w.push(h20);
  w.push_packet(vash::FORMAT_FLOAT, 1, 128, [](int f, int) { return float_bits(f * 0.5f); });
  auto rs = drain(ring, w);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[2].kind, IntakeResult::kPacket);
  EXPECT_EQ(ring.write_index(), 1);
  auto got = play_packet(ring, 64);
  EXPECT_EQ(got[0][127], 63.5f);
}

struct BadHeaderCase {
  const char* name;
  int channels;
  int framesize;  // as the receiver reads it, after any swap
  int byte_order;
};

void PrintTo(const BadHeaderCase& c, std::ostream* os) { *os << c.name; }

class BadHeader : public ::testing::TestWithParam<BadHeaderCase> {};

TEST_P(BadHeader, IsRefusedBeforeAnyPayloadIsStored) {
  const BadHeaderCase& c = GetParam();
  JitterRing ring(rx_config(2));  // slot of 2 x 512 = 1024 bytes
  ring.reset(0.25);
  Wire w;
  const uint8_t* slot = ring.slot_data(0);
  const uint8_t* slot_end = slot + ring.slot_bytes();
  w.check = [&](void* buf, size_t len) {
    auto* b = static_cast<uint8_t*>(buf);
    bool in_header = b == reinterpret_cast<const uint8_t*>(&ring.header(ring.write_index())) && len == 24;
    bool in_slot = b >= slot && b + len <= slot_end;
    ASSERT_TRUE(in_header || in_slot) << "read of " << len << " bytes outside the slot";
  };
  w.push(header(vash::FORMAT_FLOAT, c.channels, c.framesize, c.byte_order));
  IntakeResult r = ring.intake(w);
  EXPECT_EQ(r.kind, IntakeResult::kBadHeader);
  EXPECT_EQ(r.channels, c.channels);
  EXPECT_EQ(r.framesize, c.framesize);
  EXPECT_EQ(ring.bytes_left(), 0);
  EXPECT_EQ(ring.packet_count(), 0);
  // The datagram after it is a header; a good packet plays.
  w.push_packet(vash::FORMAT_FLOAT, 2, 128, [](int f, int ch) { return float_bits(f - ch * 0.5f); });
  auto rs = drain(ring, w);
  EXPECT_EQ(rs.back().kind, IntakeResult::kPacket);
  auto got = play_packet(ring, 64);
  EXPECT_EQ(got[1][100], 99.5f);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadHeader,
    ::testing::Values(BadHeaderCase{"negative_framesize", 2, -1, 1},
                      BadHeaderCase{"framesize_past_slot", 2, 1025, 1},
                      BadHeaderCase{"huge_framesize", 1, 0x7fffffff, 1},
                      BadHeaderCase{"negative_channels", -1, 512, 1},
                      BadHeaderCase{"most_negative_channels", -128, 0, 1},
                      BadHeaderCase{"swapped_negative_framesize", 2, -512, 0},
                      BadHeaderCase{"swapped_framesize_past_slot", 1, 4096, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JitterRing, ASlotSizedFramesizeIsAccepted) {
  JitterRing ring(rx_config(2));
  Wire w;
  w.push(header(vash::FORMAT_FLOAT, 2, ring.slot_bytes()));
  EXPECT_EQ(ring.intake(w).kind, IntakeResult::kHeader);
  EXPECT_EQ(ring.bytes_left(), 1024);
}

TEST(JitterRing, AacIsReadWholeAndDropped) {
  JitterRing ring(rx_config(1));
  Wire w;
  w.push_packet(vash::FORMAT_AAC, 1, 128, [](int, int) { return 7u; });
  auto rs = drain(ring, w);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1].kind, IntakeResult::kAacDropped);
  EXPECT_EQ(ring.packet_count(), 0);
  EXPECT_EQ(ring.write_index(), 0);
  EXPECT_EQ(ring.bytes_left(), 0);
}

TEST(JitterRing, UndecodableFormatsConsumeTheirBlocks) {
  for (int format : {30, -56, 2, 0}) {
    JitterRing ring(rx_config(1));
    ring.reset(0.25);
    Wire w;
    w.push_packet(format, 1, 128, [](int, int) { return 1u; });
    w.push_packet(vash::FORMAT_FLOAT, 1, 128, [](int f, int) { return float_bits(float(f)); });
    drain(ring, w);
    std::vector<PlayResult> kinds;
    auto got = play_packet(ring, 64, &kinds);
    ASSERT_EQ(kinds.size(), 2u);
    for (auto& k : kinds) {
      EXPECT_EQ(k.kind, PlayResult::kUndecodable);
      EXPECT_EQ(k.format, format);
    }
    EXPECT_EQ(got[0][5], 0.0f);  // silence while it cannot decode
    EXPECT_EQ(ring.read_index(), 1);
    got = play_packet(ring, 64);
    EXPECT_EQ(got[0][127], 127.0f);
  }
}

TEST(JitterRing, UndecodableBlocksCanBeLeftToTheCaller) {
  RingConfig c = rx_config(1);
  c.undecodable.silence_blocks = false;
  c.undecodable.refuse_aac = false;
  JitterRing ring(c);
  ring.reset(0.25);
  Wire w;
  w.push_packet(vash::FORMAT_AAC, 1, 128, [](int, int) { return 1u; });
  auto rs = drain(ring, w);
  EXPECT_EQ(rs[1].kind, IntakeResult::kPacket);
  Outs o(1, 64);
  EXPECT_EQ(ring.play(64, o.data()).kind, PlayResult::kUndecodable);
  EXPECT_EQ(o.buf[0][0], -7.0f);
}

// ---- threshold, underflow, overflow ----

struct ThresholdCase {
  double f;
  bool announce;
  double shown;
  int packets;
};

void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << "reset " << c.f; }

class Threshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(Threshold, StartsPlayAtTheThresholdPacket) {
  const ThresholdCase& c = GetParam();
  JitterRing ring(rx_config(1));
  vash::ResetReport rep = ring.reset(c.f);
  EXPECT_EQ(rep.announce, c.announce);
  if (c.announce) {
    EXPECT_EQ(rep.shown, c.shown);
  }
  EXPECT_EQ(rep.packets, c.packets);
  Wire w;
  Outs o(1, 64);
  for (int p = 1; p <= c.packets; p++) {
    w.push_packet(vash::FORMAT_FLOAT, 1, 128, [p](int, int) { return float_bits(float(p)); });
    drain(ring, w);
    o.fill(-7.0f);
    PlayResult r = ring.play(64, o.data());
    if (p < c.packets) {
      ASSERT_EQ(r.kind, PlayResult::kStartup) << "packet " << p;
      ASSERT_EQ(o.buf[0][0], 0.0f);
    } else {
      ASSERT_EQ(r.kind, PlayResult::kPlayed);
      EXPECT_EQ(o.buf[0][0], 1.0f);  // the first packet plays first
    }
  }
  EXPECT_EQ(ring.underflows(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Threshold,
                         ::testing::Values(ThresholdCase{0, false, 0, 3}, ThresholdCase{0.25, true, 0.25, 1},
                                           ThresholdCase{0.1, true, 0.1, 1}, ThresholdCase{0.5, true, 0.5, 2},
                                           ThresholdCase{0.9, true, 0.9, 3}, ThresholdCase{5, true, 1, 3},
                                           ThresholdCase{1, true, 1, 3}, ThresholdCase{-1, true, 0, 1}),
                         [](const auto& info) {
                           std::string n = std::to_string(info.param.f);
                           for (char& ch : n) if (ch == '.' || ch == '-') ch = ch == '.' ? '_' : 'm';
                           return "reset_" + n;
                         });

TEST(JitterRing, ResetFillsTheHistoryWithTheOldThreshold) {
  JitterRing ring(rx_config(1));
  EXPECT_EQ(ring.average_queue(), 0.0);
  ring.reset(0.5);
  EXPECT_EQ(ring.average_queue(), 3.0);
  ring.reset(0.25);
  EXPECT_EQ(ring.average_queue(), 2.0);
}

TEST(JitterRing, UnderflowCountsEachBlockAndResumesAtOnce) {
  JitterRing ring(rx_config(1));
  Wire w;
  for (int p = 0; p < 3; p++)
    w.push_packet(vash::FORMAT_FLOAT, 1, 128, [p](int f, int) { return float_bits(p * 1000.0f + f); });
  drain(ring, w);
  for (int p = 0; p < 3; p++) play_packet(ring, 64);
  Outs o(1, 64);
  for (int i = 1; i <= 5; i++) {
    o.fill(-7.0f);
    EXPECT_EQ(ring.play(64, o.data()).kind, PlayResult::kUnderflow);
    EXPECT_EQ(o.buf[0][63], 0.0f);
    EXPECT_EQ(ring.underflows(), i);
  }
  w.push_packet(vash::FORMAT_FLOAT, 1, 128, [](int f, int) { return float_bits(5000.0f + f); });
  drain(ring, w);
  auto got = play_packet(ring, 64);  // no new start-up wait
  EXPECT_EQ(got[0][0], 5000.0f);
  EXPECT_EQ(got[0][127], 5127.0f);
  EXPECT_EQ(ring.underflows(), 5);
  // The history holds the queue size seen at each played block: 3,3,2,2,1,1, then 1,1 for
  // the resumed packet; underflows record nothing.
  EXPECT_DOUBLE_EQ(ring.average_queue(), (3 + 3 + 2 + 2 + 1 + 1 + 1 + 1) / 10.0);
}

struct OverflowCase {
  int slots, frames;
};

void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.slots << " slots of " << c.frames; }

class Overflow : public ::testing::TestWithParam<OverflowCase> {};

// The ring that empties when full (the tester's): the packet that fills it drops every one.
TEST_P(Overflow, AFullRingOfUnplayedPacketsCountsOneOverflow) {
  RingConfig c = rx_config(2);
  c.slots = GetParam().slots;
  c.frames_per_packet = GetParam().frames;
  c.when_full = vash::WhenFull::kEmpty;
  JitterRing ring(c);
  ASSERT_EQ(ring.held_slots(), c.slots);
  Wire w;
  for (int p = 0; p < c.slots; p++) {
    w.push_packet(vash::FORMAT_16BIT, 2, c.frames_per_packet, [](int, int) { return 1u; });
    auto rs = drain(ring, w);
    EXPECT_EQ(rs.back().overflow, p == c.slots - 1);
    if (p < c.slots - 1) {
      EXPECT_EQ(ring.queue_size(), p + 1);
    }
  }
  EXPECT_EQ(ring.overflows(), 1);
  EXPECT_EQ(ring.queue_size(), 0);
  // The ring reads empty until the next packet, which plays at once.
  Outs o(2, 64);
  EXPECT_EQ(ring.play(64, o.data()).kind, PlayResult::kUnderflow);
  w.push_packet(vash::FORMAT_16BIT, 2, c.frames_per_packet, [](int, int) { return 16384u; });
  drain(ring, w);
  EXPECT_EQ(ring.play(64, o.data()).kind, PlayResult::kPlayed);
  EXPECT_NEAR(o.buf[1][0], 0.500015f, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(EmptiedWhenFull, Overflow,
                         ::testing::Values(OverflowCase{4, 128}, OverflowCase{8, 256}),
                         [](const auto& info) {
                           return std::to_string(info.param.slots) + "_slots_" +
                                  std::to_string(info.param.frames) + "_frames";
                         });

TEST(JitterRing, TesterSizedRingThresholdsAndPackets) {
  RingConfig c;
  c.slots = 8;
  c.frames_per_packet = 256;
  c.outlets = 2;
  JitterRing ring(c);
  EXPECT_EQ(ring.slot_bytes(), 2048);
  EXPECT_EQ(ring.reset(0.5).packets, 4);
  EXPECT_EQ(ring.reset(0.99).packets, 7);
  EXPECT_EQ(ring.reset(0.1).packets, 1);
  EXPECT_EQ(ring.reset(5).packets, 7);
  ring.reset(0.1);
  Wire w;
  w.push_packet(vash::FORMAT_FLOAT, 2, 256, [](int f, int ch) { return float_bits(f + ch * 0.25f); });
  drain(ring, w);
  std::vector<PlayResult> kinds;
  auto got = play_packet(ring, 64, &kinds);
  EXPECT_EQ(kinds.size(), 4u);
  EXPECT_EQ(got[1][255], 255.25f);
  EXPECT_EQ(ring.read_index(), 1);
}

// The newest complete packet's counter, which the tester's echo sends back: the header at the
// write index is the one just stored while its payload is awaited, and a stale one (a ring's
// length old, or zeros) once the packet is complete.
TEST(JitterRing, NewestCounterIsTheLastCompletePacket) {
  RingConfig c;
  c.slots = 8;
  c.frames_per_packet = 256;
  c.outlets = 2;
  JitterRing ring(c);
  Wire w;
  EXPECT_EQ(ring.newest_counter(), 0);
  for (int counter = 1; counter <= 20; counter++) {
    Datagram p = payload(vash::FORMAT_FLOAT, 2, 256, [](int, int) { return 0u; });
    w.push(header(vash::FORMAT_FLOAT, 2, static_cast<int>(p.size()), 1, counter));
    drain(ring, w);
    EXPECT_EQ(ring.newest_counter(), counter - 1) << "a header alone completes nothing";
    w.push(std::move(p));
    drain(ring, w);
    EXPECT_EQ(ring.newest_counter(), counter);
    Outs o(2, 64);
    for (int b = 0; b < 4 && ring.queue_size() > 1; b++) ring.play(64, o.data());
  }
}

// ---- read failures ----

TEST(JitterRing, ReadFailuresResetUnlessTheyAreEagain) {
  JitterRing ring(rx_config(1));
  ring.reset(0.25);
  Wire w;
  w.push_packet(vash::FORMAT_FLOAT, 1, 128, [](int, int) { return 0u; });
  drain(ring, w);
  w.push(header(vash::FORMAT_FLOAT, 1, 512));
  drain(ring, w);
  IntakeResult r = ring.intake(w);  // nothing waiting: EAGAIN on the payload read
  EXPECT_EQ(r.kind, IntakeResult::kRecvError);
  EXPECT_STREQ(r.label, "recv data");
  EXPECT_TRUE(r.again);
  EXPECT_EQ(ring.bytes_left(), 512);
  EXPECT_EQ(ring.packet_count(), 1);
  // An empty datagram where payload is expected changes nothing.
  w.push({});
  EXPECT_EQ(ring.intake(w).kind, IntakeResult::kEmptyPayload);
  EXPECT_EQ(ring.bytes_left(), 512);
  w.error_on_empty = ECONNREFUSED;
  r = ring.intake(w);
  EXPECT_EQ(r.kind, IntakeResult::kRecvError);
  EXPECT_FALSE(r.again);
  EXPECT_EQ(r.err, ECONNREFUSED);
  EXPECT_EQ(ring.threshold(), 3);  // back to the default
  EXPECT_EQ(ring.packet_count(), 0);
  EXPECT_EQ(ring.bytes_left(), 0);
  EXPECT_EQ(ring.write_index(), 0);
  r = ring.intake(w);
  EXPECT_STREQ(r.label, "recv tag");
}

// Any host can send an empty datagram: where a header is expected it is dropped alone, and
// the stream, its count and the user's threshold stay as they were.
TEST(JitterRing, AnEmptyDatagramWhereAHeaderIsExpectedChangesNothing) {
  JitterRing ring(rx_config(1));
  ring.reset(0.5);
  Wire w;
  w.push_packet(vash::FORMAT_FLOAT, 1, 128, [](int f, int) { return float_bits(f * 0.5f); });
  drain(ring, w);
  ASSERT_EQ(ring.packet_count(), 1);
  w.push({});
  const IntakeResult r = ring.intake(w);
  EXPECT_EQ(r.kind, IntakeResult::kEmptyHeader);
  EXPECT_FALSE(r.read_ok());
  EXPECT_EQ(ring.threshold(), 2);
  EXPECT_EQ(ring.packet_count(), 1);
  EXPECT_EQ(ring.write_index(), 1);
  EXPECT_EQ(ring.bytes_left(), 0);
  w.push_packet(vash::FORMAT_FLOAT, 1, 128, [](int f, int) { return float_bits(f * 0.5f); });
  drain(ring, w);
  EXPECT_EQ(ring.packet_count(), 2);
  EXPECT_EQ(play_packet(ring, 64)[0][127], 63.5f) << "the stream plays on";
}

// ---- hostile input ----

TEST(JitterRing, HostileDatagramsThenAValidStream) {
  constexpr int kOutlets = 3;
  JitterRing ring(rx_config(kOutlets));
  const uint8_t* lo = ring.slot_data(0);
  const int held = ring.held_slots();
  const uint8_t* hi = lo + held * ring.slot_bytes();
  const auto* hlo = reinterpret_cast<const uint8_t*>(&ring.header(0));
  const auto* hhi = hlo + held * sizeof(vash::stream_tag);
  Wire w;
  long bad_reads = 0;
  w.check = [&](void* buf, size_t len) {
    auto* b = static_cast<uint8_t*>(buf);
    bool in_headers = b >= hlo && b + len <= hhi && len == 24;
    bool in_data = b >= lo && b + len <= hi && len <= static_cast<size_t>(ring.slot_bytes());
    bool in_scratch = b == ring.scratch() && len == 24;
    if (!in_headers && !in_data && !in_scratch) bad_reads++;
  };

  // The draws are made one statement each: the order in which a call's arguments are
  // evaluated differs between compilers and targets, and the fuzz must be the same on all.
  std::mt19937 rng(20261222);
  auto pick = [&](int lo_, int hi_) { return std::uniform_int_distribution<int>(lo_, hi_)(rng); };
  const int blocks[] = {1, 2, 4, 8, 16, 32, 64, 128};
  long undecodable = 0;
  for (int i = 0; i < 5000; i++) {
    Datagram d;
    switch (pick(0, 5)) {
      case 0: {  // random bytes of any length
        d.resize(pick(0, 3000));
        for (auto& b : d) b = static_cast<uint8_t>(pick(0, 255));
        break;
      }
      case 1: {  // a header with hostile fields
        const int order = pick(0, 2);
        const int size = pick(0, 1) ? pick(-5000, 5000) : static_cast<int>(rng());
        const int channels = pick(-128, 127);
        d = header(pick(-128, 127), channels, size, order);
        break;
      }
      case 2: {  // a plausible header for this ring, in any format and order
        const int order = pick(0, 1);
        const int size = pick(0, ring.slot_bytes());
        const int channels = pick(0, kOutlets);
        d = header(std::vector<int>{1, 10, 11, 30, 31, 99}[pick(0, 5)], channels, size, order);
        break;
      }
      case 3: {  // a short or long header
        const int size = pick(0, 2000);
        d = header(1, pick(0, kOutlets), size);
        d.resize(pick(0, 40));
        break;
      }
      case 4: {  // an oversized payload
        const auto byte = static_cast<uint8_t>(pick(0, 255));
        d.assign(pick(ring.slot_bytes(), 20000), byte);
        break;
      }
      default:  // an empty datagram
        break;
    }
    w.push(std::move(d));
    w.error_on_empty = pick(0, 3) ? EAGAIN : EINTR;
    ring.intake(w);
    if (!w.queue.empty()) w.queue.clear();
    if (pick(0, 3) == 0) ring.intake(w);  // a read with nothing waiting
    if (pick(0, 2) == 0) {
      int n = blocks[pick(0, 7)];
      Outs o(kOutlets, n);
      PlayResult r = ring.play(n, o.data());
      undecodable += r.kind == PlayResult::kUndecodable;
      ASSERT_TRUE(o.guards_intact()) << "datagram " << i;
    }
    ASSERT_GE(ring.bytes_left(), 0);
    ASSERT_LE(ring.bytes_left(), ring.slot_bytes());
    // Every packet waiting to be played has a header play-out can index by.
    for (int s = ring.read_index(); s != ring.write_index(); s = (s + 1) % held) {
      const vash::stream_tag& h = ring.header(s);
      ASSERT_GE(h.channels, 0);
      ASSERT_LE(h.channels, kOutlets);
      ASSERT_GE(h.framesize, 0);
      ASSERT_LE(h.framesize, ring.slot_bytes());
    }
  }
  EXPECT_EQ(bad_reads, 0);
  EXPECT_GT(undecodable, 0);  // the fuzz did reach play-out of odd formats

  // Whatever state it left: one slot-sized datagram of 0xFF finishes any payload in progress,
  // or is dropped as no header; either way a header comes next.
  w.push(Datagram(ring.slot_bytes(), 0xFF));
  ring.intake(w);
  ASSERT_EQ(ring.bytes_left(), 0);
  // Whatever the ring still holds may play first or be pushed out (the first packets of the
  // stream can be lost to a ring full of junk); from the first packet of the stream that
  // plays, the stream plays whole, in order and without a gap.
  Outs o(kOutlets, 64);
  auto value = [](int p, int f, int c) { return p * 1000.0f + f + 1 + c * 0.125f; };
  std::vector<std::vector<float>> got(kOutlets);
  for (int p = 0; p < 40; p++) {
    w.push_packet(vash::FORMAT_FLOAT, kOutlets, 128, [&](int f, int c) { return float_bits(value(p, f, c)); });
    drain(ring, w);
    for (int b = 0; b < 2; b++) {
      if (p < 3) continue;  // keep three packets of slack, as the default threshold does
      PlayResult r = ring.play(64, o.data());
      if (r.kind != PlayResult::kPlayed) continue;
      for (int k = 0; k < kOutlets; k++) got[k].insert(got[k].end(), o.buf[k].begin(), o.buf[k].begin() + 64);
    }
  }
  size_t start = 0;
  int first = -1;
  for (; start + 1 < got[0].size(); start++) {
    float v = got[0][start] - 1;
    int p = static_cast<int>(v / 1000);
    if (p >= 0 && p < 40 && v == p * 1000.0f && got[1][start] == value(p, 0, 1) &&
        got[0][start + 1] == value(p, 1, 0)) {
      first = p;
      break;
    }
  }
  ASSERT_GE(first, 0) << "no packet of the stream played";
  EXPECT_LE(first, 4) << "more than the ring's worth of the stream was lost";
  size_t frames = got[0].size() - start;
  EXPECT_GE(frames, static_cast<size_t>(36 - first) * 128);
  for (size_t i = 0; i < frames; i++)
    for (int k = 0; k < kOutlets; k++)
      ASSERT_EQ(got[k][start + i], value(first + static_cast<int>(i / 128), i % 128, k))
          << "frame " << i << " outlet " << k;
}

// ---- pairing and following on a faulty network ----

namespace {

// Packets whose every sample names its packet counter, frame and channel, and a classifier of
// what play-out makes of them: each block is silence, exactly a block that was sent, or wrong.
struct Numbered {
  static constexpr int kCh = 2;
  static float value(int counter, int frame, int ch) { return counter * 1024.0f + frame * 4 + ch + 1; }
  static std::vector<Datagram> packet(int counter) {
    Datagram p = payload(vash::FORMAT_FLOAT, kCh, 128,
                         [&](int f, int c) { return float_bits(value(counter, f, c)); });
    return {header(vash::FORMAT_FLOAT, kCh, static_cast<int>(p.size()), 1, counter), p};
  }
  struct Tally {
    int clean = 0, silent = 0, wrong = 0;
    std::vector<int> played;  // counter of each clean block's packet, in play order
  };
  // One 64-frame block: which packet (and which half of it) it is, if any.
  static void classify(const Outs& o, Tally& t) {
    bool zero = true;
    for (int k = 0; k < kCh; k++)
      for (int i = 0; i < 64; i++) zero = zero && o.buf[k][i] == 0.0f;
    if (zero) {
      t.silent++;
      return;
    }
    const float v = o.buf[0][0] - 1;
    const int counter = static_cast<int>(v / 1024);
    const int first = static_cast<int>(v - counter * 1024.0f) / 4;
    bool exact = first % 64 == 0;
    for (int k = 0; k < kCh && exact; k++)
      for (int i = 0; i < 64 && exact; i++) exact = o.buf[k][i] == value(counter, first + i, k);
    if (!exact) {
      t.wrong++;
      return;
    }
    t.clean++;
    t.played.push_back(counter);
  }
};

enum class Fault { kNone, kLoseHeader, kLosePayload, kDupHeader, kDupPayload, kDupPacket,
                   kSwapWithNext, kSplitPayload };

// Feeds packets 1..count through the ring, one packet then two 64-frame blocks of play-out at
// a time, applying `fault` to the packets `faulty` names, and classes every block played.
Numbered::Tally run(JitterRing& ring, int count, Fault fault, const std::vector<int>& faulty) {
  Wire w;
  Numbered::Tally t;
  std::vector<Datagram> held;
  auto is_faulty = [&](int c) { return std::find(faulty.begin(), faulty.end(), c) != faulty.end(); };
  for (int c = 1; c <= count; c++) {
    std::vector<Datagram> p = Numbered::packet(c);
    Fault f = is_faulty(c) ? fault : Fault::kNone;
    switch (f) {
      case Fault::kNone: w.push(p[0]); w.push(p[1]); break;
      case Fault::kLoseHeader: w.push(p[1]); break;
      case Fault::kLosePayload: w.push(p[0]); break;
      case Fault::kDupHeader: w.push(p[0]); w.push(p[0]); w.push(p[1]); break;
      case Fault::kDupPayload: w.push(p[0]); w.push(p[1]); w.push(p[1]); break;
      case Fault::kDupPacket: for (int i = 0; i < 2; i++) { w.push(p[0]); w.push(p[1]); } break;
      case Fault::kSwapWithNext: held = p; break;
      case Fault::kSplitPayload: {
        w.push(p[0]);
        w.push(Datagram(p[1].begin(), p[1].begin() + 1000));
        w.push(Datagram(p[1].begin() + 1000, p[1].end()));
        break;
      }
    }
    if (f != Fault::kSwapWithNext && !held.empty()) {
      w.push(held[0]);
      w.push(held[1]);
      held.clear();
    }
    drain(ring, w);
    for (int b = 0; b < 2; b++) {
      Outs o(Numbered::kCh, 64);
      ring.play(64, o.data());
      Numbered::classify(o, t);
    }
  }
  for (int b = 0; b < 2 * ring.held_slots(); b++) {  // what is still waiting
    Outs o(Numbered::kCh, 64);
    ring.play(64, o.data());
    Numbered::classify(o, t);
  }
  return t;
}

RingConfig numbered_config(int slots = 4) {
  RingConfig c;
  c.slots = slots;
  c.outlets = Numbered::kCh;
  return c;
}

struct PairingCase {
  const char* name;
  Fault fault;
  int min_clean_packets;  // of 40, in queue order
};

class Pairing : public ::testing::TestWithParam<PairingCase> {};

// Whatever the fault, nothing plays a payload under another packet's header: every block is
// one that was sent, or silence; a lost datagram costs at most the packet it belonged to.
TEST_P(Pairing, EveryBlockPlayedWasSentOrIsSilence) {
  const PairingCase& pc = GetParam();
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "follow" : "queue");
    JitterRing ring(numbered_config());
    ring.set_follow(follow);
    ring.reset(0.5);
    const Numbered::Tally t = run(ring, 40, pc.fault, {5, 17, 29});
    EXPECT_EQ(t.wrong, 0);
    EXPECT_GE(t.clean, 2 * pc.min_clean_packets) << "silent " << t.silent;
    EXPECT_EQ(ring.threshold(), 2) << "the user's threshold survives";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Pairing,
    ::testing::Values(PairingCase{"none", Fault::kNone, 40},
                      PairingCase{"lost_header", Fault::kLoseHeader, 37},
                      PairingCase{"lost_payload", Fault::kLosePayload, 37},
                      PairingCase{"duplicate_header", Fault::kDupHeader, 40},
                      PairingCase{"duplicate_payload", Fault::kDupPayload, 40},
                      PairingCase{"duplicate_packet", Fault::kDupPacket, 37},  // the queue may overflow
                      PairingCase{"reordered_packets", Fault::kSwapWithNext, 40},
                      PairingCase{"payload_in_two_datagrams", Fault::kSplitPayload, 40}),
    [](const auto& info) { return std::string(info.param.name); });

// The queue plays packets as they come; following, the ring plays them in counter order, a
// duplicate once, and a missing packet as silence in its own place.
TEST(JitterRing, FollowPlaysByCounter) {
  struct Case {
    Fault fault;
    std::vector<int> queue_order, follow_order;  // counters played around packets 5 and 6
  } cases[] = {
      {Fault::kSwapWithNext, {4, 6, 5, 7}, {4, 5, 6, 7}},
      {Fault::kDupPacket, {4, 5, 5, 6}, {4, 5, 6, 7}},
      {Fault::kLosePayload, {4, 6, 7, 8}, {4, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    for (bool follow : {false, true}) {
      JitterRing ring(numbered_config());
      ring.set_follow(follow);
      ring.reset(0.5);
      const Numbered::Tally t = run(ring, 12, c.fault, {5});
      std::vector<int> packets;  // one entry per packet (two blocks each)
      for (size_t i = 0; i + 1 < t.played.size(); i += 2) packets.push_back(t.played[i]);
      auto at = std::find(packets.begin(), packets.end(), 4);
      ASSERT_NE(at, packets.end());
      std::vector<int> around(at, std::min(at + 4, packets.end()));
      EXPECT_EQ(around, follow ? c.follow_order : c.queue_order) << static_cast<int>(c.fault);
      EXPECT_EQ(t.wrong, 0);
    }
  }
}

// A lost packet leaves a gap of exactly its length where it belonged: the packets after it
// play at their own time, and the queue keeps its level.
TEST(JitterRing, FollowPlaysAGapInThePlaceOfALostPacket) {
  JitterRing ring(numbered_config());
  ring.set_follow(true);
  ring.reset(0.5);
  Wire w;
  std::vector<Outs> blocks;
  for (int c = 1; c <= 12; c++) {
    if (c != 6) {
      for (Datagram& d : Numbered::packet(c)) w.push(d);
      drain(ring, w);
    }
    for (int b = 0; b < 2; b++) {
      blocks.emplace_back(Numbered::kCh, 64);
      const PlayResult r = ring.play(64, blocks.back().data());
      if (c > 7) {
        EXPECT_NE(r.kind, PlayResult::kUnderflow) << c;
      }
    }
  }
  // Start-up takes the first packet's two blocks; then packet c plays at blocks 2c-2, 2c-1.
  for (int c = 1; c <= 10; c++) {
    const float first = blocks[2 * c].buf[0][0];
    if (c == 6) {
      EXPECT_EQ(first, 0.0f) << "the gap";
      EXPECT_EQ(blocks[2 * c + 1].buf[1][63], 0.0f);
    } else {
      EXPECT_EQ(first, Numbered::value(c, 0, 0)) << c;
      EXPECT_EQ(blocks[2 * c + 1].buf[1][63], Numbered::value(c, 127, 1)) << c;
    }
  }
  EXPECT_EQ(ring.lost(), 1);
  EXPECT_EQ(ring.underflows(), 0);
}

// Duplicates and packets older than the one playing are dropped and counted; a counter far
// outside the ring (the sender reconnected and counts from 1 again) starts the stream over.
TEST(JitterRing, FollowDropsLatePacketsAndRestartsOnACounterJump) {
  JitterRing ring(numbered_config());
  ring.set_follow(true);
  ring.reset(0.25);
  Wire w;
  auto feed = [&](int c) {
    for (Datagram& d : Numbered::packet(c)) w.push(d);
    return drain(ring, w);
  };
  for (int c = 100; c <= 102; c++) feed(c);
  Outs o(Numbered::kCh, 64);
  for (int b = 0; b < 4; b++) ring.play(64, o.data());  // 100 and 101 played
  EXPECT_EQ(feed(100)[0].kind, IntakeResult::kLate);
  EXPECT_EQ(feed(102)[0].kind, IntakeResult::kLate) << "a duplicate of one waiting";
  EXPECT_EQ(ring.late(), 2);
  EXPECT_EQ(ring.queue_size(), 1);
  const auto rs = feed(1);  // far behind: a new stream
  EXPECT_TRUE(rs[0].restarted);
  EXPECT_EQ(ring.packet_count(), 1);
  EXPECT_EQ(ring.play(64, o.data()).kind, PlayResult::kPlayed);
  EXPECT_EQ(o.buf[0][0], Numbered::value(1, 0, 0));
}

// Random faults of every kind over a long stream, in both modes and several ring sizes.
TEST(JitterRing, NoFaultSequencePlaysAWrongBlock) {
  std::mt19937 rng(424242);
  const Fault faults[] = {Fault::kLoseHeader, Fault::kLosePayload, Fault::kDupHeader,
                          Fault::kDupPayload, Fault::kDupPacket,   Fault::kSwapWithNext,
                          Fault::kSplitPayload};
  for (int slots : {4, 16}) {
    for (bool follow : {false, true}) {
      for (Fault f : faults) {
        std::vector<int> faulty;
        for (int c = 1; c <= 400; c++)
          if (rng() % 10 == 0) faulty.push_back(c);
        JitterRing ring(numbered_config(slots));
        ring.set_follow(follow);
        ring.reset(0.5);
        const Numbered::Tally t = run(ring, 400, f, faulty);
        EXPECT_EQ(t.wrong, 0) << "slots " << slots << (follow ? " follow" : " queue") << " fault "
                              << static_cast<int>(f);
        EXPECT_GT(t.clean, 400) << static_cast<int>(f);
      }
    }
  }
}

// ---- room above the threshold ----

// Packets 1..count fed at once, nothing played in between.
void feed_numbered(JitterRing& ring, int first, int count) {
  Wire w;
  for (int c = first; c < first + count; c++)
    for (Datagram& d : Numbered::packet(c)) w.push(d);
  drain(ring, w);
}

// Plays until the ring underflows (bounded); the counter of every packet played whole, and
// the kinds of blocks that were not plays.
std::vector<int> play_out(JitterRing& ring, int* not_played) {
  Numbered::Tally t;
  *not_played = 0;
  for (int b = 0; b < 4 * ring.held_slots(); b++) {
    Outs o(Numbered::kCh, 64);
    const PlayResult r = ring.play(64, o.data());
    if (r.kind == PlayResult::kUnderflow) break;
    if (r.kind != PlayResult::kPlayed) ++*not_played;
    Numbered::classify(o, t);
  }
  std::vector<int> packets;
  for (size_t i = 0; i + 1 < t.played.size(); i += 2) {
    EXPECT_EQ(t.played[i], t.played[i + 1]) << "a packet played whole";
    packets.push_back(t.played[i]);
  }
  return packets;
}

std::vector<int> counters(int first, int last) {
  std::vector<int> v;
  for (int c = first; c <= last; c++) v.push_back(c);
  return v;
}

// The slots asked set the threshold and the reset fraction; the ring holds twice as many.
TEST(JitterRing, HoldsTwiceTheSlotsAskedWithTheThresholdsOfThoseAsked) {
  for (int slots : {2, 4, 16, JitterRing::kMaxSlots}) {
    RingConfig c = numbered_config(slots);
    c.default_threshold = slots - 1;
    JitterRing ring(c);
    EXPECT_EQ(ring.held_slots(), 2 * slots);
    EXPECT_EQ(ring.threshold(), slots - 1);
    EXPECT_EQ(ring.reset(5).packets, slots - 1) << slots;
    EXPECT_EQ(ring.reset(0.5).packets, slots / 2 > 1 ? slots / 2 : 1) << slots;
  }
}

// A widened ring (a resampling receiver's) takes a longer burst of early packets and plays
// it through in order, while its thresholds stay those of the slots asked; it never narrows.
TEST(JitterRing, AWidenedRingTakesALongerBurstWithTheSameThresholds) {
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "follow" : "queue");
    JitterRing ring(numbered_config());
    ring.set_follow(follow);
    ring.widen(ring.held_slots() + 8);
    ring.widen(4);
    ASSERT_EQ(ring.held_slots(), 16);
    EXPECT_EQ(ring.max_threshold(), 7);
    EXPECT_EQ(ring.reset(5).packets, 3);
    ring.set_threshold(20, false);
    EXPECT_EQ(ring.threshold(), 7);
    ring.reset(0);
    const int fits = follow ? 16 : 15;
    feed_numbered(ring, 1, fits);
    EXPECT_EQ(ring.overflows(), 0);
    EXPECT_EQ(ring.queue_size(), fits);
    feed_numbered(ring, fits + 1, 1);
    EXPECT_EQ(ring.overflows(), 1) << "full at last: the oldest goes";
    int not_played = 0;
    EXPECT_EQ(play_out(ring, &not_played), counters(2, fits + 1));
    EXPECT_EQ(not_played, 0);
  }
  RingConfig c = numbered_config();
  c.when_full = vash::WhenFull::kEmpty;
  JitterRing tester(c);
  tester.widen(16);
  EXPECT_EQ(tester.held_slots(), 4) << "a ring held as asked stays so";
}

// A burst of early packets on a playing ring at its threshold (the second packet of it
// overflowed a ring of four slots) waits above the threshold and plays through: every block
// a play, every packet in order, no start-up silence, no overflow.
TEST(JitterRing, ABurstAboveTheThresholdPlaysThrough) {
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "follow" : "queue");
    JitterRing ring(numbered_config());
    ring.set_follow(follow);
    feed_numbered(ring, 1, 3);  // the default threshold: play starts
    Outs o(Numbered::kCh, 64);
    for (int b = 0; b < 2; b++) EXPECT_EQ(ring.play(64, o.data()).kind, PlayResult::kPlayed);
    feed_numbered(ring, 4, 5);  // five at once: seven waiting
    EXPECT_EQ(ring.overflows(), 0);
    EXPECT_EQ(ring.queue_size(), 7);
    int not_played = 0;
    const std::vector<int> got = play_out(ring, &not_played);
    EXPECT_EQ(not_played, 0);
    EXPECT_EQ(got, counters(2, 8));
    EXPECT_EQ(ring.overflows(), 0);
    EXPECT_EQ(ring.underflows(), 1) << "only the block after the last";
  }
}

// When every slot held waits, the next packet drops exactly the oldest waiting one (one
// overflow each) and play goes on from the next, with no start-up silence. By counter the
// packet playing holds a slot too, so one more packet fits before the first drop.
TEST(JitterRing, AFullRingDropsExactlyTheOldest) {
  for (int slots : {4, 16}) {
    for (bool follow : {false, true}) {
      SCOPED_TRACE(std::to_string(slots) + (follow ? " follow" : " queue"));
      JitterRing ring(numbered_config(slots));
      ring.set_follow(follow);
      const int held = ring.held_slots();
      const int fits = follow ? held : held - 1;
      feed_numbered(ring, 1, fits);
      EXPECT_EQ(ring.overflows(), 0);
      EXPECT_EQ(ring.queue_size(), fits);
      feed_numbered(ring, fits + 1, 1);
      EXPECT_EQ(ring.overflows(), 1);
      EXPECT_EQ(ring.queue_size(), fits);
      feed_numbered(ring, fits + 2, 2);
      EXPECT_EQ(ring.overflows(), 3);
      int not_played = 0;
      EXPECT_EQ(play_out(ring, &not_played), counters(4, fits + 3));
      EXPECT_EQ(not_played, 0) << "no start-up silence, no gap";
      EXPECT_EQ(ring.lost(), 0);
    }
  }
}

// A packet dropped while it plays is cut off: the next block is the start of the next one.
TEST(JitterRing, AFullRingCutsOffThePacketPlaying) {
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "follow" : "queue");
    JitterRing ring(numbered_config());
    ring.set_follow(follow);
    const int fits = follow ? ring.held_slots() : ring.held_slots() - 1;
    feed_numbered(ring, 1, fits);
    Outs o(Numbered::kCh, 64);
    ASSERT_EQ(ring.play(64, o.data()).kind, PlayResult::kPlayed);
    EXPECT_EQ(o.buf[0][0], Numbered::value(1, 0, 0));
    // By counter the window moves only for a packet past it; by arrival, any packet fills it.
    feed_numbered(ring, fits + 1, 1);
    EXPECT_EQ(ring.overflows(), 1);
    ASSERT_EQ(ring.play(64, o.data()).kind, PlayResult::kPlayed);
    EXPECT_EQ(o.buf[0][0], Numbered::value(2, 0, 0));
  }
}

// By counter, a packet far enough ahead moves the window past packets that never came: they
// count as lost, the waiting packets it passes as overflows, and play goes on at the window.
TEST(JitterRing, FollowMovesTheWindowPastAGap) {
  JitterRing ring(numbered_config());
  ring.set_follow(true);
  const int held = ring.held_slots();
  feed_numbered(ring, 1, 2);             // 1 and 2 wait; 3.. never come
  feed_numbered(ring, held + 3, 1);      // needs the window to start at 4
  EXPECT_EQ(ring.overflows(), 2);        // 1 and 2
  EXPECT_EQ(ring.lost(), 1);             // 3
  EXPECT_EQ(ring.packet_count(), 3) << "no new start-up";
  Outs o(Numbered::kCh, 64);
  // 4 .. held + 2 are gaps (each a lost packet in its turn), then held + 3 plays.
  int gaps = 0;
  PlayResult r{PlayResult::kGap};
  for (int b = 0; b < 4 * held && r.kind == PlayResult::kGap; b++) {
    r = ring.play(64, o.data());
    gaps += r.kind == PlayResult::kGap;
  }
  EXPECT_EQ(r.kind, PlayResult::kPlayed);
  EXPECT_EQ(o.buf[0][0], Numbered::value(held + 3, 0, 0));
  EXPECT_EQ(gaps, 2 * (held - 1));
}

// The concealer's cases send a 440 Hz sine; packet c carries its frames from (c - 1) x 128 on.
float sent(long i) {
  constexpr double kPi = 3.14159265358979323846;
  return static_cast<float>(0.5 * std::sin(2 * kPi * 440.0 * i / 48000));
}

void send_sine_packet(JitterRing& ring, Wire& w, int c) {
  Datagram p = payload(vash::FORMAT_FLOAT, 1, 128,
                       [&](int f, int) { return float_bits(sent((c - 1) * 128L + f)); });
  w.push(header(vash::FORMAT_FLOAT, 1, static_cast<int>(p.size()), 1, c));
  w.push(p);
  drain(ring, w);
}

}  // namespace

// conceal 1 with follow 1 fills a lost packet from the audio before it instead of silence;
// conceal 0, and conceal without follow, play every frame as they did.
TEST(JitterRing, ConcealFillsAGapOnlyWithFollow) {
  constexpr int kLost = 30, kPackets = 40;
  // Packets 1..kPackets, kLost never sent, two 64-frame blocks played after each one.
  auto run = [&](bool follow, std::vector<int> conceal) {
    JitterRing ring(rx_config(1));
    ring.set_follow(follow);
    for (int c : conceal) ring.set_conceal(c != 0);
    Wire w;
    std::vector<float> out;
    Outs o(1, 64);
    for (int c = 1; c <= kPackets; c++) {
      if (c != kLost) send_sine_packet(ring, w, c);
      for (int b = 0; b < 2; b++) {
        ring.play(64, o.data());
        out.insert(out.end(), o.buf[0].begin(), o.buf[0].begin() + 64);
      }
    }
    return out;
  };
  const std::vector<float> silent = run(true, {});
  EXPECT_EQ(run(true, {1, 0}), silent) << "conceal 0 plays as before";
  EXPECT_EQ(run(false, {1}), run(false, {})) << "without follow nothing is filled";
  const std::vector<float> filled = run(true, {1});
  // Start-up takes two packets' time (the threshold's third packet plays at once): packet c
  // plays from frame (c + 1) x 128.
  const long gap = (kLost + 1) * 128L;
  double es = 0, ee = 0;
  for (long i = 0; i < 128; i++) {
    ASSERT_EQ(silent[gap + i], 0.0f);
    const double want = sent((kLost - 1) * 128L + i);
    es += want * want;
    ee += (want - filled[gap + i]) * (want - filled[gap + i]);
  }
  EXPECT_LT(10 * std::log10(ee / es), -20) << "the gap is filled close to what was lost";
  // Everything but the gap and the cross-fade after it plays as it came.
  for (size_t i = 0; i < filled.size(); i++)
    if (i < static_cast<size_t>(gap) || i >= static_cast<size_t>(gap + 128 + vash::Concealer::kCrossfade)) {
      ASSERT_EQ(filled[i], silent[i]) << i;
    }
}

// The intake reads a batch of datagrams at once, payloads straight into the slots the ring
// names (payload_places) and the rest into rooms, then hands them over in order. Whatever the
// datagrams are (packets whole or in pieces, lost headers and payloads, refused headers,
// junk, AAC), a ring fed that way plays exactly what a ring fed one copy at a time plays: no
// place it names is one that holds anything it keeps before its datagram is taken in.
TEST(JitterRing, PayloadsReadIntoTheirPlacesPlayAsCopiesDo) {
  constexpr int kOutlets = 2, kBatch = 32, kRoom = 16384;
  std::mt19937 rng(2026);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int slots : {2, 4, 16}) {
    RingConfig c = rx_config(kOutlets);
    c.slots = slots;
    c.default_threshold = 1;
    JitterRing copied(c), placed(c);
    int counter = 0, placed_reads = 0;
    std::vector<unsigned char> rooms(static_cast<size_t>(kBatch) * kRoom);
    for (int round = 0; round < 400; round++) {
      // A batch of what a socket may hold.
      std::vector<Datagram> batch;
      while (static_cast<int>(batch.size()) < pick(1, kBatch)) {
        const int p = counter++;
        Datagram body = payload(vash::FORMAT_FLOAT, kOutlets, 128, [&](int f, int ch) {
          return float_bits(p * 1000.0f + f + ch * 0.5f);
        });
        const int kind = pick(0, 19);
        if (kind == 0) {  // the header lost
          batch.push_back(body);
        } else if (kind == 1) {  // the payload lost
          batch.push_back(header(vash::FORMAT_FLOAT, kOutlets, static_cast<int>(body.size())));
        } else if (kind == 2) {  // the payload in three pieces
          batch.push_back(header(vash::FORMAT_FLOAT, kOutlets, static_cast<int>(body.size())));
          for (size_t at = 0; at < body.size(); at += 400)
            batch.emplace_back(body.begin() + at, body.begin() + std::min(body.size(), at + 400));
        } else if (kind == 3) {  // refused: too many channels, then its payload
          batch.push_back(header(vash::FORMAT_FLOAT, kOutlets + 1, 16));
          batch.push_back(Datagram(16, 0x11));
        } else if (kind == 4) {  // junk of any length, empty ones too
          batch.push_back(Datagram(static_cast<size_t>(pick(0, 3000)), static_cast<uint8_t>(pick(0, 255))));
        } else if (kind == 5) {  // an AAC packet, dropped whole
          batch.push_back(header(vash::FORMAT_AAC, kOutlets, 64));
          batch.push_back(Datagram(64, 0x22));
        } else {
          batch.push_back(header(vash::FORMAT_FLOAT, kOutlets, static_cast<int>(body.size())));
          batch.push_back(body);
        }
      }
      if (static_cast<int>(batch.size()) > kBatch) batch.resize(kBatch);
      // One read: the places first, then every datagram lands where it was placed.
      unsigned char* places[kBatch] = {nullptr};
      size_t sizes[kBatch] = {0};
      placed.payload_places(places, sizes, kBatch);
      for (int i = 0; i < kBatch; i++)
        if (!places[i]) {
          places[i] = rooms.data() + static_cast<size_t>(i) * kRoom;
          sizes[i] = kRoom;
        } else {
          placed_reads++;
        }
      for (size_t i = 0; i < batch.size(); i++)
        if (!batch[i].empty()) std::memcpy(places[i], batch[i].data(), std::min(sizes[i], batch[i].size()));
      for (size_t i = 0; i < batch.size(); i++) {
        const size_t whole = batch[i].size(), kept = std::min(whole, sizes[i]);
        const unsigned char* data = places[i];
        auto read = [&](void* buf, size_t len) -> ssize_t {
          if (buf != data) std::memmove(buf, data, std::min(kept, len));
          return static_cast<ssize_t>(whole);
        };
        Wire one;
        one.push(batch[i]);
        const IntakeResult a = copied.intake(one), b = placed.intake(read);
        ASSERT_EQ(a.kind, b.kind) << "slots " << slots << " round " << round << " datagram " << i;
      }
      // Some blocks played between reads, as Pd's ticks come between its poll passes.
      for (int k = pick(0, 6); k > 0; k--) {
        Outs oa(kOutlets, 64), ob(kOutlets, 64);
        const PlayResult ra = copied.play(64, oa.data()), rb = placed.play(64, ob.data());
        ASSERT_EQ(ra.kind, rb.kind) << "slots " << slots << " round " << round;
        for (int ch = 0; ch < kOutlets; ch++)
          for (int f = 0; f < 64; f++)
            ASSERT_EQ(oa.buf[ch][f], ob.buf[ch][f]) << "slots " << slots << " round " << round;
      }
    }
    EXPECT_EQ(copied.overflows(), placed.overflows());
    EXPECT_GT(copied.overflows(), 0) << "the rings ran full too";
    EXPECT_GT(placed_reads, 300) << "payloads were read into their places";
  }
  // Following the counters (and the tester's ring, which empties when full) places nothing.
  RingConfig c = rx_config(kOutlets);
  JitterRing follow(c);
  follow.set_follow(true);
  c.when_full = vash::WhenFull::kEmpty;
  JitterRing tester(c);
  for (JitterRing* r : {&follow, &tester}) {
    unsigned char* places[kBatch] = {nullptr};
    size_t sizes[kBatch] = {0};
    r->payload_places(places, sizes, kBatch);
    EXPECT_TRUE(std::all_of(std::begin(places), std::end(places), [](unsigned char* p) { return !p; }));
  }
}

// A run of lost packets that outlasts the packets waiting leaves the ring empty for a while
// (an underflow): the stream only waits, and a packet lost soon after is still filled from the
// audio before it, as are the last two of the run, filled at once up to the packet after them.
TEST(JitterRing, ConcealGoesOnAfterAShortUnderflow) {
  constexpr int kPackets = 40, kLate = 30;
  auto lost = [](int c) { return (c >= 20 && c <= 22) || c == kLate; };
  JitterRing ring(rx_config(1));
  ring.set_follow(true);
  ring.set_conceal(true);
  Wire w;
  Outs o(1, 64);
  // What filled each gap, under the counter of the packet played before it.
  std::map<int32_t, std::vector<float>> gaps;
  int32_t last = 0;
  for (int c = 1; c <= kPackets; c++) {
    if (!lost(c)) send_sine_packet(ring, w, c);
    for (int b = 0; b < 2; b++) {
      const PlayResult r = ring.play(64, o.data());
      if (r.kind == PlayResult::kPlayed) last = r.counter;
      if (r.kind == PlayResult::kGap) gaps[last].insert(gaps[last].end(), o.buf[0].begin(), o.buf[0].begin() + 64);
    }
  }
  EXPECT_GT(ring.underflows(), 0) << "the run outlasted the packets waiting";
  ASSERT_EQ(gaps[19].size(), 3 * 128u);
  ASSERT_EQ(gaps[kLate - 1].size(), 128u);
  auto error_db = [&](const std::vector<float>& fill, int from, int c) {
    double es = 0, ee = 0;
    for (int i = 0; i < 128; i++) {
      const double want = sent((c - 1) * 128L + i);
      es += want * want;
      ee += (want - fill[from + i]) * (want - fill[from + i]);
    }
    return 10 * std::log10(ee / es);
  };
  EXPECT_LT(error_db(gaps[19], 128, 21), -20) << "the run's last two, filled at once";
  EXPECT_LT(error_db(gaps[19], 256, 22), -20);
  EXPECT_LT(error_db(gaps[kLate - 1], 0, kLate), -20) << "a packet lost after the underflow";
}
