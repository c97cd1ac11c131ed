/*
 * Reads each person's row of floats into keypoints in frame pixels, joins those into edges, and
 * keeps the resulting skeleton if it is valid. Scores are settled before the edges are built,
 * since the edges test them.
 */
#include "pose/multipose_decoder.h"

#include <algorithm>
#include <cmath>

Skeletons decodeMultiPose(const float* people, int numPeople, int frameWidth, int frameHeight,
                          const PictureArea& picture, float personThreshold) {
  Skeletons out;
  // An empty area means the whole frame; the clamps below need at least one pixel each way.
  const PictureArea area = picture.width() > 0 && picture.height() > 0 ? picture : wholeFrame(frameWidth, frameHeight);
  for (int p = 0; p < numPeople; ++p) {
    const float* v = people + static_cast<size_t>(p) * kMultiPoseValues;
    const float personScore = v[kMultiPoseScore];
    // Negated so that a NaN score, which fails the comparison, is skipped too.
    if (!(personScore >= personThreshold)) continue;
    Keypoints keypoints;
    Edges edges;
    for (BodyPart b : BodyParts) {
      // Normalised coordinates run over the whole picture: 0 is the top
      // (left) edge of the first pixel, 1 the far edge of the last.
      const float y = std::clamp(v[3 * b], 0.0f, 1.0f) * static_cast<float>(frameHeight);
      const float x = std::clamp(v[3 * b + 1], 0.0f, 1.0f) * static_cast<float>(frameWidth);
      float score = std::isfinite(v[3 * b + 2]) ? v[3 * b + 2] : 0.0f;
      // A coordinate of 1 in a 1280 wide frame gives 1280, so it is held at 1279.
      int px = std::min(static_cast<int>(x), frameWidth - 1);
      int py = std::min(static_cast<int>(y), frameHeight - 1);
      if (!area.contains(px, py)) {
        // With a picture from 160 to 1120, pixel 153 moves to 160; right and bottom are exclusive.
        score = 0.0f;
        px = std::clamp(px, area.left, area.right - 1);
        py = std::clamp(py, area.top, area.bottom - 1);
      }
      keypoints[b] = Keypoint(Point(px, py), b, score);
    }
    for (const auto& [first, second] : AllEdges) {
      const Keypoint& a = keypoints[first];
      const Keypoint& c = keypoints[second];
      // A keypoint zeroed above draws no line.
      if (a.score > kMultiPoseKeypointThreshold && c.score > kMultiPoseKeypointThreshold) edges.emplace_back(a, c);
    }
    Skeleton s(std::move(keypoints), std::move(edges), 0, personScore);
    s.bySecondDetector = true;
    if (s.isValid(frameWidth, frameHeight)) out.push_back(std::move(s));
  }
  return out;
}
