/*
 * Turns one set of detected keypoints into a skeleton with derived geometry, and judges whether
 * that skeleton is plausible and how near it lies to the picture border. Both constructors end in
 * derive(), which picks the reference points (superior, inferior, hips, knees) and computes from
 * them the box, lengths and angles, each guarded by a has flag. isValid, the border tests,
 * getRotation and logSkeleton only read those results, so the keypoints must be complete before
 * construction. Coordinates are whole pixels with y growing downward, and angles are in radians.
 * Rejection reasons reach syslog only while g_IsDevMode is set.
 */
#include "pose/skeleton.h"

#include <algorithm>

#include <syslog.h>

#include <cmath>
#include <numbers>
#include <limits>

#include "app/state/app_state.h"

Skeletons g_skeletons;

// The order inside a pair matters: isHead looks only at the first end, so a pair that touches the
// face must name a face part first. getEdges also returns its edges in this order.
const EdgeSpecificationVector AllEdges = {
    {Nose, LeftEye},
    {Nose, RightEye},
    {Nose, LeftEar},
    {Nose, RightEar},
    {LeftEar, LeftEye},
    {RightEar, RightEye},
    {LeftEye, RightEye},
    {LeftShoulder, RightShoulder},
    {LeftShoulder, LeftElbow},
    {LeftShoulder, LeftHip},
    {RightShoulder, RightElbow},
    {RightShoulder, RightHip},
    {LeftElbow, LeftWrist},
    {RightElbow, RightWrist},
    {LeftHip, RightHip},
    {LeftHip, LeftKnee},
    {RightHip, RightKnee},
    {LeftKnee, LeftAnkle},
    {RightKnee, RightAnkle},
};

