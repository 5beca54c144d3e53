// Seconds on the system's monotonic clock, from an arbitrary origin: for rates and spacing
// (the receiver's arrival times, its rate-limited console lines), never for the time of day.
#pragma once

#include <time.h>

namespace vash {

inline double seconds_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

}  // namespace vash
