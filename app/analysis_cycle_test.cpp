#include "app/analysis_cycle.h"

#include <gtest/gtest.h>

#include "app/app_state.h"

TEST(CycleStatus, SlowRuleAndEventPrecedence) {
  struct Case {
    int previous;
    bool outOfBed, fall;
    int expected;
  } cases[] = {
      {0, false, false, 200},     // first cycle: never slow
      {1499, false, false, 200},  // just under three periods
      {1500, false, false, 600},  // exactly three periods is slow
      {1500, true, true, 600},    // slow wins over the events
      {100, true, true, 502},     // out of bed wins over the fall
      {100, true, false, 502},
      {100, false, true, 503},
      {-5, false, false, 200},  // signed comparison
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_cycle_status(c.previous, 500, c.outOfBed, c.fall), c.expected)
        << c.previous << " " << c.outOfBed << " " << c.fall;
}

TEST(Cycle, EulaNotAcceptedStopsEarlyAndChangesNothingElse) {
  g_InitialParams.b_EulaAccepted = false;
  g_ExecutionTime = 123;
  g_StatusCode = 200;
  const int before = completed_cycles();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(do_one_analysis());
    EXPECT_EQ(g_StatusCode, 408);
  }
  EXPECT_EQ(g_ExecutionTime, 123);
  EXPECT_EQ(completed_cycles(), before);
}
