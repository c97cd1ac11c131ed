/*
 * Checks the point-in-polygon test first and then the area store built on it. The winding tests
 * cover edges and corners, both drawing directions, self-crossing and degenerate outlines, and
 * coordinates near the 32-bit limits. The store tests each build a fresh object, so they do not
 * depend on the global instance or on each other, and cover starting flags, refused identifiers,
 * switches and the floor.
 */
#include "analysis/areas/area_of_interest.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Counter-clockwise with y pointing up. The winding number of an inner point is 1 here and -1 for
// the reversed list.
const t_Polygon kSquareCcw = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};

// Takes its argument by value, so the shared constant stays unchanged.
t_Polygon reversed(t_Polygon p) {
  std::reverse(p.begin(), p.end());
  return p;
}

struct WindingCase {
  t_XYPoint p;
  bool inside;
};

class SquareWinding : public ::testing::TestWithParam<WindingCase> {};

TEST_P(SquareWinding, SameResultInBothDirections) {
  area_of_interest a;
  const WindingCase c = GetParam();
  EXPECT_EQ(a.is_winding_number_nonzero(c.p, kSquareCcw), c.inside) << c.p.x << "," << c.p.y;
  EXPECT_EQ(a.is_winding_number_nonzero(c.p, reversed(kSquareCcw)), c.inside) << c.p.x << "," << c.p.y;
}

// Edges at the smaller x or y belong to the square and those at the larger do not. Two squares
// side by side therefore share no point: (10, 5) is outside this one but inside a square starting
// at x = 10.
INSTANTIATE_TEST_SUITE_P(Edges, SquareWinding,
                         ::testing::Values(
                             // inside, and the two closed edges through the origin
                             WindingCase{{5, 5}, true}, WindingCase{{0, 0}, true}, WindingCase{{0, 5}, true},
                             WindingCase{{0, 9}, true}, WindingCase{{5, 0}, true}, WindingCase{{9, 0}, true},
                             // the two open edges and the other three corners
                             WindingCase{{10, 5}, false}, WindingCase{{5, 10}, false}, WindingCase{{10, 0}, false},
                             WindingCase{{10, 10}, false}, WindingCase{{0, 10}, false},
                             // well outside
                             WindingCase{{-1, 5}, false}, WindingCase{{5, -1}, false}, WindingCase{{11, 11}, false}));

TEST(Winding, FivePointedStarCentreIsWoundTwice) {
  // A pentagram drawn in one stroke: every second vertex of a pentagon.
  const t_Polygon star = {{100, 0}, {159, 181}, {5, 69}, {195, 69}, {41, 181}};
  area_of_interest a;
  // The edges (100, 0) to (159, 181) and (195, 69) to (41, 181) each add 1 here, so wn is 2 and
  // the test for exactly one turn fails.
  EXPECT_FALSE(a.is_winding_number_nonzero({100, 100}, star));  // centre, wound twice
  EXPECT_FALSE(a.is_winding_number_nonzero({100, 100}, reversed(star)));
  EXPECT_TRUE(a.is_winding_number_nonzero({100, 30}, star));  // in the top tip
  EXPECT_TRUE(a.is_winding_number_nonzero({100, 30}, reversed(star)));
  EXPECT_FALSE(a.is_winding_number_nonzero({0, 0}, star));
}

TEST(Winding, TooFewPointsContainNothing) {
  area_of_interest a;
  EXPECT_FALSE(a.is_winding_number_nonzero({0, 0}, {}));
  EXPECT_FALSE(a.is_winding_number_nonzero({0, 0}, {{0, 0}}));
  // With two points the outline runs along a line and back, so whatever one edge adds the other
  // takes away.
  EXPECT_FALSE(a.is_winding_number_nonzero({0, 0}, {{0, 0}, {10, 10}}));
  EXPECT_FALSE(a.is_winding_number_nonzero({5, 5}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}));
}

TEST(Winding, HugeCoordinatesDoNotOverflow) {
  area_of_interest a;
  const t_Polygon big = {{-2000000000, -2000000000}, {2000000000, -2000000000}, {2000000000, 2000000000},
                         {-2000000000, 2000000000}};
  EXPECT_TRUE(a.is_winding_number_nonzero({0, 0}, big));
  // For the left edge the differences reach 4.1e9 and t is 1.64e19, above the 64-bit limit of
  // about 9.2e18. A wrapped negative value would count as a crossing and put the point inside.
  EXPECT_FALSE(a.is_winding_number_nonzero({2100000000, 0}, big));
}