namespace {

// Indexed by the numeric value of BodyPart, so the order here must follow that enum.
constexpr const char* kBodyPartNames[kNumBodyParts] = {
    "Nose",          "Left Eye",       "Right Eye",  "Left Ear",   "Right Ear",
    "Left Shoulder", "Right Shoulder", "Left Elbow", "Right Elbow", "Left Wrist",
    "Right Wrist",   "Left Hip",       "Right Hip",  "Left Knee",  "Right Knee",
    "Left Ankle",    "Right Ankle"};

constexpr float kSuperiorThreshold = 0.1f;
// Limits for the box area as a share of the scene area. For a 1280 x 720 scene (921600 pixels) a
// box passes between about 6451 and 645120 square pixels.
constexpr float kMinAreaRatio = 0.007f;
constexpr float kMaxAreaRatio = 0.7f;
constexpr int kMinInferiorDistanceFromTop = 50;
constexpr int kEdgeMarginFactor = 8;
constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kQuarterPi = kPi / 4;
constexpr float kThreeQuarterPi = 3 * kPi / 4;

// Returns a pointer into the map, or null when the part is absent; it must not be kept once that
// entry is erased or the map is gone.
const Keypoint* find(const Keypoints& keypoints, BodyPart part) {
  auto it = keypoints.find(part);
  return it == keypoints.end() ? nullptr : &it->second;
}

// Centre of a right/left pair by presence only; the right one alone, the
// left one alone, or none.
bool pairMedian(const Keypoints& keypoints, BodyPart right, BodyPart left, Point& p) {
  const Keypoint* r = find(keypoints, right);
  const Keypoint* l = find(keypoints, left);
  if (r && l) return setAveragePoint(r->point, l->point, p);
  if (r) return setPoint(r->point, p);
  if (l) return setPoint(l->point, p);
  return false;
}

float distance(const Point& a, const Point& b) {
  const float dx = static_cast<float>(a.x - b.x);
  const float dy = static_cast<float>(a.y - b.y);
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

// The range check comes before the table access, so a value outside the enum gives "Unknown"
// instead of reading past the array.
std::string bodyPartToName(BodyPart bodyPart) {
  const int i = static_cast<int>(bodyPart);
  if (i < 0 || i >= kNumBodyParts) return "Unknown";
  return kBodyPartNames[i];
}

// Angle at p1 between the directions to p0 and p2, from 0 to pi, without a sign for the side of
// the bend. For (0,0), (0,100), (0,200) the vectors are (0,-100) and (0,100), the cosine is -1 and
// the result is pi, a straight line. If p1 coincides with either other point there is no direction
// to measure and the result is 0, the same value as a fully folded joint.
float getAngle(const Point& p0, const Point& p1, const Point& p2) {
  // Widened before subtracting, so that the difference of two 32-bit coordinates cannot overflow.
  const int64_t t0x = static_cast<int64_t>(p0.x) - p1.x;
  const int64_t t0y = static_cast<int64_t>(p0.y) - p1.y;
  const int64_t t2x = static_cast<int64_t>(p2.x) - p1.x;
  const int64_t t2y = static_cast<int64_t>(p2.y) - p1.y;
  const float dot = static_cast<float>(t0x * t2x + t0y * t2y);
  const float len0 = static_cast<float>(std::sqrt(static_cast<double>(t0x * t0x + t0y * t0y)));
  const float len2 = static_cast<float>(std::sqrt(static_cast<double>(t2x * t2x + t2y * t2y)));
  constexpr float kEpsilon = 1e-6f;
  if (len0 < kEpsilon || len2 < kEpsilon) return 0.0f;
  float c = dot / (len0 * len2);
  // Rounding can push the cosine of a straight angle just past +-1.
  if (c > 1.0f) c = 1.0f;
  if (c < -1.0f) c = -1.0f;
  return std::acos(c);
}

bool setPoint(const Point& p0, Point& p) {
  p = p0;
  return true;
}

// Adds in double, where two int32 values cannot overflow, and truncates toward zero: 3 and 6 give
// 4. Like setPoint it returns true in every case, so callers can return its result directly as
// "point found".
bool setAveragePoint(const Point& p0, const Point& p1, Point& p) {
  p.x = static_cast<int32_t>((static_cast<double>(p0.x) + p1.x) / 2.0);
  p.y = static_cast<int32_t>((static_cast<double>(p0.y) + p1.y) / 2.0);
  return true;
}

// The midpoint of the shoulders wins if both score above 0.1. Otherwise the first part in the list
// above that score is taken, so a good nose is preferred to a single good shoulder. A score of
// exactly 0.1 does not count, and p stays untouched when nothing qualifies.
bool getSuperior(const Keypoints& keypoints, Point& p) {
  const Keypoint* ls = find(keypoints, LeftShoulder);
  const Keypoint* rs = find(keypoints, RightShoulder);
  if (ls && rs && ls->score > kSuperiorThreshold && rs->score > kSuperiorThreshold)
    return setAveragePoint(ls->point, rs->point, p);
  for (BodyPart part : {Nose, LeftEye, RightEye, LeftEar, RightEar, RightShoulder, LeftShoulder}) {
    const Keypoint* k = find(keypoints, part);
    if (k && k->score > kSuperiorThreshold) return setPoint(k->point, p);
  }
  return false;
}

// Unlike getSuperior this ignores scores: an ankle that is present counts however low it scored.
// The hip and knee medians behave the same way.
bool getInferior(const Keypoints& keypoints, Point& p) {
  return pairMedian(keypoints, RightAnkle, LeftAnkle, p);
}

bool getHipMedian(const Keypoints& keypoints, Point& p) {
  return pairMedian(keypoints, RightHip, LeftHip, p);
}

bool getKneeMedian(const Keypoints& keypoints, Point& p) {
  return pairMedian(keypoints, RightKnee, LeftKnee, p);
}

BoundingBox getBoundingBox(const Keypoints& keypoints) {
  int32_t minX = std::numeric_limits<int32_t>::max();
  int32_t minY = std::numeric_limits<int32_t>::max();
  int32_t maxX = std::numeric_limits<int32_t>::min();
  int32_t maxY = std::numeric_limits<int32_t>::min();
  for (const auto& [part, k] : keypoints) {
    // Arms are left out, so a stretched or raised arm does not enlarge the box. This also affects
    // the area check and the border margin, which are both taken from the box.
    if (part == LeftElbow || part == RightElbow || part == LeftWrist || part == RightWrist) continue;
    minX = std::min(minX, k.point.x);
    minY = std::min(minY, k.point.y);
    maxX = std::max(maxX, k.point.x);
    maxY = std::max(maxY, k.point.y);
  }
  return BoundingBox(Point(minX, minY), Point(maxX, maxY));
}

// An edge needs both ends present with a score above zero; keypoints without a partner simply
// yield no edge.
Edges getEdges(const Keypoints& keypoints) {
  Edges edges;
  for (const auto& [first, second] : AllEdges) {
    const Keypoint* a = find(keypoints, first);
    const Keypoint* b = find(keypoints, second);
    if (a && b && a->score > 0.0f && b->score > 0.0f) edges.emplace_back(*a, *b);
  }
  return edges;
}

// Testing one end is enough for edges built by getEdges, because AllEdges joins face parts only to
// other face parts.
bool isHead(const Edge& edge) {
  switch (edge.a.bodyPart) {
    case Nose:
    case LeftEye:
    case RightEye:
    case LeftEar:
    case RightEar:
      return true;
    default:
      return false;
  }
}

// Maps the direction from inferior to superior to a quarter turn. Since y grows downward, an
// upright body has a negative dy: superior (100,50) and inferior (100,250) give -pi/2 and so 0.
// Head down gives 180, head to the left 90 and head to the right 270. The sector around pi is
// split in two because atan2 wraps there. Lower bounds are inclusive, so neighbouring sectors do
// not overlap; NaN or a value outside -pi to pi gives -1.
int skeletonAngleToRotation(float a) {
  if (a >= kQuarterPi && a < kThreeQuarterPi) return 180;
  if ((a >= kThreeQuarterPi && a <= kPi) || (a >= -kPi && a < -kThreeQuarterPi)) return 90;
  if (a >= -kThreeQuarterPi && a < -kQuarterPi) return 0;
  if (a >= -kQuarterPi && a < kQuarterPi) return 270;
  return -1;
}

// True when the two rotations are a quarter turn apart. Equal and opposite rotations give false,
// as does a d1 or d2 that is not one of the four.
bool isAdjacentDetector(int d1, int d2) {
  if (d1 == 0 || d1 == 180) return d2 == 90 || d2 == 270;
  if (d1 == 90 || d1 == 270) return d2 == 0 || d2 == 180;
  return false;
}

Skeleton::Skeleton(Keypoints ikeypoints, Edges iedges, int irotation, float iscore)
    : keypoints(std::move(ikeypoints)), edges(std::move(iedges)), detectorRotation(irotation), score(iscore) {
  derive();
}

Skeleton::Skeleton(Keypoints ikeypoints, int irotation, float poseScore)
    : keypoints(std::move(ikeypoints)), detectorRotation(irotation), score(poseScore) {
  // Reads the member, not the parameter, whose contents have been moved out by now.
  edges = ::getEdges(keypoints);
  derive();
}

// The reference points come first because everything below depends on their flags. The flags for
// height, angles and spine are only ever raised here, not cleared, so they count on starting out
// false and on derive() running once per object.
void Skeleton::derive() {
  hasSuperior = getSuperior(keypoints, superior);
  hasInferior = getInferior(keypoints, inferior);
  hasHipMedian = getHipMedian(keypoints, hipMedian);
  boundingBox = getBoundingBox(keypoints);
  hasKneeMedian = getKneeMedian(keypoints, kneeMedian);

  if (hasSuperior && hasInferior) {
    const float dx = static_cast<float>(superior.x - inferior.x);
    const float dy = static_cast<float>(superior.y - inferior.y);
    skeletonHeight = std::sqrt(dx * dx + dy * dy);
    angle = std::atan2(dy, dx);
    hasSkeletonHeight = true;
    hasAngle = true;
    if (hasHipMedian) {
      supHipInfAngle = getAngle(superior, hipMedian, inferior);
      hasSupHipInfAngle = true;
    }
  }
  if (hasSuperior && hasHipMedian && hasKneeMedian) {
    // Despite its name this field holds the angle at the hips between superior and knees;
    // hasSupHipKneeAngle is its flag. It needs no ankles, so it can exist when the overall angle
    // does not.
    supHipSupHipKneeAngle = getAngle(superior, hipMedian, kneeMedian);
    hasSupHipKneeAngle = true;
  }
  if (hasHipMedian && hasKneeMedian && hasInferior) {
    hipKneeInfAngle = getAngle(hipMedian, kneeMedian, inferior);
    hasHipKneeInfAngle = true;
  }
  spineHeight = 0.0f;
  if (hasHipMedian && hasSuperior) {
    spineHeight = distance(superior, hipMedian);
    hasSpineHeight = true;
  }
}

bool Skeleton::isValid(int modelWidth, int modelHeight) const {
  if (!hasSuperior && !hasInferior) {
    if (g_IsDevMode) syslog(LOG_ERR, "Skeleton::isValid rejecting skeleton with no Superior nor Inferior");
    return false;
  }
  // The size is judged only when an ankle was found. A skeleton with just a superior point skips
  // this check and, having no angle, is accepted below.
  if (hasInferior) {
    const float thisArea = static_cast<float>(boundingBox.width()) * static_cast<float>(boundingBox.height());
    const float sceneArea = static_cast<float>(modelWidth * modelHeight);
    const float ratio = thisArea / sceneArea;
    if (ratio < kMinAreaRatio || ratio > kMaxAreaRatio) {
      if (g_IsDevMode) {
        syslog(LOG_INFO, "Rejecting skeleton due to incorrect size");
        syslog(LOG_INFO, "thisArea %f, sceneArea %f, ThisAreaOutOfWholeScene %f", thisArea, sceneArea, ratio);
      }
      return false;
    }
  }
  if (!hasAngle) return true;
  const int skeletonRotation = skeletonAngleToRotation(angle);
  // Only a skeleton turned the opposite way from its detector run is refused: a run at 0 accepts
  // 0, 90 and 270 but not 180. A rotation of -1 fails as well.
  if (!(isAdjacentDetector(detectorRotation, skeletonRotation) || skeletonRotation == detectorRotation)) {
    if (g_IsDevMode)
      syslog(LOG_INFO, "Rejecting detected skeleton due to rotation mismatch: detector rotation=%d skeleton rotation=%d",
             detectorRotation, skeletonRotation);
    return false;
  }
  // For a head-down skeleton the ankles are the upper end, so they are the point measured against
  // the top. hasAngle, checked above, guarantees that inferior is set.
  if (skeletonRotation == 180 && inferior.y < kMinInferiorDistanceFromTop) {
    if (g_IsDevMode) syslog(LOG_INFO, "Rejecting detected skeleton due to inferior to close to top of viewport");
    return false;
  }
  return true;
}

bool Skeleton::isNearEdge(int modelWidth, int modelHeight) const { return isNearEdge(wholeFrame(modelWidth, modelHeight)); }

namespace {

// The band's width: the box's smaller side divided by the margin factor,
// truncated toward zero.
int edgeMargin(const BoundingBox& box) {
  // A box of 80 x 200 gives 80 / 8 = 10 pixels, so the band grows with the person's size in the
  // picture.
  const float w = static_cast<float>(box.width());
  const float h = static_cast<float>(box.height());
  return static_cast<int>(std::min(w, h) / kEdgeMarginFactor);
}

}  // namespace

bool Skeleton::isNearEdge(const PictureArea& picture) const {
  const int maxMargin = edgeMargin(boundingBox);
  // The comparisons are strict: with a right border of 640 and a margin of 10, x = 630 is still
  // clear and 631 is near.
  if (boundingBox.bottomRight.x > picture.right - maxMargin) {
    if (g_IsDevMode) {
      syslog(LOG_INFO, "Bounding box exceeding stream width");
      syslog(LOG_INFO, "boundingBox.bottomRight.x %d, streamWidth %d, maxMargin %d", boundingBox.bottomRight.x,
             picture.right, maxMargin);
    }
    return true;
  }
  if (boundingBox.bottomRight.y > picture.bottom - maxMargin) {
    if (g_IsDevMode) syslog(LOG_INFO, "Bounding box exceeding stream height");
    return true;
  }
  if (boundingBox.topLeft.x < picture.left + maxMargin || boundingBox.topLeft.y < picture.top + maxMargin) {
    if (g_IsDevMode) syslog(LOG_INFO, "Bounding box less than margin");
    return true;
  }
  return false;
}

// Tests just the superior point and the hips, so legs reaching the border do not count. The margin
// still comes from the whole box, and without both points the whole box is tested instead.
bool Skeleton::isTorsoNearEdge(const PictureArea& picture) const {
  if (!hasSuperior || !hasHipMedian) return isNearEdge(picture);
  const int m = edgeMargin(boundingBox);
  auto inBand = [&](const Point& p) {
    return p.x > picture.right - m || p.y > picture.bottom - m || p.x < picture.left + m || p.y < picture.top + m;
  };
  return inBand(superior) || inBand(hipMedian);
}

bool Skeleton::getRotation(int& rotation) const {
  // Without an angle the caller's rotation is left as it was.
  if (!hasAngle) return false;
  rotation = skeletonAngleToRotation(angle);
  return true;
}

void logSkeleton(const Skeleton& s, const std::string& skeletonName) {
  const char* n = skeletonName.c_str();
  constexpr double kDeg = 180.0 / std::numbers::pi;
  if (s.hasSuperior)
    syslog(LOG_INFO, "[%s] Superior          : (%d,%d)", n, s.superior.x, s.superior.y);
  else
    syslog(LOG_INFO, "[%s] Superior          : N/A", n);
  if (s.hasInferior)
    syslog(LOG_INFO, "[%s] Inferior          : (%d,%d)", n, s.inferior.x, s.inferior.y);
  else
    syslog(LOG_INFO, "[%s] Inferior          : N/A", n);
  if (s.hasHipMedian)
    syslog(LOG_INFO, "[%s] Hip Median        : (%d,%d)", n, s.hipMedian.x, s.hipMedian.y);
  else
    syslog(LOG_INFO, "[%s] Hip Median        : N/A", n);
  if (s.hasSupHipInfAngle)
    syslog(LOG_INFO, "[%s] Sup Hip Inf Angle : %f (%f)", n, s.supHipInfAngle, s.supHipInfAngle * kDeg);
  else
    syslog(LOG_INFO, "[%s] Sup Hip Inf Angle : N/A", n);
  if (s.hasSupHipKneeAngle)
    syslog(LOG_INFO, "[%s] Sup Hip Kne Angle : %f (%f)", n, s.supHipSupHipKneeAngle, s.supHipSupHipKneeAngle * kDeg);
  else
    syslog(LOG_INFO, "[%s] Sup Hip Kne Angle : N/A", n);
  if (s.hasHipKneeInfAngle)
    syslog(LOG_INFO, "[%s] Hip Kne Inf Angle : %f (%f)", n, s.hipKneeInfAngle, s.hipKneeInfAngle * kDeg);
  else
    syslog(LOG_INFO, "[%s] Hip Kne Inf Angle : N/A", n);
  if (s.hasAngle) {
    // The value in brackets is in multiples of pi, not in degrees as for the joint angles above:
    // -1.570796 is followed by -0.5.
    syslog(LOG_INFO, "[%s] Skeleton Angle    : %f (%f)", n, s.angle, s.angle / std::numbers::pi);
    syslog(LOG_INFO, "[%s] Skeleton Rotation : %d", n, skeletonAngleToRotation(s.angle));
  } else {
    syslog(LOG_INFO, "[%s] Skeleton Angle    : N/A", n);
  }
  syslog(LOG_INFO, "[%s] Detector Rotation : %d", n, s.detectorRotation);
  syslog(LOG_INFO, "[%s] Score             : %f", n, s.score);
  syslog(LOG_INFO, "[%s] BBox Area          : %f", n,
         static_cast<double>(static_cast<float>(s.boundingBox.width()) * static_cast<float>(s.boundingBox.height())));
}

float boxArea(const BoundingBox& box) {
  // Each coordinate becomes a float before the subtraction, which avoids integer overflow for far
  // apart corners.
  return (static_cast<float>(box.bottomRight.x) - static_cast<float>(box.topLeft.x)) *
         (static_cast<float>(box.bottomRight.y) - static_cast<float>(box.topLeft.y));
}

float boxIntersectionArea(const BoundingBox& a, const BoundingBox& b) {
  // Each overlap is held at zero before multiplying. Otherwise boxes apart in both directions,
  // such as (0,0)-(10,10) and (20,20)-(30,30), would turn -10 times -10 into an area of 100. Boxes
  // that merely touch give 0.
  const float xOverlap = std::max(0.0f, std::min(static_cast<float>(a.bottomRight.x), static_cast<float>(b.bottomRight.x)) -
                                            std::max(static_cast<float>(a.topLeft.x), static_cast<float>(b.topLeft.x)));
  const float yOverlap = std::max(0.0f, std::min(static_cast<float>(a.bottomRight.y), static_cast<float>(b.bottomRight.y)) -
                                            std::max(static_cast<float>(a.topLeft.y), static_cast<float>(b.topLeft.y)));
  return xOverlap * yOverlap;
}
