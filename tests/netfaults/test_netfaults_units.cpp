// The fault bed's own pieces, without Pd: the proxy's decisions (seeded, per datagram or per
// packet), the proxy on real sockets, and the classing of played blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "fault_proxy.h"
#include "numbered.h"
#include "pd_harness.h"

using namespace nf;
using namespace std::chrono_literals;

namespace {

// A stream as a sender makes it: packet k is a 24-byte header carrying k at byte 4, then a
// 64-byte payload whose first 4 bytes carry k too (so a test can tell which packet a payload
// belongs to) and whose byte 8 is 0xEE (a payload, never a header).
Datagram header(int32_t k) {
  Datagram d(24, 0);
  d[0] = 1;
  std::memcpy(&d[4], &k, 4);
  return d;
}
Datagram payload(int32_t k) {
  Datagram d(64, 0xEE);
  std::memcpy(&d[0], &k, 4);
  return d;
}
int32_t number(const Datagram& d) {
  int32_t k;
  std::memcpy(&k, d.size() == 24 ? &d[4] : &d[0], 4);
  return k;
}
bool is_header(const Datagram& d) { return d.size() == 24; }

std::vector<Datagram> stream(int packets) {
  std::vector<Datagram> s;
  for (int k = 0; k < packets; k++) {
    s.push_back(header(k));
    s.push_back(payload(k));
  }
  return s;
}

std::vector<FaultPlan::Out> through(FaultPlan& plan, const std::vector<Datagram>& in) {
  std::vector<FaultPlan::Out> out;
  for (auto& d : in)
    for (auto& o : plan.on_datagram(d)) out.push_back(std::move(o));
  for (auto& o : plan.flush()) out.push_back(std::move(o));
  return out;
}

std::vector<Datagram> data_of(const std::vector<FaultPlan::Out>& outs) {
  std::vector<Datagram> v;
  for (auto& o : outs) v.push_back(o.data);
  return v;
}

// (header?, packet number) of each datagram, for comparing streams.
using Label = std::pair<bool, int32_t>;
std::vector<Label> labels(const std::vector<Datagram>& ds) {
  std::vector<Label> v;
  for (auto& d : ds) v.push_back({is_header(d), number(d)});
  return v;
}

Faults with(double Faults::*field, double value, bool per_packet = false, uint64_t seed = 7) {
  Faults f;
  f.*field = value;
  f.per_packet = per_packet;
  f.seed = seed;
  return f;
}

// ---- the decisions ----

struct RateCase {
  const char* name;
  double Faults::*field;
  bool per_packet;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class FaultRate : public ::testing::TestWithParam<RateCase> {};

// Each fault hits about its share of the units it acts on, the same ones for the same seed
// and others for another seed.
TEST_P(FaultRate, HitsItsShareTheSameWayForOneSeed) {
  const RateCase& c = GetParam();
  const auto in = stream(10000);
  FaultPlan a(with(c.field, 0.05, c.per_packet)), b(with(c.field, 0.05, c.per_packet));
  FaultPlan other(with(c.field, 0.05, c.per_packet, 8));
  const auto out_a = labels(data_of(through(a, in)));
  EXPECT_EQ(out_a, labels(data_of(through(b, in))));
  EXPECT_NE(out_a, labels(data_of(through(other, in))));
  const auto& n = a.counts();
  const uint64_t hit = n.dropped + n.duplicated + n.held;
  const double units = c.per_packet ? 10000 : 20000;
  const double per_unit = c.per_packet ? 2 : 1;  // a packet fault hits both its datagrams
  EXPECT_NEAR(hit / per_unit / units, 0.05, 0.01) << n.dropped << " " << n.duplicated << " " << n.held;
  EXPECT_EQ(n.in, 20000u);
  EXPECT_EQ(n.out, out_a.size());
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultRate,
                         ::testing::Values(RateCase{"loss", &Faults::loss, false},
                                           RateCase{"duplicate", &Faults::duplicate, false},
                                           RateCase{"reorder", &Faults::reorder, false},
                                           RateCase{"loss_packets", &Faults::loss, true},
                                           RateCase{"duplicate_packets", &Faults::duplicate, true},
                                           RateCase{"reorder_packets", &Faults::reorder, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FaultPlan, SwitchingOnAnotherFaultLeavesTheLossesWhereTheyWere) {
  const auto in = stream(5000);
  Faults lossy = with(&Faults::loss, 0.03);
  Faults both = lossy;
  both.duplicate = 0.2;
  auto survivors = [&](const Faults& f) {
    FaultPlan p(f);
    std::set<Label> s;
    for (auto& l : labels(data_of(through(p, in)))) s.insert(l);
    return s;
  };
  EXPECT_EQ(survivors(lossy), survivors(both));
}

TEST(FaultPlan, LossCountsThePacketsThatLostADatagram) {
  const auto in = stream(5000);
  FaultPlan p(with(&Faults::loss, 0.05));
  const auto out = labels(data_of(through(p, in)));
  std::map<int32_t, int> parts;
  for (auto& l : out) parts[l.second]++;
  uint64_t hit = 0;
  for (int k = 0; k < 5000; k++) hit += parts[k] != 2;
  EXPECT_EQ(p.counts().packets, 5000u);
  EXPECT_EQ(p.counts().packets_hit, hit);
}

// A held datagram comes out after exactly reorder_gap others; nothing is lost or added.
TEST(FaultPlan, AHeldDatagramComesAfterTheNextK) {
  for (int gap : {1, 3}) {
    Faults f = with(&Faults::reorder, 0.05);
    f.reorder_gap = gap;
    FaultPlan p(f);
    const auto in = stream(2000);
    const auto out = data_of(through(p, in));
    ASSERT_EQ(out.size(), in.size());
    auto sorted_in = labels(in), sorted_out = labels(out);
    std::sort(sorted_in.begin(), sorted_in.end());
    std::sort(sorted_out.begin(), sorted_out.end());
    EXPECT_EQ(sorted_in, sorted_out);
    // Position in the input of each output datagram.
    std::map<Label, size_t> at;
    for (size_t i = 0; i < in.size(); i++) at[labels({in[i]})[0]] = i;
    int moved = 0;
    for (size_t j = 0; j < out.size(); j++) {
      const size_t i = at[labels({out[j]})[0]];
      if (i == j) continue;
      if (i + gap == j) moved++;  // the held one, gap places later
      else EXPECT_EQ(i, j + 1) << "datagram " << i << " at " << j << " (gap " << gap << ")";
    }
    EXPECT_EQ(moved, static_cast<int>(p.counts().held)) << "gap " << gap;
    EXPECT_GT(moved, 0);
  }
}

TEST(FaultPlan, ADuplicateFollowsItsOriginal) {
  FaultPlan p(with(&Faults::duplicate, 0.1));
  const auto out = labels(data_of(through(p, stream(2000))));
  EXPECT_EQ(out.size(), 4000 + p.counts().duplicated);
  size_t pos = 0;
  for (int k = 0; k < 2000; k++)
    for (bool h : {true, false}) {
      ASSERT_LT(pos, out.size());
      EXPECT_EQ(out[pos], Label(h, k));
      pos++;
      if (pos < out.size() && out[pos] == Label(h, k)) pos++;  // its copy
    }
  EXPECT_EQ(pos, out.size());
}

// Faults on whole packets never part a header from its payload: what comes out is whole
// packets, each header followed by its own payload.
TEST(FaultPlan, PacketFaultsKeepPacketsWhole) {
  Faults f;
  f.per_packet = true;
  f.loss = 0.05;
  f.duplicate = 0.05;
  f.reorder = 0.05;
  f.delay_ms = 20;
  f.jitter_ms = 5;
  FaultPlan p(f);
  const auto outs = through(p, stream(5000));
  ASSERT_EQ(outs.size() % 2, 0u);
  bool reordered = false, repeated = false;
  int32_t last = -1;
  for (size_t i = 0; i + 1 < outs.size(); i += 2) {
    ASSERT_TRUE(is_header(outs[i].data)) << i;
    ASSERT_FALSE(is_header(outs[i + 1].data)) << i;
    const int32_t k = number(outs[i].data);
    EXPECT_EQ(number(outs[i + 1].data), k);
    EXPECT_EQ(outs[i].delay_ms, outs[i + 1].delay_ms) << "a packet's datagrams share one delay";
    reordered |= k < last;
    repeated |= k == last;
    last = std::max(last, k);
  }
  EXPECT_TRUE(reordered);
  EXPECT_TRUE(repeated);
}

// A held packet leaves right after the next reorder_gap packets (not a packet later), so a
// receiver with two packets in reserve can still place it.
TEST(FaultPlan, AHeldPacketComesRightAfterTheNextK) {
  for (int gap : {1, 2}) {
    Faults f = with(&Faults::reorder, 0.05, true);
    f.reorder_gap = gap;
    FaultPlan p(f);
    std::vector<int32_t> order;
    int moved = 0;
    for (int k = 0; k < 3000; k++)
      for (auto& d : {header(k), payload(k)})
        for (auto& o : p.on_datagram(d))
          if (is_header(o.data)) order.push_back(number(o.data));
    for (size_t j = 0; j < order.size(); j++) {
      if (order[j] == static_cast<int32_t>(j)) continue;
      if (j >= static_cast<size_t>(gap) && order[j] + gap == static_cast<int32_t>(j)) moved++;
      else EXPECT_EQ(order[j], static_cast<int32_t>(j) + 1) << "at " << j << " (gap " << gap << ")";
    }
    EXPECT_EQ(moved * 2, static_cast<int>(p.counts().held)) << "gap " << gap;
    EXPECT_GT(moved, 0);
  }
}

TEST(FaultPlan, DelaysStayWithinTheJitter) {
  for (bool per_packet : {false, true}) {
    Faults f;
    f.delay_ms = 20;
    f.jitter_ms = 5;
    f.per_packet = per_packet;
    FaultPlan p(f);
    double lo = 1e9, hi = -1e9;
    for (auto& o : through(p, stream(3000))) {
      lo = std::min(lo, o.delay_ms);
      hi = std::max(hi, o.delay_ms);
    }
    EXPECT_GE(lo, 15.0);
    EXPECT_LT(lo, 15.5);
    EXPECT_LE(hi, 25.0);
    EXPECT_GT(hi, 24.5);
  }
}

// ---- the proxy on sockets ----

std::vector<Datagram> receive_all(vt::UdpPeer& sink, size_t want) {
  std::vector<Datagram> got;
  while (got.size() < want) {
    auto d = sink.recv(2000ms);
    if (!d) break;
    got.push_back(*d);
  }
  return got;
}

TEST(FaultProxy, WithoutFaultsForwardsEveryDatagramInOrder) {
  vt::UdpPeer sink, source;
  FaultProxy proxy({}, sink.port());
  const auto in = stream(300);
  for (auto& d : in) source.send_to(proxy.port(), d.data(), d.size());
  EXPECT_EQ(receive_all(sink, in.size()), in);
  EXPECT_EQ(proxy.counts().out, in.size());
}

// Delayed datagrams all arrive, and a packet's two datagrams stay together when the delay is
// drawn per packet, however much the packets overtake one another.
TEST(FaultProxy, DelayedPacketsArriveWhole) {
  vt::UdpPeer sink, source;
  Faults f;
  f.delay_ms = 10;
  f.jitter_ms = 5;
  f.per_packet = true;
  FaultProxy proxy(f, sink.port());
  const auto in = stream(200);
  for (size_t i = 0; i < in.size(); i += 2) {
    source.send_to(proxy.port(), in[i].data(), in[i].size());
    source.send_to(proxy.port(), in[i + 1].data(), in[i + 1].size());
    std::this_thread::sleep_for(1ms);
  }
  const auto got = receive_all(sink, in.size());
  ASSERT_EQ(got.size(), in.size());
  bool overtaken = false;
  for (size_t i = 0; i + 1 < got.size(); i += 2) {
    ASSERT_TRUE(is_header(got[i])) << i;
    EXPECT_EQ(got[i + 1], payload(number(got[i]))) << i;
    overtaken |= i > 0 && number(got[i]) < number(got[i - 2]);
  }
  EXPECT_TRUE(overtaken) << "a 10 ms jitter over 1 ms spacing reorders packets";
}

// ---- classing ----

// A capture of `blocks.size()` 64-frame blocks on `channels` channels: block entry b >= 0 is
// the sender's block b, -1 is silence.
std::vector<std::vector<float>> capture_of(const std::vector<long>& blocks, int channels = 8) {
  std::vector<std::vector<float>> cap(channels);
  for (long b : blocks)
    for (int c = 0; c < channels; c++)
      for (long i = 0; i < kBlock; i++) cap[c].push_back(b < 0 ? 0.0f : numbered(c, b * kBlock + i));
  return cap;
}

TEST(Classify, SentBlocksAreCleanZerosAreSilent) {
  const Tally t = classify(capture_of({5, 6, -1, -1, 9, 10, 11}));
  EXPECT_EQ(t.clean, 5);
  EXPECT_EQ(t.silent, 2);
  EXPECT_EQ(t.wrong, 0);
  EXPECT_EQ(t.out_of_order, 0) << "a gap is not disorder";
}

TEST(Classify, ThroughTheWrapOfTheNumbering) {
  const long last = kBlockNumbers - 1;
  const Tally t = classify(capture_of({last - 1, last, 0, 1}));
  EXPECT_EQ(t.clean, 4);
  EXPECT_EQ(t.out_of_order, 0);
}

TEST(Classify, RepeatedAndOlderBlocksAreCleanButOutOfOrder) {
  const Tally t = classify(capture_of({10, 11, 11, 12, 8, 13}));
  EXPECT_EQ(t.clean, 6);
  EXPECT_EQ(t.out_of_order, 2);
}

struct Damage {
  const char* name;
  void (*apply)(std::vector<std::vector<float>>& cap);  // on block 1 of three
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class ClassifyWrong : public ::testing::TestWithParam<Damage> {};

TEST_P(ClassifyWrong, AnyDamagedBlockIsWrong) {
  auto cap = capture_of({20, 21, 22});
  GetParam().apply(cap);
  const Tally t = classify(cap);
  EXPECT_EQ(t.clean, 2);
  EXPECT_EQ(t.wrong, 1);
  ASSERT_EQ(t.wrong_examples.size(), 1u);
  EXPECT_NE(t.wrong_examples[0].find("played block 1"), std::string::npos) << t.wrong_examples[0];
}

// The ways a mispaired packet plays: a header's 24 bytes ahead of a payload (every sample six
// places on, so channels shift), two channels swapped, a block made of two packets, a header's
// bytes as samples, one channel silent.
INSTANTIATE_TEST_SUITE_P(
    Damages, ClassifyWrong,
    ::testing::Values(
        Damage{"shifted_by_a_header",
               [](std::vector<std::vector<float>>& cap) {
                 const size_t ch = cap.size();
                 std::vector<float> inter;
                 for (size_t i = 0; i < kBlock; i++)
                   for (size_t c = 0; c < ch; c++) inter.push_back(cap[c][kBlock + i]);
                 std::rotate(inter.rbegin(), inter.rbegin() + 6, inter.rend());
                 for (size_t i = 0; i < kBlock; i++)
                   for (size_t c = 0; c < ch; c++) cap[c][kBlock + i] = inter[i * ch + c];
               }},
        Damage{"channels_swapped",
               [](std::vector<std::vector<float>>& cap) {
                 for (size_t i = kBlock; i < 2 * kBlock; i++) std::swap(cap[2][i], cap[3][i]);
               }},
        Damage{"two_blocks_mixed",
               [](std::vector<std::vector<float>>& cap) {
                 for (size_t c = 0; c < cap.size(); c++)
                   for (long i = 32; i < kBlock; i++) cap[c][kBlock + i] = numbered(static_cast<int>(c), 40 * kBlock + i);
               }},
        Damage{"foreign_bytes",
               [](std::vector<std::vector<float>>& cap) {
                 const uint32_t bits = 0x00000101;  // a header's first word as a sample
                 std::memcpy(&cap[0][kBlock], &bits, 4);
               }},
        Damage{"one_channel_silent",
               [](std::vector<std::vector<float>>& cap) {
                 for (size_t i = kBlock; i < 2 * kBlock; i++) cap[5][i] = 0;
               }},
        Damage{"one_sample_off",
               [](std::vector<std::vector<float>>& cap) { cap[7][kBlock + 63] += 1; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
