/*
 * Receives UDP datagrams on one socket and sends them on from another, damaging the stream on the
 * way by a repeatable random plan. FaultPlan makes the decisions: on_datagram() turns one incoming
 * datagram into zero or more outgoing ones, each with a delay. FaultProxy::run(), on its own
 * thread, receives, asks the plan, and keeps the results in a heap ordered by due time until
 * send_due() sends them. The plan changes under the mutex, since counts() reads its counters from
 * another thread; the heap is used by the proxy's thread alone.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace nf {

static std::string pct(double p) {
  char b[32];
  std::snprintf(b, sizeof b, "%g %%", p * 100);
  return b;
}

std::string Faults::describe() const {
  std::string s;
  auto add = [&](const std::string& part) { s += (s.empty() ? "" : ", ") + part; };
  if (loss > 0) add("loss " + pct(loss));
  if (duplicate > 0) add("duplicate " + pct(duplicate));
  if (reorder > 0)
    add("reorder " + pct(reorder) + (reorder_gap != 1 ? " by " + std::to_string(reorder_gap) : ""));
  if (delay_ms > 0 || jitter_ms > 0) {
    char b[64];
    std::snprintf(b, sizeof b, "delay %g \u00b1 %g ms", delay_ms, jitter_ms);
    add(b);
  }
  return s.empty() ? "none" : s;
}

uint64_t Rng::next() {
  uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The top 53 bits fill a double's precision exactly, so the largest result is 1 - 2^-53: chance(1)
// holds for every draw and chance(0) for none.
double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

// ---- FaultPlan ----

FaultPlan::Fate FaultPlan::draw() {
  // The same draws whatever the settings, so with one seed datagram (or packet) k meets the
  // same fate in every run and a fault's pattern does not move when another is switched on.
  Fate f;
  f.lose = rng_.chance(f_.loss);
  f.dup = rng_.chance(f_.duplicate);
  // The draw stands left of && so that a gap of 0 cannot skip it and shift the later draws. A gap
  // of 0 must not hold anything, as the countdown tests for 0 after decrementing and would never
  // release it.
  f.hold = rng_.chance(f_.reorder) && f_.reorder_gap > 0;
  // 20 ± 5 ms spreads the delay over 15 to 25 ms; where the jitter exceeds the delay, negative
  // results become 0.
  f.delay_ms = std::max(0.0, f_.delay_ms + (2 * rng_.uniform() - 1) * f_.jitter_ms);
  return f;
}

void FaultPlan::emit(std::vector<Out>& out, Datagram d, double delay_ms, bool joins_previous) {
  counts_.out++;
  out.push_back({std::move(d), delay_ms, joins_previous});
}

void FaultPlan::emit_packet(std::vector<Out>& out, std::vector<Datagram>& packet, double delay_ms) {
  for (size_t i = 0; i < packet.size(); i++) emit(out, std::move(packet[i]), delay_ms, i > 0);
  packet.clear();
}

void FaultPlan::count_loss() {
  counts_.dropped++;
  // A packet that loses both its datagrams adds 2 to dropped but 1 to packets_hit. Losses before
  // the first header belong to no packet.
  if (counts_.packets > 0 && !packet_hit_) {
    counts_.packets_hit++;
    packet_hit_ = true;
  }
}

std::vector<FaultPlan::Out> FaultPlan::on_datagram(Datagram d) {
  std::vector<Out> out;
  counts_.in++;
  const bool header = d.size() == 24;
  if (header) {
    counts_.packets++;
    packet_hit_ = false;
  }
  // In packet mode, datagrams that come before the first header are still treated singly, each
  // with its own draw.
  if (!f_.per_packet || (!header && !in_packet_)) {
    on_single(out, std::move(d), draw());
  } else {
    if (header) on_header(out);
    on_in_packet(out, std::move(d));
  }
  return out;
}

void FaultPlan::on_single(std::vector<Out>& out, Datagram d, const Fate& fate) {
  if (fate.lose) {
    count_loss();
    return;
  }
  // Only one datagram is held at a time; another one chosen meanwhile passes as usual. With a gap
  // of 2, A held and then B and C leave as B, C, A.
  if (fate.hold && !holding_) {
    counts_.held++;
    holding_ = true;
    held_ = std::move(d);
    held_delay_ = fate.delay_ms;
    held_left_ = f_.reorder_gap;
    return;
  }
  if (fate.dup) {
    counts_.duplicated++;
    emit(out, d, fate.delay_ms);
  }
  emit(out, std::move(d), fate.delay_ms);
  // A dropped datagram has returned above, so only those sent on count towards the gap, and a
  // duplicated one counts once. The held one's delay starts at this release, not at its own
  // arrival.
  if (holding_ && --held_left_ == 0) {
    holding_ = false;
    emit(out, std::move(held_), held_delay_);
  }
}

// A packet is its header and the datagram after it (the payload, which a sender sends in one
// datagram). Its end lets its copy go, and the held packet once enough packets have passed.
void FaultPlan::finish_packet(std::vector<Out>& out) {
  done_ = true;
  emit_packet(out, copy_, copy_delay_);
  // The packet being held ends here too, but must not count as one of those that pass it.
  if (filling_held_) {
    filling_held_ = false;
  } else if (holding_packet_ && --held_packets_left_ == 0) {
    holding_packet_ = false;
    emit_packet(out, held_packet_, held_packet_delay_);
  }
}

void FaultPlan::on_header(std::vector<Out>& out) {
  if (in_packet_ && !done_) finish_packet(out);  // a packet without its payload
  in_packet_ = true;
  done_ = false;
  is_first_ = true;
  fate_ = draw();
  // A lost packet is not held, as nothing would be left to store.
  if (fate_.hold && !fate_.lose && !holding_packet_) {
    holding_packet_ = filling_held_ = true;
    held_packets_left_ = f_.reorder_gap;
    held_packet_delay_ = fate_.delay_ms;
  }
}

void FaultPlan::on_in_packet(std::vector<Out>& out, Datagram d) {
  const bool first = is_first_;
  is_first_ = false;
  if (fate_.lose) {
    count_loss();
  } else if (filling_held_) {
    counts_.held++;
    held_packet_.push_back(std::move(d));
  } else {
    if (fate_.dup) {
      counts_.duplicated++;
      copy_.push_back(d);
      copy_delay_ = fate_.delay_ms;
    }
    emit(out, std::move(d), fate_.delay_ms, !first);
  }
  // The second datagram ends the packet, so its copy, and a held packet whose count has run out,
  // follow it in the same call.
  if (!first && !done_) finish_packet(out);
}

std::vector<FaultPlan::Out> FaultPlan::flush() {
  std::vector<Out> out;
  emit_packet(out, copy_, copy_delay_);
  emit_packet(out, held_packet_, held_packet_delay_);
  holding_packet_ = filling_held_ = false;
  if (holding_) {
    holding_ = false;
    emit(out, std::move(held_), held_delay_);
  }
  return out;
}

// ---- FaultProxy ----

static sockaddr_in loopback(const char* addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr, &a.sin_addr) != 1) throw std::runtime_error("FaultProxy: bad address");
  return a;
}

FaultProxy::FaultProxy(const Faults& f, int to_port, int listen_port, const char* to_addr)
    : plan_(f) {
  in_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  out_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (in_fd_ < 0 || out_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("FaultProxy: socket failed");
  int big = 4 << 20;
  setsockopt(in_fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(out_fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a = loopback("127.0.0.1", listen_port);
  if (bind(in_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("FaultProxy: bind failed");
  socklen_t len = sizeof a;
  // With listen_port 0 the system picks the port, so the bound address is read back.
  getsockname(in_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  sockaddr_in to = loopback(to_addr, to_port);
  if (connect(out_fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    throw std::runtime_error("FaultProxy: connect failed");
  // Started last, when the sockets, the port and the plan are ready for run().
  thread_ = std::thread([this] { run(); });
}

FaultProxy::~FaultProxy() {
  stop_ = true;
  uint64_t one = 1;
  // The eventfd ends a ppoll that would otherwise sleep until its timeout. The join must come
  // before the closes, as the thread uses all three descriptors.
  if (write(wake_fd_, &one, sizeof one) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  close(in_fd_);
  close(out_fd_);
  close(wake_fd_);
}

FaultPlan::Counts FaultProxy::counts() const {
  std::lock_guard<std::mutex> g(mu_);
  return plan_.counts();
}

// The heap's order: the datagram due first (and, at one due time, the first queued) on top.
bool FaultProxy::later(const Timed& a, const Timed& b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

void FaultProxy::send_due(std::chrono::steady_clock::time_point now) {
  auto cmp = [](const Timed& a, const Timed& b) { return later(a, b); };
  while (!queue_.empty() && queue_.front().due <= now) {
    std::pop_heap(queue_.begin(), queue_.end(), cmp);
    const Datagram& d = queue_.back().data;
    // A receiver that is not listening yet refuses; the datagram is gone, as on a network.
    if (send(out_fd_, d.data(), d.size(), 0) < 0) {
    }
    queue_.pop_back();
  }
}

void FaultProxy::run() {
  // The path should not add its own scheduling noise: real-time priority where allowed.
  sched_param sp{};
  sp.sched_priority = 10;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  auto cmp = [](const Timed& a, const Timed& b) { return later(a, b); };
  std::vector<uint8_t> buf(65536);
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    send_due(now);
    // Sleep until the next datagram is due (at most 100 ms), or until one comes in.
    timespec ts{0, 100 * 1000 * 1000};
    if (!queue_.empty()) {
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(queue_.front().due - now).count();
      ts.tv_sec = std::max<long long>(0, wait) / 1000000000;
      ts.tv_nsec = std::max<long long>(0, wait) % 1000000000;
    }
    pollfd p[2] = {{in_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (ppoll(p, 2, &ts, nullptr) <= 0) continue;
    if (p[1].revents) break;
    for (;;) {
      // The socket does not block, so the loop empties it until a negative result. A length of 0
      // is an empty datagram and goes through the plan like the others.
      const ssize_t n = recv(in_fd_, buf.data(), buf.size(), 0);
      if (n < 0) break;
      const auto came = std::chrono::steady_clock::now();
      std::vector<FaultPlan::Out> outs;
      {
        std::lock_guard<std::mutex> g(mu_);
        outs = plan_.on_datagram(Datagram(buf.begin(), buf.begin() + n));
      }
      for (auto& o : outs) {
        auto due = came + std::chrono::nanoseconds(std::llround(o.delay_ms * 1e6));
        // A payload shares its header's due time, and its higher seq puts it right behind. If that
        // time has passed before the payload arrives, it is due at once.
        if (o.joins_previous) due = std::max(came, last_due_);
        last_due_ = due;
        queue_.push_back({due, seq_++, std::move(o.data)});
        std::push_heap(queue_.begin(), queue_.end(), cmp);
      }
      // Sending inside the loop keeps a long burst of arrivals from delaying datagrams already
      // due.
      send_due(std::chrono::steady_clock::now());
    }
  }
}

}  // namespace nf
