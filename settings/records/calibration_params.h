// Detection sensitivity, tracker patience, overlay choices, calibration
// markers and wheelchair handling.
#pragma once

#include <string>

typedef struct _CalibrationParams {
  float f_Sensitivity = 0.0f;          // pose fusion score threshold, 0 to 1
  int i_MaxDisappeared = 0;            // cycles a tracked person may be missed
  bool b_DetectionOverlaysOn = false;  // draw findings on the overlay stream
  bool b_AnonOverlaysOn = false;       // draw on the anonymized stream
  std::string str_DetectionOverlay;    // overlay stream resolution, "1920x1080"
  std::string str_AnonOverlay;         // anonymized stream resolution
  bool b_ShowCalibrationMarkers = false;
  bool b_Wheelchairs = false;  // a low head may mean sitting in a wheelchair
} CalibrationParams;
