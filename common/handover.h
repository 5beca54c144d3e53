// Wake-up channel from worker threads to Pd's thread.
//
// Workers put what they want shown or done into their object's queue (under the object's
// lock) and then call wake(); Pd polls fd() and drains the queue in its own thread. The pipe
// is non-blocking on both ends, so wake() never blocks a worker and a full pipe simply means
// Pd already has a wake-up pending.
#pragma once

#include <string>

namespace vash {

class Handover {
 public:
  Handover();
  ~Handover();
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  bool ok() const { return rd_ >= 0; }
  int fd() const { return rd_; }
  void wake();
  // Reads every pending wake-up byte (readiness is level-triggered).
  void clear();

 private:
  int rd_ = -1;
  int wr_ = -1;
};

// A console line produced away from Pd's thread, posted later by Pd's thread.
struct ConsoleLine {
  bool is_error;
  std::string text;
};

}  // namespace vash
