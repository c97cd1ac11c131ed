// One tracked person in one analysis cycle, with the values derived from
// that person's recent findings.
#pragma once

#include <deque>
#include <vector>

#include "analysis/common_structs.h"
#include "pose/skeleton.h"

class one_find {
 public:
  one_find(int iID, const t_one_centroid& iCentroid, const Skeleton& iSkeleton, Footings iFooting);

  // Radius in pixels, around the expected head point, within which the real
  // superior point still counts as upright.
  float getExpectedSuperiorAreaRadius() const;
  // Averaged torso length over averaged leg length; false when the averages
  // are missing or the legs have no length.
  bool getTorsoToLegsRatio(float& ratio) const;

  static constexpr float minTorsoToLegsRatio = 0.5f;

  int id;
  TimeStamp timeStamp{};
  t_one_centroid centroid;
  Skeleton skeleton;
  float averageSkeletonHeight = 0.0f;
  bool hasValidAverageSkeletonHeight = false;
  float averageSpineHeight = 0.0f;
  bool hasValidAverageSpineHeight = false;
  FPoint instantVelocity;  // pixels per millisecond
  FPoint averageVelocity;
  bool hasValidAverageNormalFactorVelocity = false;
  FPoint averageNormalFactorVelocity;
  bool hasValidAverageInferior = false;
  Point averageInferior;
  bool hasValidAverageSuperior = false;
  Point averageSuperior;
  bool hasValidExpectedInferior = false;
  Point expectedInferior;
  bool hasValidExpectedSuperior = false;
  Point expectedSuperior;
  bool hasValidExpectedSpineSuperior = false;
  Point expectedSpineSuperior;
  bool hasValidAverageHipMedian = false;
  Point averageHipMedian;
  bool isMoving = false;
  Activity activity = Activity::unknownActivity;
  Footings apparentFooting = Footings::unknown;
  rectangle rect;
  Footings footing;
  BedActivity bedActivity = BedActivity::unknown;
  int seconds = 0;
  bool hasValidAveragePhysicalProjection = false;
  float averagePhysicalProjection = 0.0f;  // metres
  bool hasValidAverageSupHipInfAngle = false;
  float averageSupHipInfAngle = 0.0f;  // radians
  bool hasValidAverageSupHipKneeAngle = false;
  float averageSupHipKneeAngle = 0.0f;
  bool hasValidAverageHipKneeInfAngle = false;
  float averageHipKneeInfAngle = 0.0f;
};

using Finding = one_find;
using t_findings_list = std::vector<one_find>;
using FindingVector = t_findings_list;
using Findings = std::deque<one_find>;  // oldest first
using IDVector = std::vector<int>;
