// The four model runs of one analysis frame: the NS estimator on the frame
// as delivered and turned by 180 degrees, the EW estimator turned by 90 and
// 270 degrees. All four see the same frame of the source.
//
// Takes: the two estimators and the frame source (arguments only).
// Gives: the skeletons of each run in the unturned frame's coordinates and
//        each run's times (OrientationRuns), or the first failed rotation.
#pragma once

#include "pose/bodypix_pose_estimator.h"
#include "pose/skeleton.h"
#include "video/ImageFrameSource.h"

// The order in which the runs are made.
inline constexpr int kRunRotations[4] = {0, 180, 90, 270};

struct OrientationRuns {
  Skeletons north;  // 0 degrees
  Skeletons east;   // 270
  Skeletons south;  // 180
  Skeletons west;   // 90
  // How long each run took, in the order of kRunRotations; its decode part
  // includes handing out the skeletons.
  BodypixPoseEstimator::RunTimes times[4];
};

// What runAllOrientations did: all four runs made, or the rotation of the
// first run that failed.
struct OrientationRunsResult {
  bool allRan = false;
  int failedRotation = 0;  // one of kRunRotations when !allRan
  explicit operator bool() const { return allRan; }
};

// Runs the four orientations in the order of kRunRotations and stops at the
// first failed run (its estimator has logged why). Never throws.
OrientationRunsResult runAllOrientations(BodypixPoseEstimator& ns, BodypixPoseEstimator& ew, ImageFrameSource& frame,
                                         OrientationRuns& runs);
