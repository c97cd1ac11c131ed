#include "platform/clock/cam_clock.h"

#include <gtest/gtest.h>

TEST(Clock, SimulatedTimeMovesOnlyWhenAdvanced) {
  cam_clock_simulate(1'000'000'000'000);
  EXPECT_TRUE(cam_clock_is_simulated());
  EXPECT_EQ(cam_clock_realtime_us(), 1'000'000'000'000);
  const gint64 m0 = cam_clock_monotonic_us();
  cam_clock_advance_us(60'000'000);
  EXPECT_EQ(cam_clock_realtime_us(), 1'000'060'000'000);
  EXPECT_EQ(cam_clock_monotonic_us() - m0, 60'000'000);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(cam_clock_now().time_since_epoch()).count(),
            1'000'060);
  cam_clock_use_real();
  EXPECT_FALSE(cam_clock_is_simulated());
  EXPECT_NEAR(static_cast<double>(cam_clock_realtime_us()), static_cast<double>(g_get_real_time()), 1e6);
}
