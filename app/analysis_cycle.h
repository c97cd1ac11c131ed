// One analysis cycle: the newest frame through estimation, fusion,
// validation, detection processing, events and overlays, then the status.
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
