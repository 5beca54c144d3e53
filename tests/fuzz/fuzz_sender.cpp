// The sender's packet assembly (the sender's 128 frames or the tester's 256, 1 to 32 inlets)
// under any script of blocks of any accepted size, format and channel requests, stamps,
// disconnects and reconnects, connected over loopback UDP to a socket the fuzzer reads.
//
// Checked for every packet on the wire: a 24-byte header datagram, then one payload datagram
// of exactly framesize bytes; byte order 1, a format the sender produces, 0 to `inlets`
// channels, framesize = frames x channels x bytes per sample, zero padding, the counter the
// core counted (or the stamp given); and the payload holds, back to back, the encodings of the
// last blocks fed, all of one size, sample by sample for the channels the header names. A
// packet leaves exactly when a packet's worth of blocks of one size is complete, and only
// while connected; no send fails on a link whose far end reads.
//
// Script: inlets, frames and whether the tester's stamp is used, then steps.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_util.h"
#include "sender_core.h"
#include "stream_format.h"

using vash::SenderCore;
using vash::stream_tag;

namespace {

struct Host : vash::SenderHost {
  std::vector<std::string> lines;
  void say(vash::Cause, const char* l) override { lines.push_back(l); }
  void state(float) override {}
};

// The far end: one loopback UDP socket for the whole run, drained before every input.
struct Far {
  int fd = -1;
  int port = 0;
  Far() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void drain() {
    uint8_t buf[1 << 16];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
  }
  // The next datagram, waiting up to a second for one that is on its way; -1 when none.
  ssize_t next(std::vector<uint8_t>& out) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return -1;
    out.resize(1 << 16);
    ssize_t n = recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
  }
};

Far& far() {
  static Far f;
  return f;
}

bool connect_core(SenderCore& core, Host& host) {
  core.connect("127.0.0.1", static_cast<float>(far().port), host);
  // The link is used only once drain() has reported it, which also ends worker_running().
  for (int i = 0; i < 2000 && core.worker_running(); i++) {
    pollfd p{core.wakeup_fd(), POLLIN, 0};
    poll(&p, 1, 5);
    core.drain(host);
  }
  return !core.worker_running() && core.connected();
}

uint32_t encoded(int format, float x) {
  switch (format) {
    case vash::FORMAT_FLOAT: {
      uint32_t b;
      std::memcpy(&b, &x, 4);
      return b;
    }
    case vash::FORMAT_16BIT: return static_cast<uint16_t>(vash::encode_16bit(x));
    default: return vash::encode_8bit(x);
  }
}

class Run {
 public:
  Run(int inlets, int frames, bool stamped)
      : inlets_(inlets), frames_(frames), stamped_(stamped),
        core_(std::make_shared<SenderCore>(inlets, frames,
                                           [](const std::string&, in_addr* a) {
                                             a->s_addr = htonl(INADDR_LOOPBACK);
                                             return true;
                                           })) {
    if (stamped_) core_->number_from(&stamp_);
    connected_ = connect_core(*core_, host_);
  }

  void step(vfuzz::Input& in) {
    switch (in.u8() % 8) {
      case 0:
      case 1:
      case 2: {
        const int n = frames_ >> in.below(9);
        for (int k = 1 + in.below(16); k > 0; k--) block(n > 0 ? n : 1, in);
        break;
      }
      case 3: {
        static const float counts[] = {0, 1, 2, 3, 8, 32, 33, -1, 1.5f, 1e9f, NAN};
        core_->channels(in.u8() < 200 ? in.pick(counts) : static_cast<float>(in.below(inlets_ + 1)), host_);
        break;
      }
      case 4: {
        static const char* names[] = {"float", "16bit", "8bit", "mp3", "aac", "floaty", "", "8"};
        core_->format(in.pick(names), host_);
        break;
      }
      case 5:
        if (in.u8() < 64) {
          core_->disconnect(host_);
          connected_ = false;
        }
        break;
      case 6:
        if (!connected_ && in.u8() < 128) connected_ = connect_core(*core_, host_);
        break;
      case 7:
        (void)core_->info();
        break;
    }
  }

