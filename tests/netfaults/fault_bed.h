// Two Pd processes and a faulty path between them: [vashtx~ N] sending the numbered signal,
// through a FaultProxy (or a path the caller has made faulty itself, such as two network
// namespaces), to [vashrx~ N S] whose outlets are recorded and classed block by block.
//
// Each Pd paces its DSP by the system clock at its own -r rate (-nosound), so two rates give
// two clocks that drift apart in real time: 48000 and 48010 are 208 ppm apart.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fault_proxy.h"
#include "numbered.h"

namespace nf {

struct BedConfig {
  Faults faults;
  bool proxy = true;  // false: the sender sends straight to the receiver's address
  int channels = 8;
  int slots = 0;       // second argument of [vashrx~ N S]; 0 leaves it out
  double reset = 0.5;  // "reset <f>" before the sender connects
  bool follow = false;
  bool resample = false;
  int tx_rate = 48000;
  int rx_rate = 48000;
  double capture_s = 8;  // seconds of the receiver's output that are classed
  double settle_s = 1.5;  // from the connection to the start of the capture
  std::string plugin_dir;  // empty: the build's plug-ins
  // Where the two Pd processes run: command prefixes (e.g. {"ip", "netns", "exec", "ns1"}) and
  // the namespaces of their control sockets, and the address the sender connects to.
  std::vector<std::string> tx_prefix, rx_prefix;
  std::string tx_netns, rx_netns;
  std::string rx_address = "localhost";
};

struct BedResult {
  std::string failure;  // empty when the run went through
  // The receiver took what was asked ("follow 1", "resample 1", the ring size); a message it
  // has no method for leaves it as it was.
  bool follow_ok = true;
  bool resample_ok = true;
  bool slots_ok = true;
  int threshold = 0;  // packets, from the receiver's "set buffer to" line
  Tally tally;
  // Over the capture:
  long underflows = 0, overflows = 0;
  long rx_errors = 0;  // the receiver's console error lines
  std::vector<std::string> rx_error_examples;
  FaultPlan::Counts path;  // what the proxy did (zeros without a proxy)
  std::string logs;        // both consoles, for a failure message
};

BedResult run_bed(const BedConfig& cfg);

struct DriftSample {
  double t = 0;  // seconds since the sender connected
  long queue = 0;
  double average = 0;
  long underflows = 0, overflows = 0;
  std::string ratio;  // "ratio" of the info report while resampling, else empty
};

struct DriftResult {
  std::string failure;
  bool resample_ok = true;
  std::vector<DriftSample> samples;
  std::string logs;
};

// Streams for `seconds` with no capture and reports the receiver's info every `every`
// seconds (also handed to `progress` as it comes).
DriftResult run_drift(const BedConfig& cfg, double seconds, double every,
                      const std::function<void(const DriftSample&)>& progress = {});

}  // namespace nf