TEST(AreaOfInterest, InitialFlags) {
  area_of_interest a;
  // Bed 1 starts switched on although its outline is still empty, so it detects nothing until one
  // is set.
  EXPECT_TRUE(a.get_detection_active(1));
  EXPECT_FALSE(a.get_detection_active(2));
  EXPECT_FALSE(a.get_detection_active(3));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(a.get_exclusion_active(i));
    EXPECT_TRUE(a.get_detection(i).empty());
    EXPECT_TRUE(a.get_exclusion(i).empty());
  }
  EXPECT_TRUE(a.get_floor().empty());
}

TEST(AreaOfInterest, InactiveBedDetectsNothing) {
  area_of_interest a;
  ASSERT_TRUE(a.set_detection(2, kSquareCcw));
  // Setting an outline does not switch the bed on; the two are independent.
  EXPECT_FALSE(a.is_detected(2, {5, 5}));
  ASSERT_TRUE(a.set_detection_active(2, true));
  EXPECT_TRUE(a.is_detected(2, {5, 5}));
  EXPECT_FALSE(a.is_detected(2, {15, 5}));
  // Switching off keeps the outline.
  ASSERT_TRUE(a.set_detection_active(2, false));
  EXPECT_FALSE(a.is_detected(2, {5, 5}));
  EXPECT_EQ(a.get_detection(2).size(), 4u);
}

TEST(AreaOfInterest, IdentifiersOutsideOneToThree) {
  area_of_interest a;
  a.set_detection(1, kSquareCcw);
  // The values next to the valid range on both sides, and a negative one.
  for (int id : {0, 4, -1}) {
    EXPECT_FALSE(a.set_detection(id, kSquareCcw)) << id;
    EXPECT_FALSE(a.set_detection_active(id, true)) << id;
    EXPECT_FALSE(a.set_exclusion(id, kSquareCcw)) << id;
    EXPECT_FALSE(a.set_exclusion_active(id, true)) << id;
    // The getter answers true for an unknown identifier, yet is_detected below is false for it, so
    // the flag alone does not show that a bed exists.
    EXPECT_TRUE(a.get_detection_active(id)) << id;
    EXPECT_TRUE(a.get_exclusion_active(id)) << id;
    EXPECT_TRUE(a.get_detection(id).empty()) << id;
    EXPECT_TRUE(a.get_exclusion(id).empty()) << id;
    EXPECT_FALSE(a.is_detected(id, {5, 5})) << id;
  }
  // Nothing else changed.
  EXPECT_TRUE(a.is_detected(1, {5, 5}));
  for (int i = 2; i <= 3; ++i) EXPECT_TRUE(a.get_detection(i).empty());
  EXPECT_FALSE(a.is_excluded({5, 5}));
}

TEST(AreaOfInterest, ExclusionCountsOnlyWhenActive) {
  area_of_interest a;
  a.set_exclusion(1, {{100, 100}, {200, 100}, {200, 200}, {100, 200}});
  a.set_exclusion(2, kSquareCcw);
  a.set_exclusion_active(1, true);
  // Area 1 is on but does not contain the point, and area 2 contains it but is off; an exclusion
  // needs both in the same area.
  EXPECT_FALSE(a.is_excluded({5, 5}));  // inside 2, which is off
  EXPECT_TRUE(a.is_excluded({150, 150}));
  a.set_exclusion_active(2, true);
  EXPECT_TRUE(a.is_excluded({5, 5}));
  a.set_exclusion_active(1, false);
  EXPECT_FALSE(a.is_excluded({150, 150}));
}

TEST(AreaOfInterest, FloorOutline) {
  area_of_interest a;
  EXPECT_FALSE(a.is_floored({0, 0}));
  EXPECT_FALSE(a.is_floored({5, 5}));
  EXPECT_TRUE(a.set_floor(kSquareCcw));
  EXPECT_TRUE(a.is_floored({5, 5}));
  EXPECT_FALSE(a.is_floored({50, 5}));
  // The floor has no switch, so storing an empty outline is the way to turn it off.
  EXPECT_TRUE(a.set_floor({}));
  EXPECT_FALSE(a.is_floored({5, 5}));
}

}  // namespace
