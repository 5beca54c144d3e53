/*
 * Turns the datagrams of a UDP socket into decoded blocks of 128 frames. pump() polls once through
 * wait(), then repeats step(), which makes one intake call on the ring and, when that completes a
 * packet, plays it into buf_ straight away. The callback gets pointers into buf_, so a block must
 * be used or copied before the next packet overwrites it. Input that is refused is counted and
 * reported through complain().
 */
#include "stream_in.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "net.h"

namespace vashcat {

namespace {

vash::RingConfig ring_config(int outlets) {
  vash::RingConfig c;
  c.slots = 4;
  c.frames_per_packet = StreamIn::kFrames;
  c.outlets = outlets;
  c.default_threshold = 1;  // every packet is played as soon as it is complete
  return c;
}

struct Reader {
  int fd;
  sockaddr_in* from;
  ssize_t operator()(void* buf, size_t len) {
    socklen_t alen = sizeof *from;
    // MSG_DONTWAIT makes an empty queue return at once instead of blocking, which is how step()
    // comes to report kNothing and end the loop in pump(). Each datagram read overwrites the
    // sender address.
    return recvfrom(fd, buf, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &alen);
  }
};

constexpr int kShownPerKind = 3;

}  // namespace

StreamIn::StreamIn(int fd, int outlets)
    : fd_(fd), ring_(ring_config(outlets)), buf_(outlets, std::vector<float>(kFrames)) {
  // These pointers stay valid because the inner vectors are not resized after this.
  for (auto& b : buf_) out_.push_back(b.data());
}

StreamIn::~StreamIn() {
  if (fd_ >= 0) close(fd_);
}

bool StreamIn::wait(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
}

void StreamIn::complain(int kind, const char* line) {
  int& n = complaints_[kind];
  n++;
  // The third complaint of a kind is printed and followed by the note; from the fourth on nothing
  // is printed, though step() still adds to refused_.
  if (n <= kShownPerKind) say("%s", line);
  if (n == kShownPerKind) say("(more of these are counted, not shown)");
}

StreamIn::Step StreamIn::step() {
  Reader rd{fd_, &from_};
  vash::IntakeResult r = ring_.intake(rd);
  char line[160];
  switch (r.kind) {
    case vash::IntakeResult::kPacket: {
      arrival_ = monotonic_ns();
      played_ = ring_.play(kFrames, out_.data());
      return kPacket;
    }
    case vash::IntakeResult::kHeader:
    case vash::IntakeResult::kPayload:
    case vash::IntakeResult::kEmptyPayload:
      return kMore;
    case vash::IntakeResult::kShortHeader:
      refused_++;
      std::snprintf(line, sizeof line, "got incomplete header tag (%d bytes)", r.size);
      complain(r.kind, line);
      return kMore;
    case vash::IntakeResult::kTooManyChannels:
      refused_++;
      std::snprintf(line, sizeof line, "incoming stream has too many channels (%d)", r.channels);
      complain(r.kind, line);
      return kMore;
    case vash::IntakeResult::kBadHeader:
      refused_++;
      std::snprintf(line, sizeof line, "refused a header with %d channels and framesize %d",
                    r.channels, r.framesize);
      complain(r.kind, line);
      return kMore;
    case vash::IntakeResult::kEmptyHeader:
      refused_++;
      complain(r.kind, "dropped an empty datagram where a header belongs");
      return kMore;
    case vash::IntakeResult::kAacDropped:
      refused_++;
      complain(r.kind, "don't know how to decode AAC format");
      return kMore;
    case vash::IntakeResult::kRecvError:
      if (r.again) return kNothing;
      // An empty datagram where a header belongs reads as a failure without an error.
      std::snprintf(line, sizeof line, "%s: %s (%d)", r.label, r.err ? std::strerror(r.err) : "empty datagram",
                    r.err);
      refused_++;
      complain(r.kind, line);
      return kMore;
    default:
      return kMore;
  }
}

}  // namespace vashcat
