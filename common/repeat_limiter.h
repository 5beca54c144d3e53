// Keeps a flood of console lines about one cause from burying the console: the first line of
// a cause shows at once, then at most one a second, carrying how many were held back.
#pragma once

#include <array>

namespace vash {

class RepeatLimiter {
 public:
  static constexpr int kCauses = 48;

  // True when a line of `cause` (0..kCauses-1) may show at time `now` (seconds, any
  // monotonic origin); *held is then the number of lines of that cause held back since the
  // last one shown.
  bool admit(int cause, double now, int* held) {
    if (cause < 0 || cause >= kCauses) {
      *held = 0;
      return true;
    }
    Cause& c = causes_[cause];
    if (c.shown && now - c.last < 1.0) {
      c.held++;
      return false;
    }
    *held = c.held;
    c = Cause{true, now, 0};
    return true;
  }
  // Forgets every cause (a new stream, a new port).
  void clear() { causes_ = {}; }

 private:
  struct Cause {
    bool shown = false;
    double last = 0;
    int held = 0;
  };
  std::array<Cause, kCauses> causes_{};
};

}  // namespace vash
