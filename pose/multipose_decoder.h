// The people of the multi-person model (MoveNet MultiPose Lightning), read
// from its output.
//
// Takes: the model's output, six people of 56 floats each (17 keypoints as
// row, column, score, the rows and columns normalised to 0..1 of the
// picture the model saw; then the person's box ymin, xmin, ymax, xmax and
// the person's score); the frame the picture was scaled from (the model
// sees the whole unturned frame, scaled in each direction on its own); the
// camera's picture within that frame; the person threshold.
// Gives: one skeleton a person scoring at least the threshold, in pixels of
// the frame, in the model's order (best first), marked as found by the
// second detector with rotation 0. Keypoints outside the camera's picture
// get score 0 (as the PoseNet estimator's do). A skeleton that fails
// Skeleton::isValid for the frame is left out, as the estimator leaves
// its own out.
#pragma once

#include "pose/skeleton.h"
#include "video/picture_area.h"

inline constexpr int kMultiPosePeople = 6;
inline constexpr int kMultiPoseValues = 17 * 3 + 5;
// Indices into one person's values.
inline constexpr int kMultiPoseBox = 17 * 3;      // ymin, xmin, ymax, xmax
inline constexpr int kMultiPoseScore = 17 * 3 + 4;

// The lowest keypoint score that draws a line of the stick figure, as for
// the PoseNet estimator's skeletons.
inline constexpr float kMultiPoseKeypointThreshold = 0.1f;

// The person score from which the second detector's people count (set on
// the recordings of docs/rooms.md).
inline constexpr float kSecondDetectorThreshold = 0.1f;

Skeletons decodeMultiPose(const float* people, int numPeople, int frameWidth, int frameHeight,
                          const PictureArea& picture, float personThreshold);
