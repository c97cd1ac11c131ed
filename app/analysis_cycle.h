// One analysis cycle: the newest frame through estimation, fusion,
// validation, detection processing, events and overlays, then the status.
//
// The stages, in order, each named by what it takes and gives (the
// process-wide globals of app/state/app_state.h and the modules' owners):
//   1. estimation (pose/pose_runs.h)
//      takes g_videoStreamSource, g_bodypixPoseEstimatorNS/EW;
//      gives the four runs (OrientationRuns, kept as last_orientation_runs),
//      g_PictureArea; on a failed run g_StatusCode 401 and
//      "Video Stream Inaccessible" started, and the cycle ends there.
//   2. fusion (pose/fusion.h)
//      takes the runs, g_CalibrationParams.f_Sensitivity; gives g_skeletons.
//   3. validation (pose/validator.h)
//      takes g_skeletons, g_StreamWidth/Height, the high-quality frame;
//      gives g_skeletons without the people the validator did not confirm.
//   4. second detector (pose/multipose_estimator.h, multipose_decoder.h,
//      fusion.h addSecondDetectorPeople)
//      takes g_multiPoseEstimator, g_videoStreamSource, g_PictureArea,
//      g_secondDetectorThreshold, g_skeletons; gives g_skeletons with its
//      people where no confirmed skeleton overlaps them (none for a
//      portrait frame; a failed run adds none and the cycle goes on).
//   5. analysis (analysis/detection_processing.h)
//      takes g_skeletons, the areas, the floor model, g_DetectionParams;
//      gives g_findingsHistory, the bed occupants and the alarm events.
//   6. rendering (output/overlay_manager.h): a redraw of the overlays,
//      which read the findings when the service paints.
//   7. status: g_StatusCode from the events and g_ExecutionTime (the
//      previous cycle's); then g_ExecutionTime and the stage times of this
//      cycle (last_cycle_stage_times), the status and the armed switches
//      reported to the event service, and the watchdog's ping.
#pragma once

#include <cstdint>

#include "pose/pose_runs.h"

// Runs one cycle. false after a complete cycle, true when it stopped early
// (EULA not accepted, or a model run failed).
bool do_one_analysis();

// The status of a complete cycle from the previous cycle's duration and the
// alarm events: 600 (slow) before 502 (out of bed) before 503 (fall) before 200.
int choose_cycle_status(int previousExecutionTime, int mainLoopTime, bool outOfBedStarted, bool fallStarted);

// Number of completed cycles.
int completed_cycles();

// How long the stages of the last complete cycle took, in microseconds of
// the platform's monotonic clock (all 0 before the first complete cycle, or
// while the clock is simulated).
struct CycleStageTimes {
  int64_t frameUs = 0;          // the four frame reads and conversions
  int64_t inferenceUs[4] = {};  // the model runs on the frame turned by 0, 180, 90 and 270 degrees
  int64_t decodeUs = 0;         // dequantising and decoding the four outputs into skeletons
  int64_t fusionUs = 0;
  int64_t validationUs = 0;
  int64_t secondDetectorUs = 0;  // the multi-person model's run, decoding and fusion
  int64_t analysisUs = 0;       // areas, fall, out of bed and events
  int64_t renderingUs = 0;      // the overlays
  int64_t cycleUs = 0;          // the whole cycle
};
const CycleStageTimes& last_cycle_stage_times();

// The four model runs of the last cycle that made them (for diagnostics).
const OrientationRuns& last_orientation_runs();
