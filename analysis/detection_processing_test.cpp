#include "analysis/detection_processing.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

#include "analysis/FindingsHistory.h"
#include "analysis/areas/area_of_interest.h"
#include "analysis/test_scene/test_scene.h"
#include "analysis/tracker.h"
#include "output/events/event_manager.h"
#include "platform/clock/cam_clock.h"
#include "platform/event/event_bus.h"
#include "platform/log/cam_log.h"
#include "tests/support/test_support.h"

namespace {

using Change = std::pair<std::string, bool>;

Skeleton boxed(int left, int top, int right, int bottom) {
  Skeleton s;
  s.boundingBox = BoundingBox(Point(left, top), Point(right, bottom));
  s.score = static_cast<float>(left);
  return s;
}

// A scene with a bed, a floor and the real event service. Every cycle runs
// the four steps of detection processing and then lets 500 ms pass.
class Detection : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel_test::use_test_profile(dir.path());
    cam_clock_simulate(1'800'000'000'000'000);
    ASSERT_TRUE(scene::calibrate_room(g_DistanceController));
    g_CalibrationParams = CalibrationParams();
    g_DetectionParams = DetectionParams();
    g_DetectionParams.b_Detection1Active = true;
    g_DetectionParams.b_DetectPatientOutOfBed = true;
    g_DetectionParams.b_DetectFallenPersons = true;
    g_DetectionParams.i_OutOfBedSeconds = 10;
    g_IsDevMode = false;
    g_AreaofInterest = area_of_interest();
    // The whole image is floor; bed 1 is the floor area x 2.6..3.8, y 0.2..2.2.
    g_AreaofInterest.set_floor({{0, 0}, {1280, 0}, {1280, 720}, {0, 720}});
    bedArea = {world(2.6f, 0.2f), world(3.8f, 0.2f), world(3.8f, 2.2f), world(2.6f, 2.2f)};
    g_AreaofInterest.set_detection(1, bedArea);
    g_AreaofInterest.set_detection_active(1, true);
    g_Tracker = tracker();
    g_Tracker.init(2);
    g_findingsHistory = FindingsHistory(8);
    g_skeletons.clear();
    DetectionProcessing::m_BedOccupants = {{1, 0}, {2, 0}, {3, 0}};
    DetectionProcessing::m_SomeoneHasLeftBed = false;
    DetectionProcessing::m_hasTimeWhenSomeoneHasLeftBed = false;
    DetectionProcessing::m_TimeWhenSomeoneHasLeftBed = {0, 0};
    DetectionProcessing::m_SomeoneHasFallen = false;

    g_EventManager = new EventManager();
    g_EventManager->addEvent("Patient Out of Bed");
    g_EventManager->addEvent("Fall Detected");
    g_EventManager->addEvent("Video Stream Inaccessible");
    subscription = camplatform::event_bus_subscribe(
        [this](const camplatform::EventChange& c) { changes.emplace_back(c.name, c.active); });
  }
  void TearDown() override {
    camplatform::event_fail_sends(false);
    camplatform::event_bus_unsubscribe(subscription);
    delete g_EventManager;
    g_EventManager = nullptr;
    cam_clock_use_real();
  }

  t_XYPoint world(float X, float Y) {
    const cv::Point2f p = g_DistanceController.world_to_screen_point({X, Y, 0});
    return t_XYPoint{static_cast<int>(p.x), static_cast<int>(p.y)};
  }

