/*
 * Adds recording objects to a patch while it is being built, then works them by messages once Pd
 * runs. start() sets the tables filling, and save() has them written to a file and reads that
 * back. save() does not wait for the recording to end, so the caller must first let `frames`
 * samples go by.
 */
#include "signal_capture.h"

#include <gtest/gtest.h>

namespace vt {

SignalCapture::SignalCapture(Patch& p, const std::vector<Source>& sources, int frames,
                             std::string name)
    : name_(std::move(name)) {
  const int start = p.msg("bang");
  std::string tables;
  for (size_t k = 0; k < sources.size(); k++) {
    const std::string t = name_ + std::to_string(k);
    p.obj("table " + t + " " + std::to_string(frames));
    const int tw = p.obj("tabwrite~ " + t);
    p.connect(sources[k].first, sources[k].second, tw, 0);
    p.connect(start, 0, tw, 0);
    // This order becomes the channel order: two sources under the name cap give "cap.wav cap0
    // cap1".
    tables += " " + t;
  }
  p.control(name_ + "-start", start);
  const int write = p.msg("write -wave -bytes 4 " + name_ + ".wav" + tables);
  const int sf = p.obj("soundfiler");
  p.connect(write, 0, sf, 0);
  p.print(sf, 0, "saved-" + name_);
  p.control(name_ + "-save", write);
}

std::vector<SignalCapture::Source> SignalCapture::outlets(int object, int n) {
  std::vector<Source> out;
  for (int k = 0; k < n; k++) out.push_back({object, k});
  return out;
}

bool SignalCapture::start(PdProcess& pd) const {
  pd.send(name_ + "-start bang");
  return sync(pd);
}

std::vector<std::vector<float>> SignalCapture::save(PdProcess& pd, Ms timeout) const {
  // Taken before the send, so that an earlier save's line cannot pass for this one's.
  const size_t mark = pd.line_count();
  pd.send(name_ + "-save bang");
  if (!pd.wait_for("^saved-" + name_ + ": ", timeout, mark)) {
    ADD_FAILURE() << "capture " << name_ << " not written\n" << pd.log();
    return {};
  }
  return read_wav_float(pd.dir() + "/" + name_ + ".wav");
}

}  // namespace vt
