#include "udp_intake.h"

namespace vash {

namespace {

constexpr UdpIntake::Key make_key(uint32_t index, uint32_t generation) {
  return (static_cast<uint64_t>(generation) << 32) | index;
}
constexpr uint32_t index_of(UdpIntake::Key k) { return static_cast<uint32_t>(k); }
constexpr uint32_t generation_of(UdpIntake::Key k) { return static_cast<uint32_t>(k >> 32); }

}  // namespace

UdpIntake::UdpIntake(bool shared)
    : set_(shared ? plat::open_socket_set() : plat::kNoSocket),
      rooms_(new unsigned char[kBatch * kRoom]) {}

UdpIntake::~UdpIntake() { plat::close_socket_set(set_); }

UdpIntake::Entry* UdpIntake::live(Key key) {
  const uint32_t i = index_of(key);
  if (i >= entries_.size()) return nullptr;
  Entry& e = entries_[i];
  return e.sink.ctx && e.generation == generation_of(key) ? &e : nullptr;
}

UdpIntake::Key UdpIntake::add(plat::Socket s, const IntakeSink& sink, bool alone) {
  uint32_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    i = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  Entry& e = entries_[i];
  // Generations start at 1, so no key is 0.
  if (++e.generation == 0) e.generation = 1;
  const Key key = make_key(i, e.generation);
  e.in_set = shared() && !alone;
  e.paused = false;
  e.tick = -1;
  e.taken = 0;
  if (e.in_set && !plat::socket_set_add(set_, s, key)) {
    e.in_set = false;
    free_.push_back(i);
    return 0;
  }
  e.sock = s;
  e.sink = sink;
  live_++;
  return key;
}

void UdpIntake::remove(Key key) {
  Entry* e = live(key);
  if (!e) return;
  if (e->in_set) plat::socket_set_remove(set_, e->sock);
  if (e->paused) paused_--;
  e->paused = false;
  e->sink = IntakeSink{};
  e->sock = plat::kNoSocket;
  free_.push_back(index_of(key));
  live_--;
}

void UdpIntake::resume() {
  if (!paused_) return;
  for (size_t i = 0; i < entries_.size(); i++) {
    Entry& e = entries_[i];
    if (!e.paused) continue;
    e.paused = false;
    plat::socket_set_pause(set_, e.sock, make_key(static_cast<uint32_t>(i), e.generation), false);
  }
  paused_ = 0;
}

int UdpIntake::serve(Key key, bool report_empty, double tick) {
  Entry* e = live(key);
  if (!e) return 0;  // removed since the set reported it
  if (e->tick != tick) {
    e->tick = tick;
    e->taken = 0;
  }
  // Its share of the tick taken: paused in the set; alone, it waits for the next tick.
  const int share = kBatch - e->taken;
  if (share <= 0) {
    if (e->in_set && !e->paused && plat::socket_set_pause(set_, e->sock, key, true)) {
      e->paused = true;
      paused_++;
    }
    return 0;
  }
  for (int i = 0; i < kBatch; i++) places_[i] = nullptr;
  if (e->sink.place) e->sink.place(e->sink.ctx, places_, sizes_, kBatch);
  for (int i = 0; i < kBatch; i++)
    if (!places_[i]) {
      places_[i] = rooms_.get() + static_cast<size_t>(i) * kRoom;
      sizes_[i] = kRoom;
    }
  const int got = plat::recv_datagrams(e->sock, places_, sizes_, lens_, share);
  if (got < 0) {
    // A wake with nothing to read says so as a read of one datagram would; the set's
    // reports of sockets that another read emptied meanwhile are no news.
    const int err = plat::last_error();
    if (report_empty || !plat::would_block(err)) e->sink.read_failed(e->sink.ctx, err);
    return 0;
  }
  e->taken += got;
  for (int i = 0; i < got; i++) {
    // The sink may have removed its socket (or the entry been taken anew) meanwhile.
    e = live(key);
    if (!e) return i;
    e->sink.datagram(e->sink.ctx, places_[i], lens_[i] < sizes_[i] ? lens_[i] : sizes_[i], lens_[i]);
  }
  return got;
}

// Counts the drains under way for draining(), also when a sink's call throws.
struct UdpIntake::Depth {
  explicit Depth(int& d) : d_(d) { d_++; }
  ~Depth() { d_--; }
  int& d_;
};

int UdpIntake::drain(double tick) {
  if (!shared()) return 0;
  const int ready = plat::socket_set_ready(set_, ready_, kReadyPerWake);
  if (ready <= 0) return 0;
  Depth depth(depth_);
  int n = 0;
  for (int k = 0; k < ready; k++) n += serve(ready_[k], false, tick);
  return n;
}

int UdpIntake::drain(Key key, double tick) {
  Depth depth(depth_);
  return serve(key, true, tick);
}

}  // namespace vash
