/*
 * Builds a finding and takes two measures from it: a head-area radius from the shape of the box,
 * and a torso-to-legs ratio from the averaged points.
 */
#include "analysis/finding.h"

#include <cmath>

one_find::one_find(int iID, const t_one_centroid& iCentroid, const Skeleton& iSkeleton, Footings iFooting)
    : id(iID), centroid(iCentroid), skeleton(iSkeleton), footing(iFooting) {}

float one_find::getExpectedSuperiorAreaRadius() const {
  const float w = static_cast<float>(skeleton.boundingBox.width());
  const float h = static_cast<float>(skeleton.boundingBox.height());
  const float ratio = w / h;
  // A 40 x 100 box (ratio 0.4) gives its full width, 40; a 60 x 100 box gives half its shorter
  // side, 30.
  if (ratio < 0.5f) return w;
  if (ratio > 2.0f) return h;
  return w < h ? w / 2.0f : h / 2.0f;
}

bool one_find::getTorsoToLegsRatio(float& ratio) const {
  if (!hasValidAverageHipMedian || !hasValidAverageInferior || !hasValidAverageSuperior) return false;
  auto length = [](const Point& a, const Point& b) {
    // Widened to 64 bits before subtracting, so the squares cannot overflow int.
    const int64_t dx = int64_t{a.x} - b.x, dy = int64_t{a.y} - b.y;
    return std::sqrt(static_cast<double>(dx * dx + dy * dy));
  };
  const double legs = length(averageInferior, averageHipMedian);
  const double torso = length(averageSuperior, averageHipMedian);
  if (legs < 0.0001) return false;
  ratio = static_cast<float>(torso / legs);
  return true;
}
