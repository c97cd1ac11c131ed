#include "pose/pose_runs.h"

#include "platform/clock/cam_clock.h"

namespace {

// Run number slot (of kRunRotations) on the estimator: its skeletons into
// out and its times into runs.times[slot]. False when the run failed.
bool runOne(BodypixPoseEstimator& estimator, ImageFrameSource& frame, int slot, Skeletons& out,
            OrientationRuns& runs) {
  const bool ok = estimator.runModel(frame, kRunRotations[slot]);
  runs.times[slot] = estimator.lastRunTimes();
  if (!ok) return false;
  const gint64 t0 = cam_clock_monotonic_us();
  out = estimator.getSkeletons();
  runs.times[slot].decodeUs += cam_clock_monotonic_us() - t0;
  return true;
}

}  // namespace

int runAllOrientations(BodypixPoseEstimator& ns, BodypixPoseEstimator& ew, ImageFrameSource& frame,
                       OrientationRuns& runs) {
  runs = OrientationRuns{};
  if (!runOne(ns, frame, 0, runs.north, runs)) return 0;
  if (!runOne(ns, frame, 1, runs.south, runs)) return 180;
  if (!runOne(ew, frame, 2, runs.west, runs)) return 90;
  if (!runOne(ew, frame, 3, runs.east, runs)) return 270;
  return -1;
}
