#include "handover.h"

#include <fcntl.h>
#include <unistd.h>

namespace vash {

Handover::Handover() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    rd_ = fds[0];
    wr_ = fds[1];
  }
}

Handover::~Handover() {
  if (rd_ >= 0) close(rd_);
  if (wr_ >= 0) close(wr_);
}

void Handover::wake() {
  if (wr_ < 0) return;
  char b = 1;
  ssize_t r = write(wr_, &b, 1);
  (void)r;  // EAGAIN: a wake-up is already pending
}

void Handover::clear() {
  if (rd_ < 0) return;
  char buf[64];
  while (read(rd_, buf, sizeof buf) > 0) {
  }
}

}  // namespace vash
