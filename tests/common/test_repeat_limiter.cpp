// The console's flood guard: the first line of a cause at once, then one a second with a count.
#include <gtest/gtest.h>

#include "repeat_limiter.h"

TEST(RepeatLimiter, FirstAtOnceThenOneASecondWithTheCountHeldBack) {
  vash::RepeatLimiter lim;
  int held = -1;
  struct Step {
    int cause;
    double t;
    bool shown;
    int held;
  } steps[] = {
      {3, 10.0, true, 0},   // first of its cause: at once
      {3, 10.1, false, 0},  // held back
      {3, 10.9, false, 0},
      {5, 10.9, true, 0},   // another cause is not held by the first
      {3, 11.0, true, 2},   // a second later: shown, with the two held back
      {3, 11.5, false, 0},
      {3, 30.0, true, 1},
  };
  for (const Step& s : steps) {
    held = -1;
    EXPECT_EQ(lim.admit(s.cause, s.t, &held), s.shown) << s.cause << " at " << s.t;
    if (s.shown) {
      EXPECT_EQ(held, s.held) << s.cause << " at " << s.t;
    }
  }
  lim.clear();  // a new stream: its first line shows at once
  EXPECT_TRUE(lim.admit(3, 30.1, &held));
  EXPECT_EQ(held, 0);
  EXPECT_TRUE(lim.admit(-1, 30.1, &held)) << "an unknown cause is never held";
}
