// What the latency tester does where a plain vashtx~ and vashrx~ behave otherwise, in one
// place. The tester hands it to both of its halves; a half built without one is the plain
// sender's or receiver's.
//
// Every tester:
//   - sending half: `format mp3` and `format aac` are refused like any word it does not know
//     (the tester knows no compressed formats), where the sender names them as not compiled
//     in;
//   - receiving half: every complete packet enters the ring whatever its format (the receiver
//     drops AAC), and the ring holds the slots it asks, no more: a packet that fills it
//     empties it, as the measurement's eight slots are specified.
// And by mode, what the fields below say.
#pragma once

#include <cstdint>

#include "jitter_ring.h"

namespace vash {

struct TesterPolicy {
  // Echo: the counter of the packet it plays, which every packet it sends carries (read when
  // the packet is complete). Measuring: nullptr, its packets carry their own count.
  const int32_t* stamp;
  // A block in a format the tester cannot decode is silence (measuring), or left as it was
  // (echo: the echo buffers keep the previous block, which then goes out again).
  bool silence_undecodable;

  // The tester's ring, from the shape the class gives it.
  RingConfig ring(RingConfig shape) const {
    shape.when_full = WhenFull::kEmpty;
    shape.undecodable.refuse_aac = false;
    shape.undecodable.silence_blocks = silence_undecodable;
    return shape;
  }
};

}  // namespace vash
