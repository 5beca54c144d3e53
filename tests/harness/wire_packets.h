// Packets of the audio stream as a test receives them from a real Pd: a header datagram and
// the payload datagram that follows it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pd_harness.h"
#include "stream_format.h"

namespace vt {

struct Packet {
  vash::stream_tag tag;
  std::vector<uint8_t> payload;
};

// Up to `count` header + payload pairs within `timeout`; a datagram out of shape fails the
// test and ends the reading.
inline std::vector<Packet> receive_packets(UdpPeer& peer, size_t count, Ms timeout = 5000ms) {
  std::vector<Packet> out;
  auto end = Clock::now() + timeout;
  while (out.size() < count && Clock::now() < end) {
    auto h = peer.recv(200ms);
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

// Sample (frame, ch) of a packet, decoded by the packet's own format.
inline float sample(const Packet& p, int frame, int ch) {
  size_t i = static_cast<size_t>(frame) * p.tag.channels + ch;
  switch (p.tag.format) {
    case vash::FORMAT_FLOAT: {
      float v;
      std::memcpy(&v, &p.payload[i * 4], 4);
      return v;
    }
    case vash::FORMAT_16BIT: {
      int16_t v;
      std::memcpy(&v, &p.payload[i * 2], 2);
      return vash::decode_16bit(v);
    }
    default:
      return vash::decode_8bit(p.payload[i]);
  }
}

// The console of a sender (`cls`, its state outlet printed as "<state>: ") from `mark` on,
// after a connect to a port where nothing listens: the connection and its 1, then the
// refused send and its 0, and nothing else of it.
inline ::testing::AssertionResult refused_link(PdProcess& pd, size_t mark, int port,
                                               const std::string& cls = "vashtx~",
                                               const std::string& state = "state") {
  std::vector<std::string> got = pd.lines_matching("^(" + state + ": |" + cls + ": )", mark);
  const std::vector<std::string> want = {
      cls + ": connected host 127.0.0.1 on port " + std::to_string(port), state + ": 1",
      cls + ": send tag: Connection refused (111)", state + ": 0"};
  if (got.size() == want.size() && got[2] == cls + ": send data: Connection refused (111)")
    got[2] = want[2];  // the refusal may reach either send of a packet
  if (got == want) return ::testing::AssertionSuccess();
  std::string lines;
  for (const std::string& l : got) lines += "\n  " + l;
  return ::testing::AssertionFailure() << "lines:" << lines;
}

}  // namespace vt
