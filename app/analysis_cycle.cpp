#include "app/analysis_cycle.h"

#include <syslog.h>

#include "analysis/detection_processing.h"
#include "analysis/fall_rules.h"
#include "app/cycle_metrics.h"
#include "app/state/app_state.h"
#include "output/events/event_manager.h"
#include "output/events/event_names.h"
#include "output/overlay_manager.h"
#include "platform/clock/cam_clock.h"
#include "platform/event/cam_event.h"
#include "platform/service/cam_service.h"
#include "settings/parameter_io.h"
#include "pose/bodypix_pose_estimator.h"
#include "pose/fusion.h"
#include "pose/multipose_decoder.h"
#include "pose/multipose_estimator.h"
#include "pose/pose_runs.h"
#include "pose/validator.h"
#include "video/VideoStreamSource.h"

namespace {
int nFrames = 0;
CycleStageTimes lastStageTimes;
OrientationRuns lastRuns;
}  // namespace

const OrientationRuns& last_orientation_runs() { return lastRuns; }

int completed_cycles() { return nFrames; }

const CycleStageTimes& last_cycle_stage_times() { return lastStageTimes; }

int choose_cycle_status(int previousExecutionTime, int mainLoopTime, bool outOfBedStarted, bool fallStarted) {
  if (previousExecutionTime >= 3 * mainLoopTime) return 600;
  if (outOfBedStarted) return 502;
  if (fallStarted) return 503;
  return 200;
}

namespace {

// Failure step: a model run failed, the cycle ends here.
void report_failed_run(int rotation) {
  switch (rotation) {
    case 180:
      syslog(LOG_ERR, "Error running model for 180 degree rotated frame %d", nFrames);
      break;
    case 90:
      syslog(LOG_ERR, "Error running portrait model for 90 degree rotated frame %d", nFrames);
      break;
    case 270:
      syslog(LOG_ERR, "Error running portrait model for 270 degree rotated frame %d", nFrames);
      break;
    default:
      syslog(LOG_ERR, "Error running model for frame %d", nFrames);
      break;
  }
  g_StatusCode = 401;
  if (g_EventManager) g_EventManager->sendEventStarted(kEventVideoInaccessible);
}

// The four model runs on the next frame of the source; false (the failure
// step done) when one failed or there is no source or estimator.
bool run_estimators(OrientationRuns& runs) {
  OrientationRunsResult result;  // without a source or the estimators no run can be made
  if (g_videoStreamSource && g_bodypixPoseEstimatorNS && g_bodypixPoseEstimatorEW) {
    g_videoStreamSource->setDirty();
    result = runAllOrientations(*g_bodypixPoseEstimatorNS, *g_bodypixPoseEstimatorEW, *g_videoStreamSource, runs);
  }
  if (!result) {
    report_failed_run(result.failedRotation);
    return false;
  }
  if (g_EventManager) g_EventManager->sendEventStopped(kEventVideoInaccessible);
  g_PictureArea = g_videoStreamSource->pictureArea().value_or(PictureArea{});
  return true;
}

// The skeletons of the four orientations into g_skeletons.
void fuse_skeletons(const OrientationRuns& runs) {
  g_skeletons.clear();
  g_skeletons = combineSkeletons(runs.north, runs.east, runs.south, runs.west, g_CalibrationParams.f_Sensitivity,
                                 g_modelWidth, g_modelHeight);
}

void validate_skeletons() { g_validator.validateAndRemove(g_skeletons, g_StreamWidth, g_StreamHeight); }

// The second detector's people where no confirmed skeleton is. A failed
// run costs this cycle only its people (logged); the PoseNet people stand.
// A portrait camera has none: the model's landscape input would squeeze
// the picture.
void add_second_detector_people() {
  if (!g_multiPoseEstimator || !g_videoStreamSource || g_StreamWidth < g_StreamHeight) return;
  if (!g_multiPoseEstimator->runModel(*g_videoStreamSource, g_StreamWidth, g_StreamHeight)) return;
  const Skeletons people = decodeMultiPose(g_multiPoseEstimator->people(), kMultiPosePeople, g_StreamWidth,
                                           g_StreamHeight, g_PictureArea, g_secondDetectorThreshold);
  const int added = addSecondDetectorPeople(g_skeletons, people);
  if (g_IsDevMode && !people.empty())
    syslog(LOG_INFO, "Second detector: %zu people at or above %.2f, %d added where no confirmed skeleton was",
           people.size(), static_cast<double>(g_secondDetectorThreshold), added);
}

// Areas, falls, out of bed, then the alarms.
void analyse_scene() {
  DetectionProcessing::monitor_AOI();
  DetectionProcessing::fallen_detection();
  DetectionProcessing::out_of_bed_detection();
  DetectionProcessing::manage_events();
}

void render_findings() {
  if (g_overlayManager) g_overlayManager->renderFindings();
}

// The status of a complete cycle; g_ExecutionTime is still the previous one's.
void set_cycle_status() {
  const bool outOfBed = g_EventManager && g_EventManager->isEventStarted(kEventOutOfBed);
  const bool fall = g_EventManager && g_EventManager->isEventStarted(kEventFall);
  g_StatusCode = choose_cycle_status(g_ExecutionTime, g_main_loop_time, outOfBed, fall);
}

// One cycle; true when it stopped early.
bool analyse() {
  if (!g_InitialParams.b_EulaAccepted) {
    g_StatusCode = 408;
    return true;
  }
  const gint64 tInitial = cam_clock_monotonic_us();

  OrientationRuns runs;
  if (!run_estimators(runs)) return true;

  CycleStageTimes times;
  for (int i = 0; i < 4; ++i) {
    times.frameUs += runs.times[i].frameUs;
    times.inferenceUs[i] = runs.times[i].inferUs;
    times.decodeUs += runs.times[i].decodeUs;
  }
  lastRuns = runs;

  const gint64 tFusion = cam_clock_monotonic_us();
  fuse_skeletons(runs);
  const gint64 tValidation = cam_clock_monotonic_us();
  validate_skeletons();
  const gint64 tSecond = cam_clock_monotonic_us();
  add_second_detector_people();
  const gint64 tAnalysis = cam_clock_monotonic_us();
  analyse_scene();
  const gint64 tRendering = cam_clock_monotonic_us();
  render_findings();
  const gint64 tRendered = cam_clock_monotonic_us();
  times.fusionUs = tValidation - tFusion;
  times.validationUs = tSecond - tValidation;
  times.secondDetectorUs = tAnalysis - tSecond;
  times.analysisUs = tRendering - tAnalysis;
  times.renderingUs = tRendered - tRendering;

  set_cycle_status();

  const gint64 tFinal = cam_clock_monotonic_us();
  g_ExecutionTime = static_cast<int>((tFinal - tInitial) / 1000);
  times.cycleUs = tFinal - tInitial;
  lastStageTimes = times;
  ++nFrames;
  return false;
}

}  // namespace

bool do_one_analysis() {
  const bool result = analyse();
  // The status as the ward's broker sees it (the camera's info message).
  const bool agreed = g_InitialParams.b_EulaAccepted;
  cam_event_report_armed(agreed && g_DetectionParams.b_DetectFallenPersons,
                         agreed && g_DetectionParams.b_DetectPatientOutOfBed);
  cam_event_report_status(g_StatusCode, parameter_io::status_to_string(g_StatusCode).c_str(), g_ExecutionTime);
  cycle_metrics_report(result ? nullptr : &lastStageTimes, g_StatusCode);
  // The watchdog's ping comes from the cycle itself: a cycle that stalls
  // stops it, and the service manager restarts the program.
  cam_service_alive();
  return result;
}