  void cycle(Skeletons people) {
    g_skeletons = std::move(people);
    DetectionProcessing::monitor_AOI();
    DetectionProcessing::fallen_detection();
    DetectionProcessing::out_of_bed_detection();
    DetectionProcessing::manage_events();
    cam_clock_advance_us(500'000);
  }

  ostrel_test::TempDir dir;
  t_Polygon bedArea;
  guint subscription = 0;
  std::vector<Change> changes;
};

TEST_F(Detection, OverlapOfMoreThanAFifthRemovesTheSmallerBox) {
  struct Case {
    const char* what;
    Skeletons in;
    std::vector<float> keptLefts;
  };
  const Case cases[] = {
      // 100 x 100 and 50 x 100 overlapping by 15 x 100: 30 % of the smaller.
      {"30 %", {boxed(0, 0, 100, 100), boxed(85, 0, 135, 100)}, {0}},
      {"30 %, smaller first", {boxed(85, 0, 135, 100), boxed(0, 0, 100, 100)}, {0}},
      // overlap 10 x 100 of 50 x 100: exactly 20 %, both stay.
      {"20 %", {boxed(0, 0, 100, 100), boxed(90, 0, 140, 100)}, {0, 90}},
      {"apart", {boxed(0, 0, 100, 100), boxed(100, 0, 200, 100)}, {0, 100}},
      {"identical", {boxed(0, 0, 100, 100), boxed(0, 0, 100, 100)}, {0}},
      {"three, chained", {boxed(0, 0, 100, 100), boxed(60, 0, 100, 100), boxed(300, 0, 400, 100)}, {0, 300}},
  };
  for (const Case& c : cases) {
    g_skeletons = c.in;
    DetectionProcessing::applyNonMaximumSuppression();
    std::vector<float> lefts;
    for (const Skeleton& s : g_skeletons) lefts.push_back(s.score);
    EXPECT_EQ(lefts, c.keptLefts) << c.what;
  }
  // Of two identical boxes the earlier one goes.
  g_skeletons = {boxed(0, 0, 100, 100), boxed(0, 0, 100, 100)};
  g_skeletons[1].score = 99;
  DetectionProcessing::applyNonMaximumSuppression();
  ASSERT_EQ(g_skeletons.size(), 1u);
  EXPECT_EQ(g_skeletons[0].score, 99);
}

TEST_F(Detection, DegenerateBoxIsNotADuplicate) {
  camplatform::log_capture_start();
  g_skeletons = {boxed(0, 0, 100, 100), boxed(10, 10, 50, 50)};
  g_skeletons[1].boundingBox = BoundingBox(Point(50, 50), Point(10, 10));  // inverted
  g_skeletons.push_back(boxed(0, 0, 100, 100));
  int smaller = -1;
  EXPECT_TRUE(DetectionProcessing::doTheseOverlap(0, 2, smaller));
  EXPECT_EQ(smaller, 0);
  camplatform::log_capture_stop();
}

TEST_F(Detection, FootingOrder) {
  // Bed 2 switched off but drawn, under an active exclusion area.
  const t_Polygon square = {{100, 100}, {300, 100}, {300, 300}, {100, 300}};
  g_AreaofInterest.set_detection(2, square);
  g_AreaofInterest.set_exclusion(1, square);
  g_AreaofInterest.set_exclusion_active(1, true);
  Skeleton inSquare, inBed, onFloor;
  inSquare.superior = Point(200, 200);
  inBed.superior = Point((bedArea[0].x + bedArea[2].x) / 2, (bedArea[0].y + bedArea[2].y) / 2);
  onFloor.superior = Point(640, 700);
  Skeleton noSuperior;
  for (Skeleton* s : {&inSquare, &inBed, &onFloor}) {
    s->hasSuperior = true;
    s->boundingBox = BoundingBox(s->superior, Point(s->superior.x + 1, s->superior.y + 1));
  }
  noSuperior.boundingBox = BoundingBox(Point(900, 10), Point(901, 11));
  g_skeletons = {inSquare, inBed, onFloor, noSuperior};
  DetectionProcessing::monitor_AOI();
  ASSERT_EQ(g_findingsHistory.getIDs(), (IDVector{0, 1, 2}));  // no finding without a superior point
  EXPECT_EQ(g_findingsHistory.getLatestFinding(0).footing, Footings::exclusion);
  EXPECT_EQ(g_findingsHistory.getLatestFinding(1).footing, Footings::bed1);
  EXPECT_EQ(g_findingsHistory.getLatestFinding(2).footing, Footings::floor);
  // Watched, bed 2 wins over the exclusion area.
  g_AreaofInterest.set_detection_active(2, true);
  DetectionProcessing::monitor_AOI();
  EXPECT_EQ(g_findingsHistory.getLatestFinding(0).footing, Footings::bed2);
}

TEST_F(Detection, OutOfBedAfterMoreThanTheConfiguredSeconds) {
  // Bed 1 watched and empty from the first cycle: the timer runs from there
  // and the event starts in the first cycle with 11 whole seconds.
  int startedAt = -1;
  for (int i = 0; i < 30 && startedAt < 0; ++i) {
    cycle({});
    if (g_EventManager->isEventStarted("Patient Out of Bed")) startedAt = i;
  }
  EXPECT_EQ(startedAt, 22);  // 22 x 500 ms = 11 s
  EXPECT_EQ(DetectionProcessing::getSecsSinceSomeoneHasLeftBed(), 11);
  EXPECT_EQ(changes, (std::vector<Change>{{"Patient Out of Bed", true}}));

  // Switching the detection off stops it in the next cycle; on again, the
  // empty period starts afresh.
  g_DetectionParams.b_DetectPatientOutOfBed = false;
  cycle({});
  EXPECT_FALSE(g_EventManager->isEventStarted("Patient Out of Bed"));
  EXPECT_FALSE(DetectionProcessing::m_hasTimeWhenSomeoneHasLeftBed);
  g_DetectionParams.b_DetectPatientOutOfBed = true;
  for (int i = 0; i < 22; ++i) cycle({});
  EXPECT_FALSE(g_EventManager->isEventStarted("Patient Out of Bed"));
  cycle({});
  EXPECT_TRUE(g_EventManager->isEventStarted("Patient Out of Bed"));
}

TEST_F(Detection, WatchedBeds) {
  struct Case {
    bool bed1, bed2;
    int occupied1;
    bool leftBed;
  };
  for (const Case c : {Case{false, false, 0, false}, Case{true, false, 1, false}, Case{true, true, 1, true},
                       Case{true, false, 0, true}}) {
    g_DetectionParams.b_Detection1Active = c.bed1;
    g_DetectionParams.b_Detection2Active = c.bed2;
    DetectionProcessing::m_BedOccupants = {{1, c.occupied1}, {2, 0}, {3, 0}};
    DetectionProcessing::out_of_bed_detection();
    EXPECT_EQ(DetectionProcessing::m_SomeoneHasLeftBed, c.leftBed) << c.bed1 << c.bed2 << c.occupied1;
  }
  // No bed watched: never an out-of-bed event however long it lasts.
  g_DetectionParams.b_Detection1Active = false;
  DetectionProcessing::m_BedOccupants = {{1, 0}, {2, 0}, {3, 0}};
  for (int i = 0; i < 40; ++i) cycle({});
  EXPECT_TRUE(changes.empty());
}

TEST_F(Detection, OccupancyNeverNegative) {
  DetectionProcessing::decrease_bed_occupancy(2);
  EXPECT_EQ(DetectionProcessing::m_BedOccupants[2], 0);
  DetectionProcessing::increase_bed_occupancy(2);
  DetectionProcessing::increase_bed_occupancy(2);
  DetectionProcessing::decrease_bed_occupancy(2);
  EXPECT_EQ(DetectionProcessing::m_BedOccupants[2], 1);
}

TEST_F(Detection, MillisecondsBetween) {
  EXPECT_EQ(getMillisecondsBetween({10, 999999}, {11, 0}), 1);  // 10999 -> 11000
  EXPECT_EQ(getMillisecondsBetween({11, 0}, {10, 500000}), -500);
  EXPECT_EQ(getMillisecondsBetween({0, 0}, {2000000, 1500}), 2000000001);
}

// The story of one night: the patient walks into bed and lies there, gets
// up and walks away, falls and lies still on the floor, and gets up again.
TEST_F(Detection, ScriptedNight) {
  g_DetectionParams.i_OutOfBedSeconds = 5;
  std::vector<std::pair<int, Change>> log;  // cycle number, change
  int n = 0;
  auto run = [&](const Skeleton& s, int cycles) {
    for (int i = 0; i < cycles; ++i, ++n) {
      const size_t before = changes.size();
      cycle({s});
      for (size_t k = before; k < changes.size(); ++k) log.emplace_back(n, changes[k]);
    }
  };
  const Skeleton standingInRoom = scene::standing_at(g_DistanceController, 1.5f, 3);
  const Skeleton inBed = scene::lying_at(g_DistanceController, 2.7f, 1.2f, 1.0f);
  ASSERT_TRUE(g_AreaofInterest.is_detected(1, {inBed.superior.x, inBed.superior.y}));
  ASSERT_FALSE(g_AreaofInterest.is_detected(1, {standingInRoom.superior.x, standingInRoom.superior.y}));
  const Skeleton onFloor = scene::lying_at(g_DistanceController, 0.4f, 2.5f, 1.3f);

  run(standingInRoom, 8);   // 0-7: in the room, the bed is empty but not for 5 s
  run(inBed, 20);           // 8-27: in bed
  EXPECT_EQ(DetectionProcessing::m_BedOccupants[1], 1);
  run(standingInRoom, 14);  // 28-41: out of bed
  run(onFloor, 24);         // 42-65: on the floor
  run(standingInRoom, 20);  // 66-85: up again
  run(inBed, 4);            // 86-89: back in bed

  // The first seven findings are too early for a transition, so the empty
  // bed's timer runs from cycle 0 until the patient is in bed at cycle 8
  // (4 s, not more than 5). Leaving at cycle 28 starts a new empty period;
  // the alarm starts when more than 5 whole seconds have passed: cycle 40.
  //
  // On the floor from cycle 42: the landing moved the upper body, and the
  // person counts as moving until that displacement has left the averaged
  // velocity (cycle 54); from cycle 48 the floor-length average is in range
  // and the posture is lying down. The fourth still cycle, 57, is a fall.
  // Getting up at 66: the newest finding is still lying down with three
  // fallen ones before it, so the fall lasts one more cycle and stops at 67.
  // Back in bed at 86 ends the out-of-bed alarm in that cycle.
  const std::vector<std::pair<int, Change>> expected = {{40, {"Patient Out of Bed", true}},
                                                         {57, {"Fall Detected", true}},
                                                         {67, {"Fall Detected", false}},
                                                         {86, {"Patient Out of Bed", false}}};
  EXPECT_EQ(log, expected);
  EXPECT_FALSE(g_EventManager->isEventStarted("Patient Out of Bed"));
  EXPECT_FALSE(g_EventManager->isEventStarted("Fall Detected"));
}

TEST_F(Detection, ACycleWithoutAFindingDoesNotCountTheEntryTwice) {
  const Skeleton standing = scene::standing_at(g_DistanceController, 1.5f, 3);
  const Skeleton inBed = scene::lying_at(g_DistanceController, 2.7f, 1.2f, 1.0f);
  Skeleton headless = inBed;  // the upper body hidden under the blanket
  headless.hasSuperior = false;
  for (int i = 0; i < 8; ++i) cycle({standing});
  cycle({inBed});
  ASSERT_EQ(DetectionProcessing::m_BedOccupants[1], 1);
  cycle({headless});  // tracked, but no finding in this cycle
  cycle({headless});
  EXPECT_EQ(DetectionProcessing::m_BedOccupants[1], 1);
  for (int i = 0; i < 3; ++i) cycle({inBed});
  cycle({standing});  // out of bed: the bed is empty again
  EXPECT_EQ(DetectionProcessing::m_BedOccupants[1], 0);
  EXPECT_TRUE(DetectionProcessing::m_SomeoneHasLeftBed);
}

TEST_F(Detection, FailedFallSendIsRetriedNextCycle) {
  const Skeleton onFloor = scene::lying_at(g_DistanceController, 0.4f, 2.5f, 1.3f);
  g_DetectionParams.b_DetectPatientOutOfBed = false;
  int firstFallen = -1;
  for (int i = 0; i < 20 && firstFallen < 0; ++i) {
    camplatform::event_fail_sends(true);
    cycle({onFloor});
    if (DetectionProcessing::m_SomeoneHasFallen) firstFallen = i;
  }
  ASSERT_GE(firstFallen, 0);
  EXPECT_TRUE(changes.empty());
  EXPECT_FALSE(g_EventManager->isEventStarted("Fall Detected"));
  camplatform::event_fail_sends(false);
  cycle({onFloor});
  EXPECT_EQ(changes, (std::vector<Change>{{"Fall Detected", true}}));
}

}  // namespace
