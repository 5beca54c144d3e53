// A cooperative stop for worker threads, free of Pd.
//
// StopToken: one flag that a worker's every blocking wait also watches. stop() sets it, wakes
// sleeps (a condition variable), polls (a latch beside the awaited descriptor, see platform.h) and blocked
// reads and writes on watched connections (shut down). A worker that waits only through the
// token therefore ends promptly once its owner stops it, and the owner can join it.
#pragma once

#include <stddef.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform.h"

namespace vash {

class StopToken {
 public:
  using Ms = std::chrono::milliseconds;

  StopToken();
  ~StopToken();
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  void stop();
  bool stopped() const { return stopped_.load(); }
  // Sleeps for `d`; false when stopped (at once or during the sleep).
  bool sleep_for(Ms d);
  // Waits until `fd` is ready for `events` (POLLIN/POLLOUT); false when stopped.
  bool wait_fd(int fd, short events);
  // The same, for at most `timeout`.
  enum class Wait { kReady, kTimedOut, kStopped };
  Wait wait_fd_for(int fd, short events, Ms timeout);
  // The same for several descriptors at once: kReady when one of them is ready (their
  // revents tell which).
  Wait wait_fds_for(plat::PollFd* fds, size_t n, Ms timeout);
  // A connection that stop() shuts down, waking any read or write blocked on it. Returns
  // false when already stopped (the fd has been shut down then).
  bool watch(int fd);
  void unwatch(int fd);

 private:
  std::atomic<bool> stopped_{false};
  plat::Wakeup latch_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> watched_;
};

}  // namespace vash
