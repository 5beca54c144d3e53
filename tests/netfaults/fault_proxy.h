// A lossy, jittery network path between two processes on one machine, as a UDP forwarding
// proxy: it listens on a port of 127.0.0.1 and forwards each datagram to a target port,
// dropping, duplicating, holding back or delaying single datagrams as its Faults say.
//
// Every decision comes from a seeded generator, one draw sequence per datagram in arrival
// order, so two runs with the same seed apply the same faults to the same datagrams (only
// the timing of a delayed datagram depends on the machine). No root is needed.
//
//   FaultProxy proxy({.loss = 0.01, .seed = 7}, receiver_port);
//   ... sender connects to proxy.port() ...
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nf {

using Datagram = std::vector<uint8_t>;

struct Faults {
  double loss = 0;       // probability that a datagram is dropped
  double duplicate = 0;  // probability that a datagram is sent twice, the copy right after it
  double reorder = 0;    // probability that a datagram is held back ...
  int reorder_gap = 1;   // ... and sent after the next reorder_gap datagrams
  double delay_ms = 0;   // every datagram leaves delay_ms ± jitter_ms (uniform) after it came;
  double jitter_ms = 0;  // with a jitter wider than the datagram spacing this reorders too
  // What a fault hits: single datagrams, or whole packets (a 24-byte header datagram and the
  // payload datagram after it), which are dropped, duplicated, held back and delayed as one.
  // A packet's copy leaves right after it, a held packet right after the next reorder_gap.
  bool per_packet = false;
  uint64_t seed = 1;

  // "none", "loss 1 %", "delay 20 ± 5 ms", ... for tables.
  std::string describe() const;
};

// A small generator with a fixed algorithm (splitmix64), so a seed means the same draws on
// every standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next();
  double uniform();  // [0, 1)
  bool chance(double p) { return uniform() < p; }  // always one draw

 private:
  uint64_t s_;
};

// The decisions alone, free of sockets and clocks: each datagram that comes in gives the
// datagrams that go out, in order, each with the delay after which it leaves.
class FaultPlan {
 public:
  struct Out {
    Datagram data;
    double delay_ms;
    // Whole packets: the datagram leaves together with the one before it (at its time, and
    // right after it), so no other packet's datagram comes between them.
    bool joins_previous = false;
  };
  struct Counts {
    uint64_t in = 0, dropped = 0, duplicated = 0, held = 0, out = 0;
    // Packets of the stream (a 24-byte header and the datagrams after it) seen, and those
    // that lost at least one of their datagrams.
    uint64_t packets = 0, packets_hit = 0;
  };

  explicit FaultPlan(const Faults& f) : f_(f), rng_(f.seed) {}
  std::vector<Out> on_datagram(Datagram d);
  // What is still held back when the stream ends (sent last, in order).
  std::vector<Out> flush();
  const Counts& counts() const { return counts_; }

 private:
  struct Fate {
    bool lose, dup, hold;
    double delay_ms;
  };
  Fate draw();
  void emit(std::vector<Out>& out, Datagram d, double delay_ms, bool joins_previous = false);
  void emit_packet(std::vector<Out>& out, std::vector<Datagram>& packet, double delay_ms);
  void on_single(std::vector<Out>& out, Datagram d, const Fate& fate);
  void on_header(std::vector<Out>& out);
  void finish_packet(std::vector<Out>& out);
  void on_in_packet(std::vector<Out>& out, Datagram d);
  void count_loss();

  Faults f_;
  Rng rng_;
  Counts counts_;
  bool packet_hit_ = false;
  // Single datagrams: the one held back, how many datagrams are still to pass it.
  bool holding_ = false;
  Datagram held_;
  double held_delay_ = 0;
  int held_left_ = 0;
  // Whole packets: the current packet's fate, the copy of it still to send, the packet held
  // back (filling while it is the current one) and how many packets are still to pass it.
  bool in_packet_ = false;
  bool is_first_ = false;  // the next datagram of the current packet is its first
  bool done_ = false;      // the current packet has had its payload
  Fate fate_{};
  std::vector<Datagram> copy_;
  double copy_delay_ = 0;
  bool holding_packet_ = false;
  bool filling_held_ = false;
  std::vector<Datagram> held_packet_;
  double held_packet_delay_ = 0;
  int held_packets_left_ = 0;
};

class FaultProxy {
 public:
  // Listens on 127.0.0.1:listen_port (0 picks one) and forwards to to_addr:to_port.
  FaultProxy(const Faults& f, int to_port, int listen_port = 0, const char* to_addr = "127.0.0.1");
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  FaultPlan::Counts counts() const;

 private:
  struct Timed {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;  // keeps datagrams with the same due time in their order
    Datagram data;
  };
  static bool later(const Timed& a, const Timed& b);
  void run();
  void send_due(std::chrono::steady_clock::time_point now);

  FaultPlan plan_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<Timed> queue_;  // a heap on (due, seq)
  uint64_t seq_ = 0;
  std::chrono::steady_clock::time_point last_due_{};
  mutable std::mutex mu_;  // guards plan_'s counts for counts()
  std::thread thread_;
};

}  // namespace nf
