// Wake-up channel from worker threads to Pd's thread.
//
// Workers put what they want shown or done into their object's queue (under the object's
// lock) and then call wake(); Pd polls fd() and drains the queue in its own thread. The
// channel (a pipe; on Windows a socket pair, see platform.h) is non-blocking on both ends, so
// wake() never blocks a worker and a full channel simply means Pd already has a wake-up
// pending.
#pragma once

#include <string>

#include "platform.h"

namespace vash {

class Handover {
 public:
  Handover();
  ~Handover();
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  bool ok() const { return w_.rd >= 0; }
  int fd() const { return w_.rd; }
  void wake();
  // Reads every pending wake-up byte (readiness is level-triggered).
  void clear();

 private:
  plat::Wakeup w_;
};

// A console line produced away from Pd's thread, posted later by Pd's thread.
struct ConsoleLine {
  bool is_error;
  std::string text;
};

}  // namespace vash
