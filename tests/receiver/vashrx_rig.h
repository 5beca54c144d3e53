// A vashrx~ in a real Pd, its signal outlets captured and its info outlet printed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pd_harness.h"
#include "ring_wire.h"
#include "rx_rig.h"
#include "signal_capture.h"

namespace rxt {

using namespace vt;
using Datagram = vt::Datagram;

// [vashrx~ N more], controlled as "rx"; its outlets captured as "rx" (`capture` frames
// each), its info outlet printed as "info: ...". DSP starts at load unless `dsp` is false.
struct VashrxRig : RxRig {
  const int outlets;
  SignalCapture capture;

  explicit VashrxRig(int n, int capture_frames = 22050, bool dsp = true, const std::string& more = "")
      : RxRig("vashrx~ " + std::to_string(n) + (more.empty() ? "" : " " + more), "rx"),
        outlets(n),
        capture(patch, SignalCapture::outlets(obj, n), capture_frames, "rx") {
    patch.print(obj, n + 1, "info");
    if (dsp) patch.dsp_on_load();
  }

  std::vector<std::string> info() { return vt::info(pd()); }
};

// The info report once `ready` holds for it, asked every 20 ms for at most `timeout`; the
// last one asked when it never does (a Pd that is slow to read what was fed is waited for).
template <class Ready>
std::vector<std::string> info_when(VashrxRig& rig, Ready ready, Ms timeout = 3000ms) {
  const auto end = Clock::now() + timeout;
  auto i = rig.info();
  while (!ready(i) && Clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    i = rig.info();
  }
  return i;
}

// First index where `want` appears in `in` exactly, or -1.
inline long find_run(const std::vector<float>& in, const std::vector<float>& want, size_t from = 0) {
  if (want.empty() || in.size() < want.size()) return -1;
  for (size_t i = from; i + want.size() <= in.size(); i++) {
    size_t j = 0;
    while (j < want.size() && in[i + j] == want[j]) j++;
    if (j == want.size()) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace rxt
