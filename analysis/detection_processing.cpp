/*
 * Turns the skeletons of one cycle into bed occupancy, out-of-bed and fall states and the events
 * for them. monitor_AOI drops overlapping skeletons, tracks the rest, gives each person a footing
 * and adds the findings to the history. fallen_detection and out_of_bed_detection then read that
 * history and set static flags, which manage_events turns into start and stop calls. The order
 * matters, because each step works on what the one before left in the shared state.
 */
#include "analysis/detection_processing.h"

#include <syslog.h>

#include <algorithm>
#include <string>

#include "analysis/FindingsHistory.h"
#include "analysis/areas/area_of_interest.h"
#include "analysis/tracker.h"
#include "app/state/app_state.h"
#include "output/events/event_manager.h"
#include "output/events/event_names.h"
#include "platform/clock/cam_clock.h"
#include "pose/skeleton.h"

t_bed_occupants_map DetectionProcessing::m_BedOccupants = {{1, 0}, {2, 0}, {3, 0}};
bool DetectionProcessing::m_SomeoneHasLeftBed = false;
bool DetectionProcessing::m_hasTimeWhenSomeoneHasLeftBed = false;
// Has meaning only while m_hasTimeWhenSomeoneHasLeftBed is true.
timeval DetectionProcessing::m_TimeWhenSomeoneHasLeftBed = {0, 0};
bool DetectionProcessing::m_SomeoneHasFallen = false;

namespace {

const std::string kOutOfBed = kEventOutOfBed;
const std::string kFall = kEventFall;
constexpr float kOverlap = 0.2f;

// For each person, the time stamp of the newest finding whose bed
// transition has been counted.
std::map<int, TimeStamp> g_appliedTransition;

// Splits the camera clock's microseconds into a timeval: 1500000 becomes 1 s and 500000 us.
timeval scene_now() {
  const gint64 us = cam_clock_realtime_us();
  timeval t;
  t.tv_sec = static_cast<time_t>(us / 1000000);
  t.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return t;
}

bool bed_watched(int bed) {
  switch (bed) {
    case 1: return g_DetectionParams.b_Detection1Active;
    case 2: return g_DetectionParams.b_Detection2Active;
    case 3: return g_DetectionParams.b_Detection3Active;
    default: return false;
  }
}

// Names each enumerator and has no default, so a compiler that checks enum switches can point out
// a newly added one.
void apply_transition(BedActivity activity) {
  switch (activity) {
    case BedActivity::enterBed1: DetectionProcessing::increase_bed_occupancy(1); break;
    case BedActivity::enterBed2: DetectionProcessing::increase_bed_occupancy(2); break;
    case BedActivity::enterBed3: DetectionProcessing::increase_bed_occupancy(3); break;
    case BedActivity::exitBed1: DetectionProcessing::decrease_bed_occupancy(1); break;
    case BedActivity::exitBed2: DetectionProcessing::decrease_bed_occupancy(2); break;
    case BedActivity::exitBed3: DetectionProcessing::decrease_bed_occupancy(3); break;
    case BedActivity::unknown: break;
  }
}

}  // namespace

// Positive when t2 is the later time. Both times are cut to whole milliseconds before subtracting,
// so 1.9996 s to 2.0001 s gives 2000 - 1999 = 1.
int getMillisecondsBetween(const timeval& t1, const timeval& t2) {
  const int64_t a = static_cast<int64_t>(t1.tv_sec) * 1000 + t1.tv_usec / 1000;
  const int64_t b = static_cast<int64_t>(t2.tv_sec) * 1000 + t2.tv_usec / 1000;
  return static_cast<int>(b - a);
}

int getMillisecondsSince(const timeval& t) { return getMillisecondsBetween(t, scene_now()); }

int DetectionProcessing::getSecsSinceSomeoneHasLeftBed() {
  return getMillisecondsSince(m_TimeWhenSomeoneHasLeftBed) / 1000;
}

