// Circles that the application hands to the overlays to draw on every stream
// (the chessboard corners of the intrinsic check).
//
// Takes: circles in analysis-image pixels, through
//        OverlayManager::addUserCircle and clearUserOverlays (overlay_manager.h,
//        defined in user_circles.cpp); at most MAX_USER_CIRCLES are kept.
// Gives: the table g_UserCircles with its count g_nUserCircles, which the
//        findings rendering draws.
#pragma once

#include <cstdint>

typedef struct _UserCircle {
  int32_t cx = 0;
  int32_t cy = 0;
  int32_t radius = 0;
  int32_t colorIndex = 0;
  int32_t lineWidth = 0;
} UserCircle;

constexpr int MAX_USER_CIRCLES = 256;
extern UserCircle g_UserCircles[MAX_USER_CIRCLES];
extern int g_nUserCircles;
