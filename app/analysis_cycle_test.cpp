#include "app/analysis_cycle.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/state/app_state.h"
#include "tests/support/notify_socket.h"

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

// The watchdog's ping is sent by the cycle itself: one per cycle, and none
// while the main loop turns without cycles (a cycle that is held).
TEST(Cycle, EachCyclePingsTheWatchdogAndNothingElseDoes) {
  using namespace std::chrono_literals;
  ostrel_test::NotifySocket manager;
  const std::string env = manager.env();
  setenv("NOTIFY_SOCKET", env.substr(env.find('=') + 1).c_str(), 1);
  g_InitialParams.b_EulaAccepted = false;  // the quickest cycle
  for (int i = 0; i < 3; ++i) do_one_analysis();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.next(1s).value_or("(none)"), "WATCHDOG=1") << i;
  // The loop runs its timers for a while, without a cycle.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(300, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  EXPECT_FALSE(manager.next(200ms).has_value());
  unsetenv("NOTIFY_SOCKET");
}
