// A vashrx~ in a real Pd, with its signal outlets captured and its info outlet printed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pd_harness.h"
#include "ring_wire.h"

namespace rxt {

using namespace vt;

// Patch: [vashrx~ N] as "rx"; each outlet k into [tabwrite~ <prefix>k] of `capture` frames,
// all started by "cap bang"; "save bang" writes them as <prefix>.wav and prints "saved: ...";
// the info outlet prints as "info: ...". DSP starts at load unless dsp is false.
struct RxPatch {
  Patch p;
  int rx = -1;
  int outlets;
  std::string prefix;

  explicit RxPatch(int outlets, int capture = 22050, bool dsp = true, std::string prefix = "rx")
      : outlets(outlets), prefix(prefix) {
    rx = p.obj("vashrx~ " + std::to_string(outlets));
    p.print(rx, outlets + 1, "info");
    p.control("rx", rx);
    add_capture(rx, outlets, capture, prefix, "cap", "save");
    if (dsp) p.dsp_on_load();
  }

  void add_capture(int from, int n, int capture, const std::string& pre, const std::string& cap,
                   const std::string& save) {
    std::vector<std::pair<int, int>> sources;
    for (int k = 0; k < n; k++) sources.push_back({from, k});
    capture_signals(p, sources, capture, pre, cap, save);
  }

  // Captures each (object, outlet) signal into tables <pre>0.. of `capture` frames, started
  // together by "<cap> bang"; "<save> bang" writes <pre>.wav and prints "saved-<pre>: ...".
  static void capture_signals(Patch& p, const std::vector<std::pair<int, int>>& sources, int capture,
                              const std::string& pre, const std::string& cap, const std::string& save) {
    int r = p.obj("r " + pre + "-" + cap);
    std::string names;
    for (size_t k = 0; k < sources.size(); k++) {
      std::string t = pre + std::to_string(k);
      p.obj("table " + t + " " + std::to_string(capture));
      int tw = p.obj("tabwrite~ " + t);
      p.connect(sources[k].first, sources[k].second, tw, 0);
      p.connect(r, 0, tw, 0);
      names += " " + t;
    }
    p.control(cap, p.obj("s " + pre + "-" + cap));
    int m = p.msg("write -wave -bytes 4 " + pre + ".wav" + names);
    int sf = p.obj("soundfiler");
    p.connect(m, 0, sf, 0);
    p.print(sf, 0, "saved-" + pre);
    p.control(save, m);
  }
};

// Writes the captured tables and reads them back, one vector per outlet.
inline std::vector<std::vector<float>> save_capture(PdProcess& pd, const std::string& save = "save",
                                                    const std::string& pre = "rx") {
  size_t mark = pd.line_count();
  pd.send(save + " bang");
  if (!pd.wait_for("^saved-" + pre + ": ", 10000ms, mark)) {
    ADD_FAILURE() << "capture not saved\n" << pd.log();
    return {};
  }
  return read_wav_float(pd.dir() + "/" + pre + ".wav");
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

inline void send(UdpPeer& peer, int port, const Datagram& d) { peer.send_to(port, d.data(), d.size()); }

// Opens the receiver's port and waits until Pd has handled it.
inline bool open_port(PdProcess& pd, int port) {
  size_t mark = pd.line_count();
  pd.send("rx port " + std::to_string(port));
  if (!pd.wait_for("^vashrx~: listening to port number " + std::to_string(port), 5000ms, mark))
    return false;
  return sync(pd);
}

// One bang's worth of info lines ("info: <selector> <value>"), in order.
inline std::vector<std::string> info(PdProcess& pd) {
  size_t mark = pd.line_count();
  pd.send("rx bang");
  if (!pd.wait_for("^info: average", 5000ms, mark)) return {};
  return pd.lines_matching("^info: ", mark);
}

inline std::string info_value(const std::vector<std::string>& lines, const std::string& sel) {
  for (auto& l : lines)
    if (l.rfind("info: " + sel + " ", 0) == 0) return l.substr(7 + sel.size());
  return "?";
}

}  // namespace rxt
