/*
 * Turns a stake on the floor rectangle into two screen points. A corner is first mapped to a world
 * floor point from the stored sides, then foot and top are projected through the shared
 * g_DistanceController. Both setSize and a calibrated floor model are therefore needed before a
 * stake can be drawn.
 */
#include "geometry/Calibrator.h"

#include <cmath>
#include <opencv2/core.hpp>

#include "geometry/distance_controller.h"

Calibrator g_calibrator;

void Calibrator::setSize(float width, float height) {
  _width = width;
  _height = height;
  _isInitialized = true;
}

void Calibrator::getSize(float& width, float& height) const {
  width = _width;
  height = _height;
}

bool Calibrator::getStakeScreenCoordinates(Calibrator::Corner corner, int& x0, int& y0, int& x1, int& y1) const {
  if (!_isInitialized) return false;
  switch (corner) {
    case TopLeft: return getStakeScreenCoordinates(0.0f, 0.0f, x0, y0, x1, y1);
    case TopRight: return getStakeScreenCoordinates(_width, 0.0f, x0, y0, x1, y1);
    case BottomLeft: return getStakeScreenCoordinates(0.0f, _height, x0, y0, x1, y1);
    case BottomRight: return getStakeScreenCoordinates(_width, _height, x0, y0, x1, y1);
  }
  // Reached by a value outside the enum, such as 4 cast to Corner.
  return false;
}

bool Calibrator::getStakeScreenCoordinates(float x, float y, int& x0, int& y0, int& x1, int& y1) const {
  if (!g_DistanceController.isCalibrated()) return false;
  // Negative z is above the floor.
  const cv::Point2f foot = g_DistanceController.world_to_screen_point(cv::Point3f(x, y, 0.0f));
  const cv::Point2f top = g_DistanceController.world_to_screen_point(cv::Point3f(x, y, -1.0f));
  // A projection that is no number or lies far outside any image (a point
  // behind the camera) cannot be turned into pixels.
  for (float v : {foot.x, foot.y, top.x, top.y})
    if (!std::isfinite(v) || std::fabs(v) > 1.0e6f) return false;
  // The outputs are written only once both points have passed, so a false return leaves them
  // untouched. The cast cuts the fraction: 12.9 becomes 12.
  x0 = static_cast<int>(foot.x);
  y0 = static_cast<int>(foot.y);
  x1 = static_cast<int>(top.x);
  y1 = static_cast<int>(top.y);
  return true;
}
