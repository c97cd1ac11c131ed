/*
 * Checks the simulated clocks against exact values and the time formatting against a table of edge
 * cases. The clock state is shared by the whole process, so the first test switches it on and back
 * off itself.
 */
#include "platform/clock/cam_clock.h"

#include <gtest/gtest.h>

TEST(Clock, SimulatedTimeMovesOnlyWhenAdvanced) {
  cam_clock_simulate(1'000'000'000'000);
  EXPECT_TRUE(cam_clock_is_simulated());
  EXPECT_EQ(cam_clock_realtime_us(), 1'000'000'000'000);
  // Only the difference is compared, so the test does not depend on where the monotonic clock
  // starts.
  const gint64 m0 = cam_clock_monotonic_us();
  cam_clock_advance_us(60'000'000);
  // 60'000'000 microseconds are 60 seconds, added to a start of 1'000'000 seconds.
  EXPECT_EQ(cam_clock_realtime_us(), 1'000'060'000'000);
  EXPECT_EQ(cam_clock_monotonic_us() - m0, 60'000'000);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(cam_clock_now().time_since_epoch()).count(),
            1'000'060);
  cam_clock_use_real();
  EXPECT_FALSE(cam_clock_is_simulated());
  // The two clock readings happen one after the other, so they may differ by up to a second.
  EXPECT_NEAR(static_cast<double>(cam_clock_realtime_us()), static_cast<double>(g_get_real_time()), 1e6);
}

TEST(Clock, FormatsTimesAsIso8601InUtc) {
  struct Case {
    gint64 us;
    int digits;
    const char* text;
  };
  const Case cases[] = {
      {0, 6, "1970-01-01T00:00:00.000000Z"},
      {1'766'054'467'250'999, 6, "2025-12-18T10:41:07.250999Z"},
      {1'766'054'467'250'999, 3, "2025-12-18T10:41:07.250Z"},  // truncated, not rounded
      {1'766'054'467'999'999, 0, "2025-12-18T10:41:07Z"},
      {-1, 6, "1969-12-31T23:59:59.999999Z"},                  // before the epoch: the second before
      {1'000'000, 9, "1970-01-01T00:00:01.000000Z"},            // at most microseconds
  };
  for (const Case& c : cases) EXPECT_EQ(cam_clock_iso8601_utc(c.us, c.digits), c.text) << c.us;
  EXPECT_EQ(cam_clock_iso8601_utc(G_MAXINT64), "");
}
