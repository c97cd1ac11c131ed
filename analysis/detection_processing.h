// The cycle's alarm decisions: duplicate removal, tracking and footing of
// each person, bed occupancy and the out-of-bed timer, the fall decision,
// and the platform events that follow from them. Class-wide state only.
//
// Takes: g_skeletons (the validated people of the cycle), g_AreaofInterest
//        (beds, floor, exclusions), the floor model (g_DistanceController),
//        g_DetectionParams (the switches and the out-of-bed time),
//        g_CalibrationParams.b_Wheelchairs, g_FallRules, g_PictureArea,
//        g_StreamWidth/Height, g_IsDevMode, the scene clock.
// Gives: g_skeletons without duplicates; the tracked people (g_Tracker) and
//        their findings (g_findingsHistory); the bed occupants and the
//        empty-bed timer below (which the status line reads and the settings
//        effects clear for beds no longer watched); "Patient Out of Bed" and
//        "Fall Detected" started or stopped through g_EventManager.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <map>
#include <set>

using t_bed_occupants_map = std::map<int, int32_t>;

class DetectionProcessing {
 public:
  DetectionProcessing() = delete;

  // Cycle step 1: duplicates out, tracking, footing, one finding per person.
  static void monitor_AOI();
  // Cycle step 2: is some person's newest finding fallen?
  static void fallen_detection();
  // Cycle step 3: bed occupancy and the empty-bed timer.
  static void out_of_bed_detection();
  // Cycle step 4: start or stop "Patient Out of Bed" and "Fall Detected".
  static void manage_events();

  // Whole seconds since the current empty period began.
  static int getSecsSinceSomeoneHasLeftBed();

  static void applyNonMaximumSuppression();
  static std::set<int> findDuplicateSkeletons(int thisIndex);
  static bool doTheseOverlap(int thisIndex, int otherIndex, int& smallerAreaIndex);
  static void increase_bed_occupancy(int bed);
  static void decrease_bed_occupancy(int bed);

  static t_bed_occupants_map m_BedOccupants;
  static bool m_SomeoneHasLeftBed;
  static bool m_hasTimeWhenSomeoneHasLeftBed;
  static timeval m_TimeWhenSomeoneHasLeftBed;
  static bool m_SomeoneHasFallen;
};

// Milliseconds from t1 to t2.
int getMillisecondsBetween(const timeval& t1, const timeval& t2);
// Milliseconds from t to now (scene time of the platform clock).
int getMillisecondsSince(const timeval& t);
