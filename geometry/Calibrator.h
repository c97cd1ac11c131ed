// Calibration stakes: four virtual one-metre stakes standing on the corners
// of the floor-calibration rectangle, for checking the floor model by eye.
#pragma once

#include <opencv2/core.hpp>
#include <string>

class Calibrator {
 public:
  enum Corner { TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3 };

  Calibrator() = default;

  // The rectangle's sides in metres (world x and y extent).
  void setSize(float width, float height);
  void getSize(float& width, float& height) const;
  bool isInitialized() const { return _isInitialized; }
  bool shouldRender() const { return _render; }
  void setRender(bool render) { _render = render; }

  // Screen positions (analysis-image pixels) of the foot (x0, y0) and the top
  // (x1, y1) of the stake on a corner. False before setSize, for an unknown
  // corner, or while the floor model is not calibrated.
  bool getStakeScreenCoordinates(Corner corner, int& x0, int& y0, int& x1, int& y1) const;
  // The same for a stake at world floor point (x, y), metres.
  bool getStakeScreenCoordinates(float x, float y, int& x0, int& y0, int& x1, int& y1) const;

 private:
  float _width = 0.0f;
  float _height = 0.0f;
  bool _isInitialized = false;
  bool _render = false;
};

extern Calibrator g_calibrator;

// Logs a 32-bit float matrix: its size, then one line per row.
void logMatrixf2(const std::string& name, const cv::Mat& matrix);
