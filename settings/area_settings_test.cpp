/*
 * Checks that the corner numbers and switches in g_DetectionParams arrive in g_AreaofInterest as
 * polygons and flags. Each test fills the global record, calls one of the two store functions of
 * parameter_io, then asks the area object for points, flags or whether it contains a point. Both
 * globals outlive a single test, so the fixture resets them before and after each one.
 */
#include <gtest/gtest.h>

#include "analysis/areas/area_of_interest.h"
#include "app/state/app_state.h"
#include "settings/parameter_io.h"

namespace {

class AreaSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy has to come before the reset below, because TearDown hands this record back to the
    // global.
    saved = g_DetectionParams;
    g_DetectionParams = DetectionParams();
    g_AreaofInterest = area_of_interest();
  }
  void TearDown() override {
    g_DetectionParams = saved;
    g_AreaofInterest = area_of_interest();
  }
  DetectionParams saved;
};

// Consecutive values make every coordinate different, so a shifted point or a swapped x and y
// shows up in the comparisons.
void fill(int* a, int n, int base) {
  for (int i = 0; i < n; ++i) a[i] = base + i;
}

struct FloorCase {
  int controlPoints;
  size_t expectedPoints;
};

class FloorPoints : public AreaSettings, public ::testing::WithParamInterface<FloorCase> {};

TEST_P(FloorPoints, CountFollowsTheControlPoints) {
  // Sixteen numbers cover all eight possible points: point k is (100 + 2k, 101 + 2k), so point 5
  // must read (110, 111).
  fill(g_DetectionParams.i_Floor, 16, 100);
  g_DetectionParams.i_FloorControlPoints = GetParam().controlPoints;
  parameter_io::store_points_into_AOI();
  const t_Polygon floor = g_AreaofInterest.get_floor();
  ASSERT_EQ(floor.size(), GetParam().expectedPoints);
  for (size_t k = 0; k < floor.size(); ++k) {
    EXPECT_EQ(floor[k].x, static_cast<int>(100 + 2 * k));
    EXPECT_EQ(floor[k].y, static_cast<int>(101 + 2 * k));
  }
}

// The cases sit on both sides of each step at 4, 6 and 8, with a negative count and one above 8 at
// the end.
INSTANTIATE_TEST_SUITE_P(Counts, FloorPoints,
                         ::testing::Values(FloorCase{0, 4}, FloorCase{4, 4}, FloorCase{5, 6}, FloorCase{6, 6},
                                           FloorCase{7, 6}, FloorCase{8, 8}, FloorCase{-3, 4}, FloorCase{9, 6}));

TEST_F(AreaSettings, BedsTakeFourPointsAndTheirFlags) {
  fill(g_DetectionParams.i_Detection1, 16, 10);
  fill(g_DetectionParams.i_Detection2, 16, 20);
  fill(g_DetectionParams.i_Detection3, 16, 30);
  g_DetectionParams.b_Detection1Active = false;
  g_DetectionParams.b_Detection2Active = true;
  g_DetectionParams.b_Detection3Active = false;
  parameter_io::store_points_into_AOI();
  const int bases[] = {10, 20, 30};
  for (int n = 1; n <= 3; ++n) {
    const t_Polygon bed = g_AreaofInterest.get_detection(n);
    ASSERT_EQ(bed.size(), 4u) << n;
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(bed[k].x, bases[n - 1] + 2 * k);
      EXPECT_EQ(bed[k].y, bases[n - 1] + 2 * k + 1);
    }
  }
  // A bed switched off keeps its polygon.
  EXPECT_FALSE(g_AreaofInterest.get_detection_active(1));
  EXPECT_TRUE(g_AreaofInterest.get_detection_active(2));
  EXPECT_FALSE(g_AreaofInterest.get_detection_active(3));
}

TEST_F(AreaSettings, ExclusionsTakeFourPointsAndTheirFlags) {
  const int ex2[8] = {0, 0, 10, 0, 10, 10, 0, 10};
  std::copy(ex2, ex2 + 8, g_DetectionParams.i_Exclusion2);
  g_DetectionParams.b_Exclusion2Active = true;
  parameter_io::store_points_into_exclusions();
  EXPECT_EQ(g_AreaofInterest.get_exclusion(2).size(), 4u);
  // Area 1 was neither filled nor switched on here, yet it gets its four points as well.
  EXPECT_EQ(g_AreaofInterest.get_exclusion(1).size(), 4u);
  EXPECT_TRUE(g_AreaofInterest.is_excluded({5, 5}));
  EXPECT_FALSE(g_AreaofInterest.get_exclusion_active(1));
  EXPECT_TRUE(g_AreaofInterest.get_exclusion_active(2));
  // Only the flag changes and the corners stay, so the different answer for (5, 5) must come from
  // the flag.
  g_DetectionParams.b_Exclusion2Active = false;
  parameter_io::store_points_into_exclusions();
  EXPECT_FALSE(g_AreaofInterest.is_excluded({5, 5}));
}

TEST_F(AreaSettings, AllZeroCornersContainNothing) {
  // The area is switched on so that its flag cannot be the reason for the answer below.
  g_DetectionParams.b_Detection1Active = true;
  parameter_io::store_points_into_AOI();
  EXPECT_FALSE(g_AreaofInterest.is_detected(1, {0, 0}));
  EXPECT_FALSE(g_AreaofInterest.is_floored({0, 0}));
}

TEST_F(AreaSettings, RebuildReplacesEarlierCorners) {
  g_DetectionParams.b_Detection2Active = true;
  const int first[8] = {0, 0, 10, 0, 10, 10, 0, 10};
  std::copy(first, first + 8, g_DetectionParams.i_Detection2);
  parameter_io::store_points_into_AOI();
  EXPECT_TRUE(g_AreaofInterest.is_detected(2, {5, 5}));
  const int second[8] = {100, 100, 200, 100, 200, 200, 100, 200};
  std::copy(second, second + 8, g_DetectionParams.i_Detection2);
  parameter_io::store_points_into_AOI();
  // (5, 5) lies inside the first square but outside the second, which spans 100 to 200, so old
  // corners left in place would fail here.
  EXPECT_FALSE(g_AreaofInterest.is_detected(2, {5, 5}));
  EXPECT_TRUE(g_AreaofInterest.is_detected(2, {150, 150}));
}

}  // namespace
