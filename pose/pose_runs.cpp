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

OrientationRunsResult runAllOrientations(BodypixPoseEstimator& ns, BodypixPoseEstimator& ew, ImageFrameSource& frame,
                                         OrientationRuns& runs) {
  runs = OrientationRuns{};
  Skeletons* outs[4] = {&runs.north, &runs.south, &runs.west, &runs.east};
  for (int slot = 0; slot < 4; ++slot)
    if (!runOne(slot < 2 ? ns : ew, frame, slot, *outs[slot], runs)) return {false, kRunRotations[slot]};
  return {true, 0};
}