// Divides by the smaller box instead of the union, so a small box inside a large one still
// matches. Areas 10000 and 2000 with 500 in common give 500 / 2000 = 0.25, above 0.2, and the
// smaller is reported. With equal areas that is thisIndex; on false the output is untouched.
bool DetectionProcessing::doTheseOverlap(int thisIndex, int otherIndex, int& smallerAreaIndex) {
  const BoundingBox& a = g_skeletons[thisIndex].boundingBox;
  const BoundingBox& b = g_skeletons[otherIndex].boundingBox;
  const float intersectionArea = boxIntersectionArea(a, b);
  if (!(intersectionArea > 0.0f)) return false;
  const float thisArea = boxArea(a);
  const float otherArea = boxArea(b);
  float smallerArea = thisArea;
  int smallerIndex = thisIndex;
  if (otherArea < thisArea) {
    smallerArea = otherArea;
    smallerIndex = otherIndex;
  }
  if (!(smallerArea > 0.0f)) {
    syslog(LOG_INFO, "SmallerArea is 0");
    return false;
  }
  const float IOS = intersectionArea / smallerArea;
  if (IOS > kOverlap) {
    smallerAreaIndex = smallerIndex;
    return true;
  }
  return false;
}

// Looks only at later indices, so each pair is compared once. The result can contain thisIndex
// itself when it is the smaller of a pair.
std::set<int> DetectionProcessing::findDuplicateSkeletons(int thisIndex) {
  std::set<int> result;
  for (int other = thisIndex + 1; other < static_cast<int>(g_skeletons.size()); ++other) {
    int smaller = -1;
    if (doTheseOverlap(thisIndex, other, smaller)) result.insert(smaller);
  }
  return result;
}

void DetectionProcessing::applyNonMaximumSuppression() {
  // Indices are collected first and removed together at the end, since erasing during the loop
  // would shift the ones still to be compared.
  std::set<int> toDelete;
  for (int i = 0; i < static_cast<int>(g_skeletons.size()); ++i) {
    const std::set<int> dups = findDuplicateSkeletons(i);
    if (g_IsDevMode && !dups.empty())
      syslog(LOG_INFO, "applyNonMaximumSuppression deleting %d skeletons", static_cast<int>(dups.size()));
    toDelete.insert(dups.begin(), dups.end());
  }
  if (toDelete.empty()) return;
  Skeletons kept;
  kept.reserve(g_skeletons.size());
  for (int i = 0; i < static_cast<int>(g_skeletons.size()); ++i)
    if (!toDelete.count(i)) kept.push_back(g_skeletons[i]);
  g_skeletons = std::move(kept);
}

void DetectionProcessing::monitor_AOI() {
  applyNonMaximumSuppression();
  const t_skeleton_objects_map tracked = g_Tracker.track_skeletons(g_skeletons);
  t_findings_list findings;
  for (const auto& [id, skeleton] : tracked) {
    // Without a superior point there is no finding in this cycle, and the person's newest finding
    // stays the earlier one.
    if (!skeleton.hasSuperior) continue;
    const t_XYPoint p{skeleton.superior.x, skeleton.superior.y};
    Footings footing = Footings::unknown;
    // The first match wins: beds come before exclusions and exclusions before the floor. A point
    // on the floor but inside an active exclusion is therefore not on the floor for setActivity
    // and cannot lead to a fall.
    if (g_AreaofInterest.is_detected(1, p))
      footing = Footings::bed1;
    else if (g_AreaofInterest.is_detected(2, p))
      footing = Footings::bed2;
    else if (g_AreaofInterest.is_detected(3, p))
      footing = Footings::bed3;
    else if (g_AreaofInterest.is_excluded(p))
      footing = Footings::exclusion;
    else if (g_AreaofInterest.is_floored(p))
      footing = Footings::floor;
    findings.emplace_back(id, t_one_centroid{p.x, p.y}, skeleton, footing);
  }
  g_findingsHistory.add(findings);
}

void DetectionProcessing::fallen_detection() {
  // Worked out afresh in each call, so the state ends once no person's newest finding is fallen.
  m_SomeoneHasFallen = false;
  for (int id : g_findingsHistory.getIDs()) {
    Findings findings;
    if (!g_findingsHistory.get(id, findings) || findings.empty()) {
      syslog(LOG_INFO, "fallen_detection: get failed");
      continue;
    }
    if (findings.back().activity == Activity::fallen) {
      m_SomeoneHasFallen = true;
      break;
    }
  }
}

void DetectionProcessing::increase_bed_occupancy(int bed) { ++m_BedOccupants[bed]; }

