#include "pose/pose_runs.h"

int runAllOrientations(BodypixPoseEstimator& ns, BodypixPoseEstimator& ew, ImageFrameSource& frame,
                       OrientationRuns& runs) {
  runs = OrientationRuns{};
  if (!ns.runModel(frame, 0)) return 0;
  runs.north = ns.getSkeletons();
  if (!ns.runModel(frame, 180)) return 180;
  runs.south = ns.getSkeletons();
  if (!ew.runModel(frame, 90)) return 90;
  runs.west = ew.getSkeletons();
  if (!ew.runModel(frame, 270)) return 270;
  runs.east = ew.getSkeletons();
  return -1;
}
