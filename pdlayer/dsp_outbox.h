// Outputs decided inside a DSP tick, emitted after it.
//
// A perform routine never emits on an outlet: a patch that answers an output by changing the
// DSP graph (turning DSP off and on, creating a signal object) would free the chain the tick is
// running through. So a perform routine notes what it has to emit here, in order, and a Pd
// clock set with delay 0 emits it: the clock fires at the logical time of the tick that noted
// it, before the next tick, as threshold~ and bang~ do it. Noting allocates nothing and makes
// no system call; the room is fixed when the object is made.
#pragma once

#include <m_pd.h>

#include "console.h"

namespace vash {

class DspOutbox {
 public:
  // Emits one noted output; v holds the values it was noted with.
  using Emit = void (*)(void* ctx, const t_float* v);
  // Outputs one tick may note: one a block for 64 blocks a tick (a block size of 1), and more.
  static constexpr int kRoom = 256;

  DspOutbox() = default;
  DspOutbox(const DspOutbox&) = delete;
  DspOutbox& operator=(const DspOutbox&) = delete;

  // Pd's thread, when the object is made (a clock needs Pd).
  void attach(const Console& console) {
    console_ = &console;
    clock_ = clock_new(this, reinterpret_cast<t_method>(reinterpret_cast<void*>(fire)));
  }
  // When the object goes: what is still noted is emitted now, then the clock goes.
  void detach() {
    flush();
    if (clock_) clock_free(clock_);
    clock_ = nullptr;
  }

  // From a perform routine: notes an output. False when the room is full (it is not noted).
  bool note(Emit fn, void* ctx, t_float a = 0, t_float b = 0, t_float c = 0) noexcept {
    if (count_ == kRoom) return false;
    entries_[count_++] = {fn, ctx, {a, b, c}};
    // Set once per tick, the clock keeps its place among the clocks of this logical time.
    if (count_ == 1 && clock_) clock_delay(clock_, 0);
    return true;
  }

  // Emits everything noted, oldest first. The clock does this; so does a poll callback of the
  // object before it emits anything of its own, so that nothing overtakes a noted output.
  void flush() {
    while (next_ < count_) {
      const Entry e = entries_[next_++];
      e.fn(e.ctx, e.v);
    }
    next_ = count_ = 0;
    if (clock_) clock_unset(clock_);
  }

 private:
  struct Entry {
    Emit fn;
    void* ctx;
    t_float v[3];
  };
  static void fire(DspOutbox* box) {
    guard(*box->console_, "output", [&] { box->flush(); });
  }

  Entry entries_[kRoom];
  int count_ = 0;
  int next_ = 0;  // the entry flush() emits next
  const Console* console_ = nullptr;
  t_clock* clock_ = nullptr;
};

}  // namespace vash
