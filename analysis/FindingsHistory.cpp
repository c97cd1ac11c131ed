/*
 * Keeps a bounded run of findings per person and turns each new one into smoothed landmarks,
 * motion, posture and bed state. The list form of add stamps a whole batch with one time and
 * passes each finding to the single form, which stores a copy and runs the setters on it. The
 * setters share state through that newest stored finding, so their order matters: averages and
 * heights feed the expected head position, which together with the motion flag and the floor
 * projection feeds the posture. Stored findings keep their results, and later ones read them for
 * velocity, falls and bed transitions.
 */
#include "analysis/FindingsHistory.h"

#include <climits>
#include <cmath>
#include <numbers>
#include <opencv2/core/types.hpp>

#include "analysis/fall_rules.h"
#include "app/state/app_state.h"
#include "geometry/distance_controller.h"
#include "platform/clock/cam_clock.h"

// With a depth of 8, a person's first six findings are only stored, the seventh gets the first
// derived values, and the angle and projection averages start with the eighth.
FindingsHistory g_findingsHistory(8);

namespace {

// Truncation toward zero into a pixel coordinate. A value that is not a
// number (a degenerate floor model) gives 0, and values beyond the integer
// range are clamped, so that no conversion is undefined.
int32_t to_pixel(float v) {
  // Infinities also end here and give 0, so the two limits below see finite values only. In range,
  // 3.9 becomes 3 and -3.9 becomes -3.
  if (!std::isfinite(v)) return 0;
  // 2147483520 is the largest float below 2^31; the next float up no longer fits an int32_t.
  if (v >= 2147483520.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

Point to_point(cv::Point2f p) { return Point(to_pixel(p.x), to_pixel(p.y)); }

float distance(const Point& a, const Point& b) {
  // Subtracting in double keeps the difference of two far apart integer coordinates from
  // overflowing.
  const double dx = static_cast<double>(a.x) - b.x, dy = static_cast<double>(a.y) - b.y;
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

// Integer mean of one landmark over the findings whose skeleton has it.
template <typename Has, typename Get>
bool average_point(const Findings& findings, Has has, Get get, Point& out) {
  int32_t sx = 0, sy = 0, k = 0;
  for (const Finding& f : findings) {
    if (!has(f.skeleton)) continue;
    // The getters passed in return by value; binding the result to a const reference keeps that
    // temporary alive to the end of the loop body.
    const Point& p = get(f.skeleton);
    sx += p.x;
    sy += p.y;
    ++k;
  }
  if (k == 0) {
    out = Point(0, 0);
    return false;
  }
  // Integer division drops the fraction: x values 10, 11 and 11 give 32 / 3 = 10.
  out = Point(sx / k, sy / k);
  return true;
}

// Float mean of one skeleton value over the findings that have it.
template <typename Has, typename Get>
bool average_value(const Findings& findings, Has has, Get get, float& out) {
  float sum = 0.0f;
  int k = 0;
  for (const Finding& f : findings) {
    if (!has(f.skeleton)) continue;
    sum += get(f.skeleton);
    ++k;
  }
  // Unlike average_point, this leaves out as it was when no finding has the value.
  if (k == 0) return false;
  out = sum / static_cast<float>(k);
  return true;
}

// The averaged height: the previous average (or the current height) first,
// then the integer mean of the heights of the history.
template <typename Has, typename Get, typename Valid, typename Value>
void average_height(Findings& findings, size_t depth, Has has, Get get, Valid valid, Value value) {
  Finding& current = findings.back();
  // Until the history is full, the current height stands alone and is marked valid without asking
  // has.
  if (findings.size() < depth) {
    value(current) = get(current.skeleton);
    valid(current) = true;
    return;
  }
  Finding* previous = findings.size() >= 2 ? &findings[findings.size() - 2] : nullptr;
  // This value survives only when no finding in the history has a height, and the result is then
  // marked invalid below.
  value(current) = previous && valid(*previous) ? value(*previous) : get(current.skeleton);
  valid(current) = true;
  int32_t sum = 0, k = 0;
  for (const Finding& f : findings) {
    if (!has(f.skeleton)) continue;
    // The running sum is cut to an integer at each step: heights 170.6 and 171.7 give 170, then
    // 341, and 341 / 2 = 170.
    sum = static_cast<int32_t>(to_pixel(static_cast<float>(sum) + get(f.skeleton)));
    ++k;
  }
  if (k >= 1)
    value(current) = static_cast<float>(sum / k);
  else
    valid(current) = false;
}

}  // namespace

FindingsHistory::FindingsHistory(size_t historyDepth) : m_historyDepth(historyDepth) {}

void FindingsHistory::add(t_findings_list& findings) {
  const TimeStamp now = cam_clock_now();
  for (Finding& f : findings) f.timeStamp = now;
  for (Finding& f : findings) add(f);
}

// Works on a stored copy, so the derived values are found in the history and not in the caller's
// finding. An unknown identifier gets its entry here.
void FindingsHistory::add(Finding& finding) {
  Findings& h = m_findingsMap[finding.id];
  h.push_back(finding);
  // At depth 8 the ninth finding pushes out the oldest. The second test keeps the newest one
  // whatever the depth, so back() is valid for a stored identifier.
  if (h.size() > m_historyDepth && h.size() > 1) h.pop_front();
  if (h.size() + 1 < m_historyDepth) return;

  setAverageInferior(h);
  setAverageSuperior(h);
  setAverageHipMedian(h);
  setAverageSupHipInfAngle(h);
  setAverageSupHipKneeAngle(h);
  setAverageHipKneeInfAngle(h);
  setVelocity(h);
  // The newest skeleton needs its own projection before the next call averages it over the
  // history.
  setSkeletonPhysicalProjection(h.back().skeleton);
  setAveragePhysicalProjection(h);
  setAverageSkeletonHeight(h);
  setAverageSpineHeight(h);
  setExpectedLocations(h);
  setActivity(h);
  setBedActivity(h);
  setApparentFooting(h);
}

void FindingsHistory::remove(int id) { m_findingsMap.erase(id); }

bool FindingsHistory::get(int id, Findings& findings) {
  auto it = m_findingsMap.find(id);
  if (it == m_findingsMap.end()) return false;
  findings = it->second;
  return true;
}

// An absent identifier makes at() throw std::out_of_range. The reference points into the stored
// history, so it must not be used after remove() for that identifier.
const Finding& FindingsHistory::getLatestFinding(int id) const { return m_findingsMap.at(id).back(); }

// The map is ordered by key, so the identifiers come out ascending; out_of_bed_detection relies on
// this for its binary search.
IDVector FindingsHistory::getIDs() const {
  IDVector ids;
  ids.reserve(m_findingsMap.size());
  for (const auto& [id, findings] : m_findingsMap) ids.push_back(id);
  return ids;
}

int FindingsHistory::getNumberOfEntries() const { return static_cast<int>(m_findingsMap.size()); }

void FindingsHistory::setAverageInferior(Findings& h) {
  Finding& c = h.back();
  c.hasValidAverageInferior = average_point(
      h, [](const Skeleton& s) { return s.hasInferior; }, [](const Skeleton& s) { return s.inferior; },
      c.averageInferior);
}

void FindingsHistory::setAverageSuperior(Findings& h) {
  Finding& c = h.back();
  c.hasValidAverageSuperior = average_point(
      h, [](const Skeleton& s) { return s.hasSuperior; }, [](const Skeleton& s) { return s.superior; },
      c.averageSuperior);
}

void FindingsHistory::setAverageHipMedian(Findings& h) {
  Finding& c = h.back();
  c.hasValidAverageHipMedian = average_point(
      h, [](const Skeleton& s) { return s.hasHipMedian; }, [](const Skeleton& s) { return s.hipMedian; },
      c.averageHipMedian);
}

// The size test comes first, so with a history one short of full the average is not written and is
// marked invalid.
void FindingsHistory::setAverageSupHipInfAngle(Findings& h) {
  Finding& c = h.back();
  c.hasValidAverageSupHipInfAngle =
      h.size() >= m_historyDepth &&
      average_value(
          h, [](const Skeleton& s) { return s.hasSupHipInfAngle; }, [](const Skeleton& s) { return s.supHipInfAngle; },
          c.averageSupHipInfAngle);
}

void FindingsHistory::setAverageSupHipKneeAngle(Findings& h) {
  Finding& c = h.back();
  c.hasValidAverageSupHipKneeAngle =
      h.size() >= m_historyDepth &&
      average_value(
          h, [](const Skeleton& s) { return s.hasSupHipKneeAngle; },
          [](const Skeleton& s) { return s.supHipSupHipKneeAngle; }, c.averageSupHipKneeAngle);
}

void FindingsHistory::setAverageHipKneeInfAngle(Findings& h) {
  Finding& c = h.back();
  c.hasValidAverageHipKneeInfAngle =
      h.size() >= m_historyDepth &&
      average_value(
          h, [](const Skeleton& s) { return s.hasHipKneeInfAngle; }, [](const Skeleton& s) { return s.hipKneeInfAngle; },
          c.averageHipKneeInfAngle);
}

// The instant velocity is the displacement across the whole stored span in pixels per millisecond,
// not the step from the previous finding. The average then smooths these values over the history.
void FindingsHistory::setVelocity(Findings& h) {
  Finding& c = h.back();
  const Finding& oldest = h.front();
  const auto dtMs = std::chrono::duration_cast<std::chrono::milliseconds>(c.timeStamp - oldest.timeStamp).count();
  // Findings stamped within the same millisecond give no velocity rather
  // than a division by zero.
  if (dtMs > 0) {
    const float dt = static_cast<float>(dtMs);
    c.instantVelocity.x = static_cast<float>(c.centroid.X - oldest.centroid.X) / dt;
    c.instantVelocity.y = static_cast<float>(c.centroid.Y - oldest.centroid.Y) / dt;
  } else {
    c.instantVelocity = FPoint();
  }
  FPoint sum;
  for (const Finding& f : h) {
    sum.x += f.instantVelocity.x;
    sum.y += f.instantVelocity.y;
  }
  const float n = static_cast<float>(h.size());
  c.averageVelocity = FPoint{sum.x / n, sum.y / n};

  if (c.skeleton.hasSuperior && c.skeleton.hasInferior) {
    // Dividing by the body height makes near and distant people comparable; the factor turns the
    // result into percent of the skeleton height per second. A velocity of 0.03 at a height of 200
    // gives 15, which is over the limit of 10 and counts as moving.
    c.averageNormalFactorVelocity.x = c.averageVelocity.x / c.skeleton.skeletonHeight * 100000.0f;
    c.averageNormalFactorVelocity.y = c.averageVelocity.y / c.skeleton.skeletonHeight * 100000.0f;
    c.hasValidAverageNormalFactorVelocity = true;
    const float x = c.averageNormalFactorVelocity.x, y = c.averageNormalFactorVelocity.y;
    if (std::sqrt(x * x + y * y) > 10.0f) c.isMoving = true;
  } else {
    c.hasValidAverageNormalFactorVelocity = false;
  }
}

// Maps both ends of the body from the image to the floor and measures the horizontal distance
// between the two floor points. The flag is a float holding 1 or 0, which is why the average
// compares it with 0.
void FindingsHistory::setSkeletonPhysicalProjection(Skeleton& s) {
  if (s.hasSuperior && s.hasInferior) {
    const cv::Point3f a = g_DistanceController.screen_point_to_world_floor(
        cv::Point2f(static_cast<float>(s.superior.x), static_cast<float>(s.superior.y)));
    const cv::Point3f b = g_DistanceController.screen_point_to_world_floor(
        cv::Point2f(static_cast<float>(s.inferior.x), static_cast<float>(s.inferior.y)));
    const float dx = a.x - b.x, dy = a.y - b.y;
    s.physicalProjection = std::sqrt(dx * dx + dy * dy);
    s.hasPhysicalProjection = 1.0f;
  } else {
    s.hasPhysicalProjection = 0.0f;
  }
}

void FindingsHistory::setAveragePhysicalProjection(Findings& h) {
  Finding& c = h.back();
  c.hasValidAveragePhysicalProjection =
      h.size() >= m_historyDepth &&
      average_value(
          h, [](const Skeleton& s) { return s.hasPhysicalProjection != 0.0f; },
          [](const Skeleton& s) { return s.physicalProjection; }, c.averagePhysicalProjection);
}

void FindingsHistory::setAverageSkeletonHeight(Findings& h) {
  average_height(
      h, m_historyDepth, [](const Skeleton& s) { return s.hasSkeletonHeight; },
      [](const Skeleton& s) { return s.skeletonHeight; },
      [](Finding& f) -> bool& { return f.hasValidAverageSkeletonHeight; },
      [](Finding& f) -> float& { return f.averageSkeletonHeight; });
}

void FindingsHistory::setAverageSpineHeight(Findings& h) {
  average_height(
      h, m_historyDepth, [](const Skeleton& s) { return s.hasSpineHeight; },
      [](const Skeleton& s) { return s.spineHeight; },
      [](Finding& f) -> bool& { return f.hasValidAverageSpineHeight; },
      [](Finding& f) -> float& { return f.averageSpineHeight; });
}

// Works out where the head would appear if the person stood upright on the averaged foot point. It
// needs the inferior point in the newest skeleton, even if older findings gave a valid average.
void FindingsHistory::setExpectedLocations(Findings& h) {
  Finding& c = h.back();
  if (!c.skeleton.hasInferior) return;
  const cv::Point2f A(static_cast<float>(c.averageInferior.x), static_cast<float>(c.averageInferior.y));
  const cv::Point3f F = g_DistanceController.screen_point_to_world_floor(A);
  const cv::Point2f E = g_DistanceController.world_to_screen_point(cv::Point3f(F.x, F.y, 0.0f));
  c.expectedInferior = to_point(E);
  c.hasValidExpectedInferior = true;

  // The averaged head is moved in place by the same offset as the feet, so the distance tests in
  // setActivity and isSitting use the shifted point.
  c.averageSuperior.x += c.expectedInferior.x - c.averageInferior.x;
  c.averageSuperior.y += c.expectedInferior.y - c.averageInferior.y;

  cv::Point2f S;
  if (c.hasValidAverageSkeletonHeight) {
    const cv::Point2f N = g_DistanceController.world_to_screen_point(cv::Point3f(F.x, F.y, -1.0f));
    const cv::Point2f D = N - A;
    const float L = std::sqrt(D.x * D.x + D.y * D.y);
    // D points from the feet up the body, and the head is placed averageSkeletonHeight pixels
    // along it. With A = (100, 400), N = (100, 300) and a height of 250, L is 100 and S is (100,
    // 150).
    S = A + D * (c.averageSkeletonHeight / L);
  } else {
    S = g_DistanceController.world_to_screen_point(cv::Point3f(F.x, F.y, -1.4f));
  }

  int rotation = -1;
  if (c.skeleton.getRotation(rotation) && rotation == 0) {
    const float r = c.getExpectedSuperiorAreaRadius();
    const float top = static_cast<float>(c.skeleton.boundingBox.topLeft.y);
    // Image y grows downward, so this lifts the expected head until its tolerance circle touches
    // the top of the box: top 50, r 30 and S.y 120 give 90 > 50, and S.y becomes 80.
    if (S.y - r > top) S.y = top + r;
  }
  c.expectedSuperior = to_point(S);
  c.hasValidExpectedSuperior = true;

  const float alpha = c.averageSpineHeight / c.averageSkeletonHeight;
  const cv::Point2f H(static_cast<float>(c.averageHipMedian.x), static_cast<float>(c.averageHipMedian.y));
  const cv::Point2f P = H + (cv::Point2f(static_cast<float>(c.expectedSuperior.x),
                                         static_cast<float>(c.expectedSuperior.y)) -
                             A);
  // Equals H plus alpha times the feet-to-head vector. For H = (100, 280), a vector of (0, -250)
  // and alpha 0.4 the result is (100, 180).
  c.expectedSpineSuperior = to_point(H * (1.0f - alpha) + P * alpha);
  c.hasValidExpectedSpineSuperior = true;
}

// The bends of a sitting person: at the hip below 0.7 pi (126 degrees), at
// the knee below a right angle; in single precision, 2.1991148 and 1.5707964.
constexpr float kSittingHipBend = static_cast<float>(0.7 * std::numbers::pi);
constexpr float kSittingKneeBend = std::numbers::pi_v<float> / 2;
// Stops the build if either constant rounds to a different float, since the comparisons in
// isSitting depend on the exact limits.
static_assert(kSittingHipBend == 2.1991148f && kSittingKneeBend == 1.5707964f);

// One bent joint is enough, but the torso must also be upright: the averaged head has to lie
// within the tolerance radius of the position expected above the hip. Invalid angles are ignored.
bool FindingsHistory::isSitting(const Finding& f) {
  bool bent = false;
  if (f.hasValidAverageSupHipInfAngle && f.averageSupHipInfAngle < kSittingHipBend) bent = true;
  if (f.hasValidAverageSupHipKneeAngle && f.averageSupHipKneeAngle < kSittingHipBend) bent = true;
  if (f.hasValidAverageHipKneeInfAngle && f.averageHipKneeInfAngle < kSittingKneeBend) bent = true;
  if (!bent) return false;
  return distance(f.expectedSpineSuperior, f.averageSuperior) <= f.getExpectedSuperiorAreaRadius();
}

void FindingsHistory::setActivity(Findings& h) {
  Finding& c = h.back();
  if (!c.skeleton.hasSuperior || !c.skeleton.hasInferior || c.footing != Footings::floor) {
    c.activity = Activity::unknownActivity;
    return;
  }
  const float r = c.getExpectedSuperiorAreaRadius();
  const float d = distance(c.expectedSuperior, c.averageSuperior);
  Activity a;
  if (d > r)
    a = (g_CalibrationParams.b_Wheelchairs && isSitting(c)) ? Activity::sitting : Activity::lying_down;
  else
    a = Activity::standing;
  float ratio = 0.0f;
  // A head near its expected place can still belong to a person lying along the line of sight, so
  // a torso that is short against the legs overrides standing.
  if (a == Activity::standing && c.getTorsoToLegsRatio(ratio) && ratio < one_find::minTorsoToLegsRatio)
    a = Activity::lying_down;
  // Lying needs support from the floor projection. That average is valid only with a full history,
  // so before then the result falls back to unknown.
  if (a == Activity::lying_down &&
      !(c.hasValidAveragePhysicalProjection && lyingFloorLength(c.averagePhysicalProjection, c.skeleton)))
    a = Activity::unknownActivity;
  c.activity = a;

  // The newest half of the history must agree: four findings of eight. As lying needs a full
  // history, a person's earliest fall at depth 8 comes with the eleventh finding. The loop starts
  // at the current finding, so its activity has to be stored first.
  const size_t m = h.size() / 2;
  bool hasFallen = m > 0;
  for (size_t i = 0; i < m && hasFallen; ++i) {
    const Finding& f = h[h.size() - 1 - i];
    // Findings already marked fallen count as down; otherwise a fall would end as soon as it was
    // recorded.
    const bool down = f.activity == Activity::lying_down || f.activity == Activity::fallen;
    if (f.footing != Footings::floor || !down || nearPictureEdge(f.skeleton) || f.isMoving)
      hasFallen = false;
  }
  if (hasFallen) c.activity = Activity::fallen;
}

// Compares the newest footing with the one before. Entries are tested before exits and one value
// is kept, so a direct change from bed1 to bed2 gives enterBed2 alone.
void FindingsHistory::setBedActivity(Findings& h) {
  Finding& c = h.back();
  if (h.size() < 2) {
    c.bedActivity = BedActivity::unknown;
    return;
  }
  const Footings cur = c.footing;
  const Footings prev = h[h.size() - 2].footing;
  if (cur == Footings::bed1 && prev != Footings::bed1)
    c.bedActivity = BedActivity::enterBed1;
  else if (cur == Footings::bed2 && prev != Footings::bed2)
    c.bedActivity = BedActivity::enterBed2;
  else if (cur == Footings::bed3 && prev != Footings::bed3)
    c.bedActivity = BedActivity::enterBed3;
  else if (cur != Footings::bed1 && prev == Footings::bed1)
    c.bedActivity = BedActivity::exitBed1;
  else if (cur != Footings::bed2 && prev == Footings::bed2)
    c.bedActivity = BedActivity::exitBed2;
  else if (cur != Footings::bed3 && prev == Footings::bed3)
    c.bedActivity = BedActivity::exitBed3;
  else
    c.bedActivity = BedActivity::unknown;
}

// A footing counts as settled only when the full history agrees: seven findings on bed1 and one on
// the floor give unknown.
void FindingsHistory::setApparentFooting(Findings& h) {
  Finding& c = h.back();
  c.apparentFooting = Footings::unknown;
  if (h.size() < m_historyDepth) return;
  for (const Finding& f : h)
    if (f.footing != c.footing) return;
  c.apparentFooting = c.footing;
}
