/*
 * Puts the skeletons of all four runs into one list and shrinks it by repeatedly taking the
 * closest pair, which is either merged or loses its weaker member. getDistance decides closeness
 * from the score-weighted keypoint gaps, reduced by the box overlap from getIOS. The score and
 * superior filter runs only after clustering. addSecondDetectorPeople is a separate step that uses
 * getIOS alone. It and clusterSkeletons change the caller's vector in place.
 */
#include "pose/fusion.h"

#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <limits>

// Shoulders and hips hold 32 of the total 54. Every part in BodyParts needs an entry, since
// getDistance looks it up with at(), which throws on a missing key.
const BodyPartWeights bodyPartWeights = {
    {Nose, 2.0f},          {LeftEye, 1.0f},   {RightEye, 1.0f},   {LeftEar, 1.0f},     {RightEar, 1.0f},
    {LeftShoulder, 8.0f},  {RightShoulder, 8.0f}, {LeftElbow, 1.0f}, {RightElbow, 1.0f}, {LeftWrist, 1.0f},
    {RightWrist, 1.0f},    {LeftHip, 8.0f},   {RightHip, 8.0f},   {LeftKnee, 4.0f},    {RightKnee, 4.0f},
    {LeftAnkle, 2.0f},     {RightAnkle, 2.0f},
};

namespace {

const Keypoint& keypointOf(const Skeleton& s, BodyPart part) {
  // Static because the function returns a reference, which must outlive the call.
  static const Keypoint kMissing;
  auto it = s.keypoints.find(part);
  return it == s.keypoints.end() ? kMissing : it->second;
}

// Removes the lower-scoring of S[i] and S[j]; on equal scores the earlier.
void removeWeaker(Skeletons& S, int i, int j) {
  if (S[i].score > S[j].score)
    S.erase(S.begin() + j);
  else
    S.erase(S.begin() + i);
}

}  // namespace

Skeletons combineSkeletons(const Skeletons& north, const Skeletons& east, const Skeletons& south,
                           const Skeletons& west, float aiThreshold, int modelWidth, int modelHeight) {
  Skeletons all;
  all.reserve(north.size() + east.size() + south.size() + west.size());
  for (const Skeletons* list : {&north, &east, &south, &west}) all.insert(all.end(), list->begin(), list->end());
  clusterSkeletons(all);
  Skeletons kept;
  for (const Skeleton& s : all) {
    // Merged scores are sums, so two runs at 0.3 and 0.4 pass a threshold of 0.5 together though
    // neither would alone.
    if (s.score > aiThreshold && s.hasSuperior) kept.push_back(s);
  }
  return kept;
}

void clusterSkeletons(Skeletons& S) {
  // Each pass leaves one skeleton fewer, so the loop ends.
  while (S.size() > 1) {
    int i = -1;
    int j = -1;
    float d = std::numeric_limits<float>::max();
    findMinDistancePair(S, i, j, d);
    // No pair with a usable distance, or the closest is too far apart.
    if (i < 0 || d > kClusterDistanceThreshold) break;
    // Two merged skeletons both carry rotation -1 and land here, so they are never merged with
    // each other.
    if (S[i].detectorRotation == S[j].detectorRotation) {
      removeWeaker(S, i, j);
    } else if (isAdjacentDetector(S[i].detectorRotation, S[j].detectorRotation)) {
      Skeleton m = merge(S[i], S[j]);
      S.erase(S.begin() + i);
      // i < j, so erasing i has moved the second skeleton down to j - 1.
      S.erase(S.begin() + (j - 1));
      S.push_back(std::move(m));
    } else {
      removeWeaker(S, i, j);
    }
  }
}

void findMinDistancePair(const Skeletons& S, int& i0, int& i1, float& minDistance) {
  minDistance = std::numeric_limits<float>::max();
  const int n = static_cast<int>(S.size());
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      const float d = getDistance(S[i], S[j]);
      // A NaN distance fails this test, so such a pair is never chosen and i0 and i1 keep the
      // caller's values. On ties the first pair found stays.
      if (d < minDistance) {
        i0 = i;
        i1 = j;
        minDistance = d;
      }
    }
  }
}

float getDistance(const Skeleton& s1, const Skeleton& s2) {
  float distance = 0.0f;
  float totalWeight = 0.0f;
  for (BodyPart b : BodyParts) {
    const Keypoint& k1 = keypointOf(s1, b);
    const Keypoint& k2 = keypointOf(s2, b);
    // Widened to 64 bits before subtracting so that far-apart coordinates cannot overflow.
    const double dx = static_cast<double>(static_cast<int64_t>(k1.point.x) - k2.point.x);
    const double dy = static_cast<double>(static_cast<int64_t>(k1.point.y) - k2.point.y);
    const double delta = std::sqrt(dx * dx + dy * dy);
    const float weight = (k1.score + k2.score) * bodyPartWeights.at(b);
    distance += static_cast<float>(weight * delta);
    totalWeight += weight;
  }
  distance = distance / totalWeight;
  const float overlap = getIOS(s1.boundingBox, s2.boundingBox);
  // A mean distance of 150 with half the smaller box covered becomes 75, which is within the
  // cluster threshold.
  return distance * (1.0f - overlap);
}

float getIOS(const BoundingBox& b1, const BoundingBox& b2) {
  const float intersection = boxIntersectionArea(b1, b2);
  if (intersection <= 0.0f) return 0.0f;
  const float area1 = boxArea(b1);
  const float area2 = boxArea(b2);
  const float smaller = area1 < area2 ? area1 : area2;
  if (smaller <= 0.0f) {
    syslog(LOG_INFO, "SmallerArea is 0");
    return 0.0f;
  }
  return intersection / smaller;
}

Skeleton merge(const Skeleton& s1, const Skeleton& s2) {
  Keypoints keypoints;
  for (BodyPart b : BodyParts) {
    const Keypoint& k1 = keypointOf(s1, b);
    const Keypoint& k2 = keypointOf(s2, b);
    const float total = k1.score + k2.score;
    const float px = k1.score * static_cast<float>(k1.point.x) + k2.score * static_cast<float>(k2.point.x);
    const float py = k1.score * static_cast<float>(k1.point.y) + k2.score * static_cast<float>(k2.point.y);
    // The cast truncates: x 100 at score 0.5 and x 111 at 0.25 give 77.75 / 0.75 = 103.67, stored
    // as 103.
    if (total > 0.0f)
      keypoints[b] = Keypoint(Point(static_cast<int32_t>(px / total), static_cast<int32_t>(py / total)), b, total);
    else  // seen by neither run (outside the picture): between the two, not at the frame's corner
      keypoints[b] = Keypoint(Point((k1.point.x + k2.point.x) / 2, (k1.point.y + k2.point.y) / 2), b, 0.0f);
  }
  return Skeleton(std::move(keypoints), -1, s1.score + s2.score);
}

// The two arguments must be different vectors, because push_back may reallocate the one it grows.
// Skeletons already confirmed are neither altered nor replaced.
int addSecondDetectorPeople(Skeletons& confirmed, const Skeletons& secondDetector) {
  int added = 0;
  for (const Skeleton& person : secondDetector) {
    bool overlaps = false;
    for (const Skeleton& s : confirmed) {
      if (getIOS(person.boundingBox, s.boundingBox) >= kSecondDetectorOverlap) {
        overlaps = true;
        break;
      }
    }
    if (overlaps) continue;
    confirmed.push_back(person);
    ++added;
  }
  return added;
}