// Stops at zero, because an exit can arrive for a person whose entry was never counted.
void DetectionProcessing::decrease_bed_occupancy(int bed) {
  if (m_BedOccupants[bed] > 0) --m_BedOccupants[bed];
}

void DetectionProcessing::out_of_bed_detection() {
  m_SomeoneHasLeftBed = false;
  const IDVector ids = g_findingsHistory.getIDs();
  // Forget the people the tracker has dropped.
  std::erase_if(g_appliedTransition, [&ids](const auto& entry) {
    // The binary search needs ascending identifiers, which getIDs gives.
    return !std::binary_search(ids.begin(), ids.end(), entry.first);
  });
  for (int id : ids) {
    Findings findings;
    if (!g_findingsHistory.get(id, findings) || findings.empty()) {
      syslog(LOG_INFO, "out_of_bed_detection: get failed");
      continue;
    }
    const Finding& newest = findings.back();
    // A transition counts once: a person who got no finding in this cycle
    // (no superior point) still has last cycle's finding as the newest, and
    // counting its entry again would keep an empty bed occupied.
    auto applied = g_appliedTransition.find(id);
    const bool alreadyCounted = applied != g_appliedTransition.end() && applied->second == newest.timeStamp;
    // Recorded even when the transition is unknown, so the stamp marks the finding as handled and
    // not just its transition.
    g_appliedTransition[id] = newest.timeStamp;
    if (!alreadyCounted) apply_transition(newest.bedActivity);
    // A person already in bed when first seen has no entry transition. Once the footing has
    // settled on a bed with a count of 0, that count is raised to 1; a higher count is left alone.
    const Footings beds[3] = {Footings::bed1, Footings::bed2, Footings::bed3};
    for (int n = 1; n <= 3; ++n)
      if (newest.apparentFooting == beds[n - 1] && m_BedOccupants[n] == 0) increase_bed_occupancy(n);
  }

  if (g_DetectionParams.b_DetectPatientOutOfBed) {
    bool someBedEmpty = false;
    // One watched bed without an occupant is enough, even if others are occupied.
    for (int n = 1; n <= 3 && !someBedEmpty; ++n)
      if (bed_watched(n) && m_BedOccupants[n] == 0) someBedEmpty = true;
    if (someBedEmpty) {
      m_SomeoneHasLeftBed = true;
      // The time is taken only in the first cycle with an empty bed; renewing it each cycle would
      // keep the elapsed time near zero.
      if (!m_hasTimeWhenSomeoneHasLeftBed) {
        m_TimeWhenSomeoneHasLeftBed = scene_now();
        m_hasTimeWhenSomeoneHasLeftBed = true;
      }
    } else {
      m_SomeoneHasLeftBed = false;
      m_hasTimeWhenSomeoneHasLeftBed = false;
    }
  } else {
    m_SomeoneHasLeftBed = false;
    // Clearing the time here makes the wait start from the beginning when detection is switched on
    // again.
    m_TimeWhenSomeoneHasLeftBed = {0, 0};
    m_hasTimeWhenSomeoneHasLeftBed = false;
  }
}

void DetectionProcessing::manage_events() {
  if (!g_EventManager) return;
  if (g_DetectionParams.b_DetectPatientOutOfBed) {
    // Compares whole seconds with a strict greater-than: with a limit of 10, an absence of 10999
    // ms counts as 10 and sends nothing, while 11000 ms starts the event.
    if (m_SomeoneHasLeftBed && getSecsSinceSomeoneHasLeftBed() > g_DetectionParams.i_OutOfBedSeconds)
      g_EventManager->sendEventStarted(kOutOfBed);
    else
      g_EventManager->sendEventStopped(kOutOfBed);
  } else if (g_EventManager->isEventStarted(kOutOfBed)) {
    // Ends an event that was still running when its detection was switched off, as the branch
    // above no longer would.
    g_EventManager->sendEventStopped(kOutOfBed);
  }
  if (g_DetectionParams.b_DetectFallenPersons) {
    if (m_SomeoneHasFallen)
      g_EventManager->sendEventStarted(kFall);
    else
      g_EventManager->sendEventStopped(kFall);
  } else if (g_EventManager->isEventStarted(kFall)) {
    g_EventManager->sendEventStopped(kFall);
  }
}