  ~Run() {
    std::vector<uint8_t> d;
    VFUZZ_CHECK(recv(far().fd, d.data(), 0, MSG_DONTWAIT) < 0, "a datagram left without a packet");
    core_->stop();
    for (const std::string& l : host_.lines)
      VFUZZ_CHECK(l.find("send ") == std::string::npos, "a send failed: %s", l.c_str());
  }

 private:
  void block(int n, vfuzz::Input& in) {
    if (n != n_) {  // a new block size restarts the packet
      n_ = n;
      held_.clear();
    }
    vfuzz::Rng rng(in.u16() * 7919ull + held_.size());
    std::vector<std::vector<float>> b(static_cast<size_t>(inlets_), std::vector<float>(static_cast<size_t>(n)));
    std::vector<const float*> ptrs;
    for (auto& v : b) {
      for (float& s : v) s = rng.sample();
      ptrs.push_back(v.data());
    }
    stamp_ = in.i32();
    core_->perform(n, ptrs.data(), host_);
    held_.push_back(std::move(b));
    if (static_cast<int>(held_.size()) < frames_ / n) return;
    if (connected_) check_packet(n, stamped_ ? stamp_ : core_->packet_count());
    held_.clear();
  }

  void check_packet(int n, int32_t counter) {
    std::vector<uint8_t> d;
    const ssize_t got = far().next(d);
    VFUZZ_CHECK(got == static_cast<ssize_t>(sizeof(stream_tag)), "header datagram of %zd bytes", got);
    stream_tag t;
    std::memcpy(&t, d.data(), sizeof t);
    VFUZZ_CHECK(t.byte_order == 1, "byte order %d", t.byte_order);
    VFUZZ_CHECK(t.format == vash::FORMAT_FLOAT || t.format == vash::FORMAT_16BIT ||
                    t.format == vash::FORMAT_8BIT,
                "format %d on the wire", t.format);
    VFUZZ_CHECK(t.channels >= 0 && t.channels <= inlets_, "%d channels from %d inlets", t.channels,
                inlets_);
    const int bps = vash::bytes_per_sample(t.format);
    VFUZZ_CHECK(t.framesize == frames_ * t.channels * bps, "framesize %d for %d channels of format %d",
                t.framesize, t.channels, t.format);
    VFUZZ_CHECK(t.counter == counter, "counter %d, %d expected", t.counter, counter);
    const uint8_t zeros[8] = {0};
    VFUZZ_CHECK(std::memcmp(t.pad0, zeros, 2) == 0 && std::memcmp(t.pad1, zeros, 3) == 0 &&
                    std::memcmp(t.reserved, zeros, 8) == 0,
                "padding not zero");
    const ssize_t len = far().next(d);
    VFUZZ_CHECK(len == t.framesize, "payload datagram of %zd bytes, framesize %d", len, t.framesize);
    const int ch = t.channels;
    for (size_t blk = 0; blk < held_.size(); blk++)
      for (int i = 0; i < n; i++)
        for (int c = 0; c < ch; c++) {
          const size_t s = (blk * n + i) * ch + c;
          uint32_t wire = 0;
          std::memcpy(&wire, d.data() + s * bps, static_cast<size_t>(bps));
          const uint32_t want = encoded(t.format, held_[blk][static_cast<size_t>(c)][static_cast<size_t>(i)]);
          VFUZZ_CHECK(wire == want, "block %zu frame %d channel %d: 0x%x on the wire, 0x%x sent", blk,
                      i, c, wire, want);
        }
  }

  const int inlets_, frames_;
  const bool stamped_;
  int32_t stamp_ = 0;  // what a stamped packet carries, new for every block
  Host host_;
  std::shared_ptr<SenderCore> core_;
  bool connected_ = false;
  int n_ = 64;  // the assembly's block size until it meets another
  std::vector<std::vector<std::vector<float>>> held_;  // blocks of the packet being assembled
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vfuzz::Input in(data, size);
  far().drain();
  const int inlets = 1 + in.u8() % 32;
  const int frames = in.u8() % 4 == 3 ? 256 : 128;
  const bool stamped = in.u8() % 4 == 3;
  Run run(inlets, frames, stamped);
  for (int steps = 0; steps < 1024 && !in.done(); steps++) run.step(in);
  return 0;
}
