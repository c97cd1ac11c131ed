// What a floor calibration rectangle implies, before it is saved: the floor
// model is calibrated on a copy (the same calibration a save performs) and
// read back in plain terms, with a warning for each thing that would keep
// the fall rule from working, naming what to fix.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "settings/records/detection_params.h"

struct CalibrationCheck {
  bool calibrated = false;
  // Height of the camera above the floor, metres.
  std::optional<float> camera_height_m;
  // The floor length (shoulders to ankles, as the fall rule measures it) of
  // a 1.7 m person lying across the middle of the floor, metres and pixels.
  std::optional<float> lying_length_m;
  std::optional<float> lying_length_px;
  // How far the camera model puts the rectangle's corners from where they
  // are drawn, in pixels (the largest of the four).
  std::optional<float> corner_error_px;
  std::vector<std::string> facts;     // plain sentences
  std::vector<std::string> warnings;  // each names what to fix
};

// The lying length the fall rule accepts (metres, exclusive).
constexpr float kLyingLengthMin = 0.6f;
constexpr float kLyingLengthMax = 2.0f;
// Camera heights no room camera has: below, or above (metres).
constexpr float kCameraHeightMin = 0.5f;
constexpr float kCameraHeightMax = 5.0f;
// How far the height the floor model gives may be from the height the
// installer measured (a share of the measured height).
constexpr float kCameraHeightTolerance = 0.2f;

// The calibration rectangle, sides and floor outline of d on a frame of
// width x height pixels, for the camera model product; measured_height_m
// is the camera's height above the floor as the installer measured it, when
// given (the floor model cannot know it otherwise: a rectangle drawn right
// with both sides twice their length gives a camera twice as high).
CalibrationCheck check_calibration(const DetectionParams& d, const std::string& product, int width, int height,
                                   std::optional<float> measured_height_m = std::nullopt);

// As JSON: {"calibrated":true,"camera_height_m":2.61,...,"facts":[...],"warnings":[...]}
std::string calibration_check_json(const CalibrationCheck& check);
