// The receiver's jitter ring under any script of datagrams, failed reads, play-outs, resets
// and mode changes, in any configuration the receiver can give it (ring_driver.h says what is
// checked).
//
// Script: outlets, frames per packet, slots, threshold, the two format switches and what a
// full ring does first, then the steps of RingDriver.
#include <memory>
#include <stdexcept>

#include "ring_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vfuzz::Input in(data, size);
  vash::RingConfig cfg;
  cfg.outlets = 1 + in.u8() % 32;
  static const int frames[] = {128, 128, 128, 256, 64, 32, 1};
  cfg.frames_per_packet = in.pick(frames);
  cfg.slots = 2 + in.u8() % 15;
  if (in.u8() == 0xff) cfg.slots = vash::JitterRing::kMaxSlots;
  // Keep one ring below 1 MiB (held as a ring that drops the oldest, the larger): the fuzzer
  // runs many of them per second.
  while (cfg.slots > 2 && static_cast<long>(cfg.held()) * cfg.outlets * cfg.frames_per_packet * 4 > (1 << 20))
    cfg.slots--;
  cfg.default_threshold = 1 + in.u8() % (cfg.slots - 1);
  cfg.undecodable.refuse_aac = in.flag();
  cfg.undecodable.silence_blocks = in.flag();
  cfg.when_full = in.flag() ? vash::WhenFull::kDropOldest : vash::WhenFull::kEmpty;
  std::unique_ptr<vash::JitterRing> ring(new vash::JitterRing(cfg));
  vfuzz::RingDriver driver(*ring);
  for (int steps = 0; steps < 4096 && driver.step(in); steps++) {
  }
  driver.finish();
  return 0;
}
