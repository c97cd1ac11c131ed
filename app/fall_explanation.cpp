/*
 * Explains, from the state the last analysis cycle left behind, why each tracked person is not
 * judged fallen. The poses of the four orientation runs are combined again and split at the
 * minimum score, then the findings history of each tracked person is turned into a list of
 * reasons. That list also carries the verdict: empty means fallen, so every other outcome must
 * leave at least one sentence in it. The reasons restate the fall rule in words and decide nothing
 * themselves, so a change to the rule has to be repeated here. The result is a plain structure,
 * which a separate function writes as JSON.
 */
#include "app/fall_explanation.h"

#include <glib.h>
#include <json-glib/json-glib.h>

#include "analysis/FindingsHistory.h"
#include "analysis/fall_rules.h"
#include "analysis/finding.h"
#include "app/analysis_cycle.h"
#include "app/state/app_state.h"
#include "pose/fusion.h"
#include "pose/skeleton.h"

namespace {

// All three values are always passed as doubles, and those the format does not use are ignored. A
// format may therefore hold at most three conversions, all of the %f kind; counts are printed with
// "%.0f". Text beyond 255 characters is cut.
std::string format(const char* fmt, double a = 0, double b = 0, double c = 0) {
  char buf[256];
  snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

// There is no default label, so a compiler that checks enum switches can point out a value added
// later.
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

const char* posture_name(Activity a) {
  switch (a) {
    case Activity::standing: return "standing";
    case Activity::sitting: return "sitting";
    case Activity::lying_down: return "lying down";
    case Activity::fallen: return "fallen";
    case Activity::unknownActivity: break;
  }
  return "unknown";
}

// Exact comparison of the floats is intended for copies of one detection: a skeleton that was
// recomputed or moved even slightly does not match.
bool same_skeleton(const Skeleton& a, const Skeleton& b) {
  return a.score == b.score && a.superior.x == b.superior.x && a.superior.y == b.superior.y &&
         a.detectorRotation == b.detectorRotation;
}

// Why the newest finding of a person is not "fallen"; empty when it is.
std::vector<std::string> reasons(const Findings& h) {
  // The newest finding, at the back, decides which checks apply. The caller must pass a history
  // that is not empty.
  std::vector<std::string> r;
  const Finding& c = h.back();
  if (c.activity == Activity::fallen) return r;
  // With too few findings no posture is decided yet, so the posture and movement checks below
  // would say nothing useful. The footing is known from a single finding and is still reported.
  if (h.size() < kFindingsForPosture) {
    r.push_back(format("history too short (%.0f of %.0f findings)", static_cast<double>(h.size()),
                       static_cast<double>(kFindingsForPosture)));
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
      // The length is only worth naming when the footing and both points are in order; otherwise
      // one of the reasons above already covers the case.
      if (c.footing == Footings::floor && c.skeleton.hasSuperior && c.skeleton.hasInferior) {
        // The average is printed only when it is marked valid. The lower limit of 0.6 m is left
        // out of the sentence when the rules apply it only to bodies fully in view and this one is
        // near the edge.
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
  // Counts over the newer half of the history, rounded down: 7 findings give the newest 3, and 9
  // give the newest 4. The current finding is among them.
  int notDown = 0, edge = 0, moving = 0, offFloor = 0;
  for (size_t i = 0; i < m; ++i) {
    // Walks back from the newest finding; i stays below half the size, so the index cannot run
    // under zero.
    const Finding& f = h[h.size() - 1 - i];
    const bool down = f.activity == Activity::lying_down || f.activity == Activity::fallen;
    if (!down) ++notDown;
    if (f.footing != Footings::floor) ++offFloor;
    if (nearPictureEdge(f.skeleton)) ++edge;
    if (f.isMoving) ++moving;
  }
  const double md = static_cast<double>(m);
  // This and the next check matter only for a person lying down now. For other postures the
  // current posture has been dealt with above.
  if (c.activity == Activity::lying_down && notDown)
    r.push_back(format("lying down, but not in %.0f of the last %.0f findings", notDown, md));
  if (c.activity == Activity::lying_down && offFloor)
    r.push_back(format("footing off the floor in %.0f of the last %.0f findings", offFloor, md));
  // Edge and movement are reported whatever the current posture is. The wording follows the edge
  // rule in force, while the count comes from nearPictureEdge().
  if (edge)
    r.push_back(format(g_FallRules.edge == EdgeBand::torso
                           ? "torso near the edge of the picture in %.0f of the last %.0f findings"
                           : "near the edge of the picture in %.0f of the last %.0f findings",
                       edge, md));
  if (moving) r.push_back(format("moving in %.0f of the last %.0f findings", moving, md));
  // An empty list would be read as "fallen", so a person who is not must leave with at least one
  // reason.
  if (r.empty()) r.push_back("not lying down");
  return r;
}

}  // namespace

std::string below_threshold_reason(float threshold) {
  return format("score below the minimum score %.2f", threshold);
}

CycleExplanation explain_last_cycle() {
  // Poses and people are gathered separately: the poses from the orientation runs, the people from
  // the findings history.
  CycleExplanation e;
  e.threshold = g_CalibrationParams.f_Sensitivity;
  // The people the model saw, before the threshold.
  const OrientationRuns& runs = last_orientation_runs();
  const Skeletons seen = combineSkeletons(runs.north, runs.east, runs.south, runs.west, -1.0f, 0, 0);
  e.seen = static_cast<int>(seen.size());
  for (const Skeleton& s : seen) {
    // Every pose goes one way or the other, so above plus the size of below equals seen. The
    // comparison is strict: at a threshold of 0.35, a score of exactly 0.35 is listed in below.
    if (s.score > e.threshold) {
      ++e.above;
      continue;
    }
    e.below.push_back({static_cast<float>(s.superior.x), static_cast<float>(s.superior.y), s.score});
  }
  // Taken from the cycle's final list and not derived from the counts above.
  e.kept = static_cast<int>(g_skeletons.size());

  for (int id : g_findingsHistory.getIDs()) {
    Findings h;
    // Skipping an empty history also protects back() here and in reasons().
    if (!g_findingsHistory.get(id, h) || h.empty()) continue;
    const Finding& c = h.back();
    PersonExplanation p;
    p.id = id;
    p.score = c.skeleton.score;
    p.footing = footing_name(c.footing);
    p.by_second_detector = c.skeleton.bySecondDetector;
    p.posture = posture_name(c.activity);
    const BoundingBox& box = c.skeleton.boundingBox;
    p.box[0] = static_cast<int>(box.topLeft.x);
    p.box[1] = static_cast<int>(box.topLeft.y);
    p.box[2] = static_cast<int>(box.bottomRight.x);
    p.box[3] = static_cast<int>(box.bottomRight.y);
    if (c.hasValidAveragePhysicalProjection) p.floor_length_m = c.averagePhysicalProjection;
    // The field defaults to true, so it is cleared before the search. It becomes true only if the
    // newest finding's skeleton is among those of this cycle; a person kept from earlier cycles
    // stays false.
    p.found = false;
    for (const Skeleton& s : g_skeletons) p.found = p.found || same_skeleton(s, c.skeleton);
    p.reasons = reasons(h);
    e.people.push_back(std::move(p));
  }
  return e;
}

// Every begin call needs its matching end, and within an object each value must directly follow
// its member name.
std::string fall_explanation_json(const CycleExplanation& e) {
  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "threshold");
  json_builder_add_double_value(b, e.threshold);
  json_builder_set_member_name(b, "seen");
  json_builder_add_int_value(b, e.seen);
  json_builder_set_member_name(b, "above");
  json_builder_add_int_value(b, e.above);
  json_builder_set_member_name(b, "kept");
  json_builder_add_int_value(b, e.kept);
  json_builder_set_member_name(b, "below");
  json_builder_begin_array(b);
  for (const PoseBelowThreshold& pose : e.below) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "x");
    json_builder_add_double_value(b, pose.x);
    json_builder_set_member_name(b, "y");
    json_builder_add_double_value(b, pose.y);
    json_builder_set_member_name(b, "score");
    json_builder_add_double_value(b, pose.score);
    json_builder_set_member_name(b, "reason");
    json_builder_add_string_value(b, below_threshold_reason(e.threshold).c_str());
    json_builder_end_object(b);
  }
  json_builder_end_array(b);
  json_builder_set_member_name(b, "people");
  json_builder_begin_array(b);
  for (const PersonExplanation& p : e.people) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "id");
    json_builder_add_int_value(b, p.id);
    json_builder_set_member_name(b, "score");
    json_builder_add_double_value(b, p.score);
    json_builder_set_member_name(b, "footing");
    json_builder_add_string_value(b, p.footing.c_str());
    json_builder_set_member_name(b, "posture");
    json_builder_add_string_value(b, p.posture.c_str());
    json_builder_set_member_name(b, "box");
    json_builder_begin_array(b);
    for (int v : p.box) json_builder_add_int_value(b, v);
    json_builder_end_array(b);
    json_builder_set_member_name(b, "floor_length_m");
    // An unknown length is written as null, so the reader can tell it from a length of zero and
    // the member is always present.
    if (p.floor_length_m)
      json_builder_add_double_value(b, *p.floor_length_m);
    else
      json_builder_add_null_value(b);
    json_builder_set_member_name(b, "found");
    json_builder_add_boolean_value(b, p.found);
    json_builder_set_member_name(b, "fallen");
    // Derived from the list and not stored, so the verdict and the reasons cannot disagree.
    json_builder_add_boolean_value(b, p.reasons.empty());
    json_builder_set_member_name(b, "reasons");
    json_builder_begin_array(b);
    for (const std::string& r : p.reasons) json_builder_add_string_value(b, r.c_str());
    json_builder_end_array(b);
    json_builder_end_object(b);
  }
  json_builder_end_array(b);
  json_builder_end_object(b);
  // The root node and the text are released on return, after the text has been copied into the
  // returned string.
  g_autoptr(JsonNode) root = json_builder_get_root(b);
  g_autofree gchar* text = json_to_string(root, FALSE);
  return text;
}
