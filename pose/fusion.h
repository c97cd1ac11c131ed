// Fusion of the four orientation runs of one cycle into one list of people:
// skeletons of the same person are clustered; a quarter-turn pair is merged,
// any other pair keeps the stronger skeleton; weak ones are dropped.
//
// Takes: the four runs' skeletons and the score threshold (arguments only).
// Gives: the fused skeletons (the cycle stores them in g_skeletons).
#pragma once

#include <map>

#include "pose/skeleton.h"

using BodyPartWeights = std::map<BodyPart, float>;
// Torso points dominate the distance between two skeletons.
extern const BodyPartWeights bodyPartWeights;

// Largest weighted keypoint distance (pixels) at which two skeletons are
// taken for the same person.
constexpr float kClusterDistanceThreshold = 100.0f;

// north = 0, east = 270, south = 180, west = 90 degree runs. Keeps the fused
// skeletons scoring above aiThreshold that have a superior point. The model
// size is accepted for the caller's convenience and not used.
Skeletons combineSkeletons(const Skeletons& north, const Skeletons& east, const Skeletons& south,
                           const Skeletons& west, float aiThreshold, int modelWidth, int modelHeight);
void clusterSkeletons(Skeletons& S);
void findMinDistancePair(const Skeletons& S, int& i0, int& i1, float& minDistance);
// Weighted mean keypoint distance shrunk by the overlap of the boxes; not a
// number when every keypoint score of both is 0.
float getDistance(const Skeleton& s1, const Skeleton& s2);
// Intersection over the smaller box, 0..1.
float getIOS(const BoundingBox& b1, const BoundingBox& b2);
// Score-weighted average keypoints, scores summed; rotation -1.
Skeleton merge(const Skeleton& s1, const Skeleton& s2);

// The second detector's people join the confirmed skeletons where none of
// them overlaps: a person overlaps a skeleton when the overlap of their
// boxes (getBoundingBox: every keypoint but elbows and wrists) covers at
// least kSecondDetectorOverlap of the smaller box (getIOS). The smaller box,
// not the union: the two models see one body differently (PoseNet often
// finds only the half of a lying or cut body that it is sure of), so the
// same person gives a small box inside a large one, a low IoU and a high
// share of the smaller box; two people side by side share little of either.
// Returns how many were added; the second detector's people are added in
// their order, each also tested against the ones added before it.
inline constexpr float kSecondDetectorOverlap = 0.3f;
int addSecondDetectorPeople(Skeletons& confirmed, const Skeletons& secondDetector);
