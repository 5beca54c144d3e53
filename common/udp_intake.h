// One intake for all the receiving sockets of a plug-in: one descriptor in the host's poll
// loop for all of them, each wake drained with batched reads.
//
// Every receiver's socket is registered with a sink. Where the system has a socket set
// (plat::open_socket_set, Linux epoll) the set is the one descriptor the host watches, and a
// wake (drain()) takes the sockets that are ready in turn: each gives at most kBatch
// datagrams in one read (recvmmsg) into the intake's preallocated rooms, and each datagram is
// handed to its socket's sink at once, while it is still in cache. What a wake leaves stays
// readable (the set is level-triggered) and comes at the next one, after the sockets that
// were waiting meanwhile. A socket takes at most kBatch datagrams a tick (the host's DSP
// tick, handed to each drain as its time), over all the wakes of that tick: one that has
// had them is paused in the set (not reported, its datagrams wait or the kernel drops them)
// until resume() at the next tick. So a flooded socket costs the others one socket's share
// of a tick, whatever it is sent. Where there is no set, each socket is watched by the host
// on its own and its wake is drain(key, tick), with the same share.
//
// remove() takes a socket out at once: a datagram already read for it is dropped, never
// handed to a sink that is gone, and a key removed is never reported again (keys carry a
// generation). A sink may remove itself, or others, from inside its calls.
//
// Everything runs in one thread (Pd's); nothing allocates per datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform.h"

namespace vash {

// Where a socket's datagrams go: plain functions on the owner's context.
struct IntakeSink {
  void* ctx = nullptr;
  // One datagram of `whole` bytes, the first `kept` of them at `data` (a room of the intake's,
  // or the place the sink gave for it).
  void (*datagram)(void* ctx, const unsigned char* data, size_t kept, size_t whole) = nullptr;
  // A read failed with `err`; plat::would_block(err) when the wake found nothing.
  void (*read_failed)(void* ctx, int err) = nullptr;
  // Optional: before a read of up to `n` datagrams, where the next ones should land, so that
  // they are read straight into their place: places[i] and sizes[i] for the i-th, nullptr
  // for one that goes to a room. A place must stay untouched by the sink until its datagram
  // has been handed over, and be free to write whatever comes.
  void (*place)(void* ctx, unsigned char** places, size_t* sizes, int n) = nullptr;
};

class UdpIntake {
 public:
  // Datagrams one socket gives per tick, and so at most per wake (16 packets of a header and
  // one payload datagram: a ring of 16 slots caught up within a tick).
  static constexpr int kBatch = 32;
  // Ready sockets served per wake; the rest are taken at the next one.
  static constexpr int kReadyPerWake = 64;
  // Bytes kept of each datagram: the largest read a ring asks (32 channels x 128 frames x 4).
  static constexpr size_t kRoom = 16384;

  using Key = uint64_t;  // 0: none

  // With `shared`, opens a socket set where the system has one.
  explicit UdpIntake(bool shared = true);
  ~UdpIntake();
  UdpIntake(const UdpIntake&) = delete;
  UdpIntake& operator=(const UdpIntake&) = delete;

  // The set's descriptor, for the host to watch for all sockets; kNoSocket when each socket
  // is watched on its own.
  plat::Socket descriptor() const { return set_; }
  bool shared() const { return set_ != plat::kNoSocket; }

  // Registers `s` for `sink`; 0 with the socket error set when the set refuses it. With
  // `alone` (or without a set) it stays out of the set: the host watches it on its own and
  // its wakes are drain(key).
  Key add(plat::Socket s, const IntakeSink& sink, bool alone = false);
  // Takes the socket of `key` out (it is not closed here); nothing more reaches its sink.
  void remove(Key key);
  int size() const { return live_; }
  // True while a drain runs (a sink may remove the last socket from inside it).
  bool draining() const { return depth_ > 0; }

  // One wake of the set in the tick of time `tick`: datagrams handed to sinks.
  int drain(double tick);
  // One wake of one socket (each socket on its own, or a test).
  int drain(Key key, double tick);
  // Sockets paused for the rest of their tick: the host calls resume() at its next tick.
  int paused() const { return paused_; }
  void resume();

 private:
  struct Entry {
    plat::Socket sock = plat::kNoSocket;
    IntakeSink sink;  // ctx nullptr: the entry is free
    uint32_t generation = 0;
    bool in_set = false;
    bool paused = false;
    double tick = -1;  // the tick `taken` counts in
    int taken = 0;
  };
  struct Depth;
  // The entry of a key that is still registered, or nullptr.
  Entry* live(Key key);
  int serve(Key key, bool report_empty, double tick);

  plat::Socket set_ = plat::kNoSocket;
  std::vector<Entry> entries_;
  std::vector<uint32_t> free_;  // entry indexes to reuse
  int live_ = 0;
  int depth_ = 0;
  int paused_ = 0;
  std::unique_ptr<unsigned char[]> rooms_;  // kBatch x kRoom
  size_t lens_[kBatch] = {0};
  unsigned char* places_[kBatch] = {nullptr};
  size_t sizes_[kBatch] = {0};
  Key ready_[kReadyPerWake] = {0};
};

}  // namespace vash
