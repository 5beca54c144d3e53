// Console lines of the receiving side (Pd's thread only), shared by vashrx~ and the
// receiving half of vashlat~. Most keep the receiver's name; the tester names itself on the
// channel refusals (`self`).
#pragma once

#include <m_pd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "jitter_ring.h"
#include "pd_glue.h"

namespace vash {

// Posts "vashrx~: <label>: <text> (<errno>)"; true when the error is EAGAIN.
inline bool vashrx_tilde_sockerror(const char* label, int err) {
  post("vashrx~: %s: %s (%d)", label, strerror(err), err);
  return err == EAGAIN;
}

// The intake's read: one datagram from the socket that ctx points at.
inline ssize_t recv_from_socket(void* ctx, void* buf, size_t len) {
  return recv(*static_cast<int*>(ctx), buf, len, 0);
}

// Takes the receiving socket off Pd's poll loop and closes it; fd becomes -1.
inline void close_polled_socket(int& fd) {
  if (fd < 0) return;
  sys_rmpollfn(fd);
  close(fd);
  fd = -1;
}

inline void post_reset(const ResetReport& r) {
  if (r.announce) post("vashrx~: set buffer to %g (%d frames)", r.shown, r.packets);
}

inline void post_intake(void* obj, const char* self, const IntakeResult& r) {
  switch (r.kind) {
    case IntakeResult::kShortHeader:
      pd_error(obj, "vashrx~: got incomplete header tag");
      break;
    case IntakeResult::kTooManyChannels:
      pd_error(obj, "%s: incoming stream has too many channels (%d)", self, r.channels);
      break;
    case IntakeResult::kBadHeader:
      pd_error(obj, "%s: bad header (framesize %d, channels %d), dropped", self, r.framesize,
               r.channels);
      break;
    case IntakeResult::kAacDropped:
      pd_error(obj, "vashrx~: don't know how to decode AAC format");
      break;
    case IntakeResult::kRecvError:
      vashrx_tilde_sockerror(r.label, r.err);
      break;
    default:
      break;
  }
}

}  // namespace vash
