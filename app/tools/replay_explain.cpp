/*
 * Turns the result of the last analysis cycle into text lines that say why poses and tracked
 * people did not count as a fall. Poses come first, from detection through validation and overlap
 * removal, then the ids the tracker lost, then one verdict per person. The cycle's explanation,
 * its orientation runs and g_skeletons must all belong to the same cycle, so the call goes after
 * one analysis and before the next. Only the set of person ids carries over between calls.
 */
#include "app/tools/replay_explain.h"

#include <cstdio>

#include "app/analysis_cycle.h"
#include "app/state/app_state.h"
#include "app/fall_explanation.h"
#include "pose/fusion.h"
#include "pose/skeleton.h"

namespace replay_tool {
namespace {

// Every argument arrives as a double, so fmt may use only floating-point conversions: ids and
// counts need %.0f, and %d would be undefined behaviour. Text beyond 255 characters is cut.
std::string format(const char* fmt, double a = 0, double b = 0, double c = 0) {
  char buf[256];
  snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

// Exact comparison: a pose whose score or position changed after fusion no longer matches and is
// reported as removed.
bool same_skeleton(const Skeleton& a, const Skeleton& b) {
  return a.score == b.score && a.superior.x == b.superior.x && a.superior.y == b.superior.y &&
         a.detectorRotation == b.detectorRotation;
}

}  // namespace

std::vector<std::string> FallExplainer::explain_cycle(double t) {
  std::vector<std::string> out;
  const std::string at = format("t=%.1f", t);
  const CycleExplanation e = explain_last_cycle();

  for (const PoseBelowThreshold& s : e.below)
    out.push_back(at + format(" pose at (%.0f, %.0f) score %.2f: ", s.x, s.y, s.score) +
                  below_threshold_reason(e.threshold));
  // The poses of the turned runs the single-person model did not confirm:
  // fused as the cycle fused them, and no longer among the people.
  const OrientationRuns& runs = last_orientation_runs();
  const Skeletons fused =
      combineSkeletons(runs.north, runs.east, runs.south, runs.west, e.threshold, g_modelWidth, g_modelHeight);
  int removed = 0;
  for (const Skeleton& s : fused) {
    bool kept = false;
    for (const Skeleton& p : g_skeletons) kept = kept || same_skeleton(s, p);
    if (kept) continue;
    ++removed;
    const BoundingBox& b = s.boundingBox;
    const std::string run = s.detectorRotation == -1 ? std::string("merged quarter-turn runs")
                                                      : format("%.0f degree run", s.detectorRotation);
    out.push_back(at + " pose of the " + run + format(" (score %.2f, ", s.score) +
                  format("box %.0f,%.0f", b.topLeft.x, b.topLeft.y) +
                  format("-%.0f,%.0f)", b.bottomRight.x, b.bottomRight.y) +
                  ": removed by the validator, the single-person model did not confirm it");
  }
  // Validator removals are taken out first, so they are not counted again as overlaps: 5 above, 1
  // removed and 3 kept gives "1 of 5".
  if (e.above - removed > e.kept)
    out.push_back(at + format(" %.0f of %.0f poses above the minimum score removed as overlaps",
                              e.above - removed - static_cast<double>(e.kept), e.above));
  if (e.seen == 0) out.push_back(at + " not found: the model saw no person");

  std::set<int> now;
  for (const PersonExplanation& p : e.people) now.insert(p.id);
  for (int id : m_previousIds)
    if (!now.count(id))
      out.push_back(at + format(" person %.0f: dropped by the tracker (missed more than %.0f cycles)", id,
                                g_CalibrationParams.i_MaxDisappeared));
  // Replaced even when empty, so each lost id is reported once.
  m_previousIds = now;

  for (const PersonExplanation& p : e.people) {
    std::string line = at + format(" person %.0f (score %.2f, ", p.id, p.score) +
                       (p.by_second_detector ? "second detector, " : "") + "footing " + p.footing + ")";
    line += format(", box %.0f,%.0f", p.box[0], p.box[1]) + format("-%.0f,%.0f", p.box[2], p.box[3]);
    if (p.floor_length_m) line += format(", floor length %.2f m", *p.floor_length_m);
    // An empty reason list means fallen.
    if (p.reasons.empty()) {
      out.push_back(line + ": fallen");
      continue;
    }
    line += ": no fall:";
    if (!p.found) line += " not found in this cycle (kept by the tracker);";
    for (size_t i = 0; i < p.reasons.size(); ++i) line += (i ? "; " : " ") + p.reasons[i];
    out.push_back(line);
  }
  return out;
}

}  // namespace replay_tool
