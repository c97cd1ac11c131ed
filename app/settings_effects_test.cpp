/*
 * Checks through the global circle list that corners become circles of the right place, style and
 * number, and that a new call replaces what was shown before.
 */
#include "app/settings_effects.h"

#include <gtest/gtest.h>

#include <vector>

#include "output/overlay_manager.h"

namespace {

TEST(ShowChessboardCorners, CirclesOfThisViewReplaceTheEarlierOnes) {
  OverlayManager::clearUserOverlays();
  OverlayManager::addUserCircle(1, 2, 30, Red, 2);
  std::vector<cv::Point2f> corners;
  // The corners run from x = 100.7 to 153.7. The fractions show that positions are cut, not
  // rounded: 100.7 must give 100 and the last corner 153.
  for (int i = 0; i < 54; ++i) corners.emplace_back(100.7f + static_cast<float>(i), 50.2f);
  show_chessboard_corners(corners);
  ASSERT_EQ(g_nUserCircles, 54);
  EXPECT_EQ(g_UserCircles[0].cx, 100);
  EXPECT_EQ(g_UserCircles[0].cy, 50);
  EXPECT_EQ(g_UserCircles[0].radius, 10);
  EXPECT_EQ(g_UserCircles[0].colorIndex, Orange);
  EXPECT_EQ(g_UserCircles[0].lineWidth, 3);
  EXPECT_EQ(g_UserCircles[53].cx, 153);

  show_chessboard_corners({});
  EXPECT_EQ(g_nUserCircles, 0) << "a view without a board clears the circles";
}

}  // namespace
