// Recording of signals in a real Pd: each signal goes into a [table] through [tabwrite~],
// all tables start together, and [soundfiler] writes them to a WAV file that the test reads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pd_harness.h"

namespace vt {

class SignalCapture {
 public:
  using Source = std::pair<int, int>;  // (object, outlet) in the patch

  // Adds to `p` a table <name>0, <name>1, ... of `frames` frames per source. In a subpatch,
  // the capture is reached through the patch that holds it. Give each capture of one Pd its
  // own name.
  SignalCapture(Patch& p, const std::vector<Source>& sources, int frames, std::string name = "cap");
  // The first `n` outlets of `object`.
  static std::vector<Source> outlets(int object, int n);

  const std::string& name() const { return name_; }
  // Starts every table at the same block; true once Pd has handled it.
  bool start(PdProcess& pd) const;
  // Writes the tables to <name>.wav in the patch's folder and reads it back: one vector per
  // source. Empty, with a test failure, when Pd does not write it in time.
  std::vector<std::vector<float>> save(PdProcess& pd, Ms timeout = 10000ms) const;

 private:
  std::string name_;
};

}  // namespace vt
