#include "app/analysis_cycle.h"

#include <syslog.h>

#include "analysis/detection_processing.h"
#include "app/app_state.h"
#include "output/event_manager.h"
#include "output/overlay_manager.h"
#include "platform/clock/cam_clock.h"

namespace {
int nFrames = 0;
}  // namespace

int completed_cycles() { return nFrames; }

int choose_cycle_status(int previousExecutionTime, int mainLoopTime, bool outOfBedStarted, bool fallStarted) {
  if (previousExecutionTime >= 3 * mainLoopTime) return 600;
  if (outOfBedStarted) return 502;
  if (fallStarted) return 503;
  return 200;
}

bool do_one_analysis() {
  if (!g_InitialParams.b_EulaAccepted) {
    g_StatusCode = 408;
    return true;
  }
  const gint64 tInitial = cam_clock_monotonic_us();

  // STAGE frame+pose: mark the video source dirty, run the NS estimator at 0
  // and 180 degrees and the EW estimator at 90 and 270 degrees; on a failed
  // run log its message with nFrames, set 401, start "Video Stream
  // Inaccessible" and return true; after four good runs stop that event.

  // STAGE fusion: g_skeletons = combineSkeletons(north, east, south, west, ...)

  // STAGE validation: g_validator.validateAndRemove(g_skeletons, ...)

  DetectionProcessing::monitor_AOI();
  DetectionProcessing::fallen_detection();
  DetectionProcessing::out_of_bed_detection();
  DetectionProcessing::manage_events();

  if (g_overlayManager) g_overlayManager->renderFindings();

  const bool outOfBed = g_EventManager && g_EventManager->isEventStarted("Patient Out of Bed");
  const bool fall = g_EventManager && g_EventManager->isEventStarted("Fall Detected");
  g_StatusCode = choose_cycle_status(g_ExecutionTime, g_main_loop_time, outOfBed, fall);

  const gint64 tFinal = cam_clock_monotonic_us();
  g_ExecutionTime = static_cast<int>((tFinal - tInitial) / 1000);
  ++nFrames;
  return false;
}
