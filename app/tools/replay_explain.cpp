#include "app/tools/replay_explain.h"

#include <cstdio>

#include "analysis/FindingsHistory.h"
#include "analysis/fall_rules.h"
#include "analysis/finding.h"
#include "app/analysis_cycle.h"
#include "app/app_state.h"
#include "pose/fusion.h"
#include "pose/skeleton.h"

namespace replay_tool {
namespace {

// Findings a person needs before a posture is decided (the history keeps 8;
// the posture of a finding is worked out from the 7th on).
constexpr size_t kHistoryNeeded = 7;

const char* footing_name(Footings f) {
  switch (f) {
    case Footings::floor: return "floor";
    case Footings::bed1: return "bed 1";
    case Footings::bed2: return "bed 2";
    case Footings::bed3: return "bed 3";
    case Footings::exclusion: return "exclusion area";
    case Footings::unknown: break;
  }
  return "none (not over the floor outline)";
}

std::string format(const char* fmt, double a = 0, double b = 0, double c = 0) {
  char buf[256];
  snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

bool same_skeleton(const Skeleton& a, const Skeleton& b) {
  return a.score == b.score && a.superior.x == b.superior.x && a.superior.y == b.superior.y &&
         a.detectorRotation == b.detectorRotation;
}

// Why the newest finding of a person is not "fallen"; empty when it is.
std::vector<std::string> reasons(const Findings& h) {
  std::vector<std::string> r;
  const Finding& c = h.back();
  if (c.activity == Activity::fallen) return r;
  if (h.size() < kHistoryNeeded) {
    r.push_back(format("history too short (%.0f of %.0f findings)", static_cast<double>(h.size()),
                       static_cast<double>(kHistoryNeeded)));
    if (c.footing != Footings::floor) r.push_back(std::string("footing: ") + footing_name(c.footing));
    return r;
  }
  if (c.footing != Footings::floor) r.push_back(std::string("footing: ") + footing_name(c.footing));
  if (!c.skeleton.hasSuperior || !c.skeleton.hasInferior) r.push_back("no superior or no inferior point");
  switch (c.activity) {
    case Activity::standing:
      r.push_back("posture upright: the head is where an upright person's head would be");
      break;
    case Activity::sitting:
      r.push_back("posture sitting");
      break;
    case Activity::unknownActivity:
      if (c.footing == Footings::floor && c.skeleton.hasSuperior && c.skeleton.hasInferior) {
        if (!c.hasValidAveragePhysicalProjection)
          r.push_back("floor length unknown");
        else
          r.push_back(format(g_FallRules.minimumLengthInViewOnly && c.skeleton.isNearEdge(edgeBandArea())
                                 ? "floor length %.2f m out of range (under 2.0 m for a body the picture cuts)"
                                 : "floor length %.2f m out of range (0.6 to 2.0 m)",
                             c.averagePhysicalProjection));
      }
      break;
    default:
      break;
  }
  // Lying down now: the last half of the history must be down too.
  const size_t m = h.size() / 2;
  int notDown = 0, edge = 0, moving = 0, offFloor = 0;
  for (size_t i = 0; i < m; ++i) {
    const Finding& f = h[h.size() - 1 - i];
    const bool down = f.activity == Activity::lying_down || f.activity == Activity::fallen;
    if (!down) ++notDown;
    if (f.footing != Footings::floor) ++offFloor;
    if (nearPictureEdge(f.skeleton)) ++edge;
    if (f.isMoving) ++moving;
  }
  const double md = static_cast<double>(m);
  if (c.activity == Activity::lying_down && notDown)
    r.push_back(format("lying down, but not in %.0f of the last %.0f findings", notDown, md));
  if (c.activity == Activity::lying_down && offFloor)
    r.push_back(format("footing off the floor in %.0f of the last %.0f findings", offFloor, md));
  if (edge)
    r.push_back(format(g_FallRules.edge == EdgeBand::torso
                           ? "torso near the edge of the picture in %.0f of the last %.0f findings"
                           : "near the edge of the picture in %.0f of the last %.0f findings",
                       edge, md));
  if (moving) r.push_back(format("moving in %.0f of the last %.0f findings", moving, md));
  if (r.empty()) r.push_back("not lying down");
  return r;
}

}  // namespace

std::vector<std::string> FallExplainer::explain_cycle(double t) {
  std::vector<std::string> out;
  const std::string at = format("t=%.1f", t);
  const float sn = g_CalibrationParams.f_Sensitivity;

  // The people the model saw, before the sensitivity.
  const OrientationRuns& runs = last_orientation_runs();
  const Skeletons seen = combineSkeletons(runs.north, runs.east, runs.south, runs.west, -1.0f, 0, 0);
  int above = 0;
  for (const Skeleton& s : seen) {
    if (s.score > sn) {
      ++above;
      continue;
    }
    out.push_back(at + format(" pose at (%.0f, %.0f) score %.2f: ", s.superior.x, s.superior.y, s.score) +
                  format("score below the sensitivity %.2f", sn));
  }
  // The poses of the turned runs the single-person model did not confirm:
  // fused as the cycle fused them, and no longer among the people.
  const Skeletons fused = combineSkeletons(runs.north, runs.east, runs.south, runs.west, sn, g_modelWidth, g_modelHeight);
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
                  format("box %.0f,%.0f", b.topLeft.x, b.topLeft.y) + format("-%.0f,%.0f)", b.bottomRight.x, b.bottomRight.y) +
                  ": removed by the validator, the single-person model did not confirm it");
  }
  if (above - removed > static_cast<int>(g_skeletons.size()))
    out.push_back(at + format(" %.0f of %.0f poses above the sensitivity removed as overlaps",
                              above - removed - static_cast<double>(g_skeletons.size()), above));
  if (seen.empty()) out.push_back(at + " not found: the model saw no person");

  const IDVector ids = g_findingsHistory.getIDs();
  const std::set<int> now(ids.begin(), ids.end());
  for (int id : m_previousIds)
    if (!now.count(id))
      out.push_back(at + format(" person %.0f: dropped by the tracker (missed more than %.0f cycles)", id,
                                g_CalibrationParams.i_MaxDisappeared));
  m_previousIds = now;

  for (int id : ids) {
    Findings h;
    if (!g_findingsHistory.get(id, h) || h.empty()) continue;
    const Finding& c = h.back();
    bool found = false;
    for (const Skeleton& s : g_skeletons) found = found || same_skeleton(s, c.skeleton);
    std::string line = at + format(" person %.0f (score %.2f, footing ", id, c.skeleton.score) +
                       footing_name(c.footing) + ")";
    const BoundingBox& box = c.skeleton.boundingBox;
    line += format(", box %.0f,%.0f", box.topLeft.x, box.topLeft.y) +
            format("-%.0f,%.0f", box.bottomRight.x, box.bottomRight.y);
    if (c.hasValidAveragePhysicalProjection) line += format(", floor length %.2f m", c.averagePhysicalProjection);
    const std::vector<std::string> why = reasons(h);
    if (why.empty()) {
      out.push_back(line + ": fallen");
      continue;
    }
    line += ": no fall:";
    if (!found) line += " not found in this cycle (kept by the tracker);";
    for (size_t i = 0; i < why.size(); ++i) line += (i ? "; " : " ") + why[i];
    out.push_back(line);
  }
  return out;
}

}  // namespace replay_tool
