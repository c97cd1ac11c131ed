// How the application puts settings into effect: the pieces that start-up
// and a saved full set of settings share, and the listener that the
// settings exchange calls for a full set (parameter_io::set_listener).
#pragma once

#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "settings/parameter_io.h"

class ImageFrameSource;

// The findings and anonymized streams of the calibration record ("0x0" for
// a stream that is off).
void apply_stream_resolutions(const CalibrationParams& c);
// The calibration stakes: the rectangle's sides and whether they are drawn.
void apply_calibration_markers(const DetectionParams& d, const CalibrationParams& c);
// Calibrates g_DistanceController on the stored floor rectangle; false when
// it cannot be calibrated.
bool calibrate_floor(const DetectionParams& d);

// Empty when the floor rectangle of the change can be calibrated (tried on a
// copy of the floor model in effect), else the refusal naming the key.
std::string accept_settings(const SettingsChange& change);
// Puts a stored full set of settings into effect, in the order of start-up:
// records, overlay streams, areas, calibration stakes, floor model; then the
// beds no longer watched lose their occupants.
void apply_settings(const SettingsChange& change);
// Hands accept_settings and apply_settings to the settings exchange.
void install_settings_effects();

// The chessboard aid: the floor rectangle from a board laid on the floor,
// with the calibration markers shown, as a change of settings
// (parameter_io::change_settings, whose refusals it passes on). False, and
// nothing changed, when no whole board is seen.
bool take_chessboard_rectangle(ImageFrameSource& source);

// Shows the chessboard corners of a calibration aid as orange circles in
// place of the earlier ones.
void show_chessboard_corners(const std::vector<cv::Point2f>& corners);
