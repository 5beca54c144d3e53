// The four commands of vashcat. Each returns the process's exit status: 0 when it ran (and
// ended at its limit, at the end of its input or on Ctrl-C), 1 when it could not.
#pragma once

#include "options.h"

namespace vashcat {

int run_send(const SendOptions& o);
int run_record(const RecordOptions& o);
int run_monitor(const MonitorOptions& o);
int run_seek(const SeekOptions& o);

// Frames to nanoseconds at a rate, without overflow for any run length.
inline long long frames_to_ns(long long frames, int rate) {
  return frames / rate * 1000000000LL + frames % rate * 1000000000LL / rate;
}

}  // namespace vashcat
