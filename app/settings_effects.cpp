/*
 * Links the settings exchange to the running application. A change is first tried by
 * accept_settings on a copy of the floor model; apply_settings then copies its records into the
 * globals and passes them on to the streams, areas, calibrator, floor model and bed counts. The
 * chessboard aid builds a change of its own and sends it through the same exchange.
 */
#include "app/settings_effects.h"

#include <syslog.h>

#include "analysis/detection_processing.h"
#include "app/state/app_state.h"
#include "geometry/Calibrator.h"
#include "geometry/distance_controller.h"
#include "output/overlay_manager.h"
#include "settings/parameter_controller.h"

void apply_stream_resolutions(const CalibrationParams& c) {
  SetOverlayStreamResolutionFromString(c.b_DetectionOverlaysOn ? c.str_DetectionOverlay : std::string("0x0"));
  SetAnonymizedStreamResolutionFromString(c.b_AnonOverlaysOn ? c.str_AnonOverlay : std::string("0x0"));
}

void apply_calibration_markers(const DetectionParams& d, const CalibrationParams& c) {
  g_calibrator.setSize(d.f_WRectM, d.f_HRectM);
  g_calibrator.setRender(c.b_ShowCalibrationMarkers);
}

bool calibrate_floor(const DetectionParams& d) {
  return g_DistanceController.calibrate(g_ParameterController.findProductName(), floor_quad(d), d.f_WRectM,
                                        d.f_HRectM);
}

std::string accept_settings(const SettingsChange& change) {
  const DetectionParams& d = change.detection;
  // Calibrating a copy leaves the model in effect untouched when the rectangle is refused.
  Distance_Controller trial = g_DistanceController;
  if (trial.calibrate(g_ParameterController.findProductName(), floor_quad(d), d.f_WRectM, d.f_HRectM)) return {};
  syslog(LOG_ERR, "Failed Calibration");
  return "XR: the floor rectangle (corners XR to YY, sides XM and YM) cannot be calibrated; "
         "place its corners on the floor in order around it";
}

void apply_settings(const SettingsChange& change) {
  const CalibrationParams& c = change.calibration;
  const DetectionParams& d = change.detection;
  g_CalibrationParams = c;
  apply_stream_resolutions(c);
  // Assigned before the two store_points calls, which are handed no record of their own.
  g_DetectionParams = d;
  parameter_io::store_points_into_AOI();
  parameter_io::store_points_into_exclusions();
  apply_calibration_markers(d, c);
  // A failure is only logged; the remaining steps still run.
  if (!calibrate_floor(d)) syslog(LOG_ERR, "Failed Calibration");
  g_InitialParams = change.initial;

  if (!d.b_DetectPatientOutOfBed)
    for (int bed = 1; bed <= 3; ++bed) DetectionProcessing::m_BedOccupants[bed] = 0;
  // Beds count from 1 and this array from 0, hence bed - 1.
  const bool active[3] = {d.b_Detection1Active, d.b_Detection2Active, d.b_Detection3Active};
  for (int bed = 1; bed <= 3; ++bed)
    if (!active[bed - 1]) DetectionProcessing::m_BedOccupants[bed] = 0;
}

bool take_chessboard_rectangle(ImageFrameSource& source) {
  // Starting from the current settings keeps everything but the floor rectangle and the marker
  // flag as it is.
  SettingsChange change = parameter_io::current_settings();
  if (!g_DistanceController.find_pattern(source, change.detection)) return false;
  change.calibration.b_ShowCalibrationMarkers = true;
  parameter_io::change_settings(change);
  return true;
}

void install_settings_effects() { parameter_io::set_listener({accept_settings, apply_settings}); }

void show_chessboard_corners(const std::vector<cv::Point2f>& corners) {
  // Clears first, or corners of an earlier board would stay among the new ones.
  OverlayManager::clearUserOverlays();
  for (const cv::Point2f& c : corners)
    OverlayManager::addUserCircle(static_cast<int>(c.x), static_cast<int>(c.y), 10, Orange, 3);
}
