// Everything drawn on the room: beds, exclusion areas, floor outline, floor
// calibration rectangle, and the switches of the two detections. Points are
// integer pixels of the analysis frame, stored as x0, y0, x1, y1, ...
#pragma once

typedef struct _DetectionParams {
  int i_Detection1[16] = {};  // bed outlines: 4 corners, the rest unused
  int i_Detection2[16] = {};
  int i_Detection3[16] = {};
  bool b_Detection1Active = false;
  bool b_Detection2Active = false;
  bool b_Detection3Active = false;
  bool b_DetectPatientOutOfBed = false;
  bool b_DetectFallenPersons = false;
  int i_OutOfBedSeconds = 0;
  int i_Exclusion1[8] = {};
  int i_Exclusion2[8] = {};
  int i_Exclusion3[8] = {};
  bool b_Exclusion1Active = false;
  bool b_Exclusion2Active = false;
  bool b_Exclusion3Active = false;
  int i_FallCalibration[8] = {};  // floor rectangle P0..P3 as x, y pairs
  float f_WRectM = 0.0f;          // its width, metres
  float f_HRectM = 0.0f;          // its depth, metres
  int i_Floor[16] = {};           // floor outline, up to 8 points
  int i_FloorControlPoints = 0;   // 4, 6 or 8
} DetectionParams;
