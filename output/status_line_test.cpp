// The status line's text and colour for the states it reports.
#include "output/status_line.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>

#include "analysis/detection_processing.h"
#include "app/state/app_state.h"
#include "output/drawing_primitives.h"
#include "output/events/event_manager.h"
#include "output/events/event_names.h"
#include "platform/clock/cam_clock.h"
#include "tests/support/test_support.h"

namespace {

// Runs composeStatusLine over a table of states and compares text and colour. The fixture prepares
// the globals that the function reads, and the test then sets the event, the leaving time, the
// status code and the bed switch for each row. Since these globals outlive the fixture, TearDown
// resets the event manager, the out-of-bed flag and the clock.
class StatusLine : public ::testing::Test {
 protected:
  ostrel_test::TempDir dir{"statusline"};

  void SetUp() override {
    ostrel_test::use_test_profile(dir.path());
    // Simulated time, so that the leaving times worked out from it do not depend on when the test
    // runs.
    cam_clock_simulate(1'700'000'000'000'000);
    g_DetectionParams = DetectionParams();
    DetectionProcessing::m_SomeoneHasLeftBed = false;
    DetectionProcessing::m_BedOccupants = {{1, 1}, {2, 0}, {3, 2}};
    // The fixture owns this object; TearDown deletes it and clears the pointer, which
    // composeStatusLine tests before use.
    g_EventManager = new EventManager();
    g_EventManager->addEvent(kEventOutOfBed);
    g_EventManager->addEvent(kEventFall);
    g_EventManager->addEvent(kEventVideoInaccessible);
  }
  void TearDown() override {
    delete g_EventManager;
    g_EventManager = nullptr;
    DetectionProcessing::m_SomeoneHasLeftBed = false;
    cam_clock_use_real();
  }
};

// The out-of-bed text is red only while its event is started; the status
// text stays white whatever the events, the alarm codes included.
TEST_F(StatusLine, TextAndColourFollowTheState) {
  struct Case {
    int leftBedSecs;  // -1: nobody has left a bed
    bool outOfBedEvent;
    int code;
    bool beds;
    const char* text;
    int colour;
  } cases[] = {
      {42, true, 200, false, "Out of bed 42 seconds.", Red},
      {42, false, 200, false, "Out of bed 42 seconds.", White},
      {180, true, 502, true, "Out of bed 3 minute/s. Beds at 1, 0, 2.", Red},
      {-1, true, 502, false, "Patient out of bed : 87 ms. ", White},
      {-1, false, 503, true, "Fall detected : 87 ms.  Beds at 1, 0, 2.", White},
      {-1, false, 600, false, "Slow : 87 ms. ", White},
      {-1, false, 401, false, "AI error: Please restart application : 87 ms. ", White},
      {-1, false, 12345, false, "Unknown default status : 87 ms. ", White},
  };
  for (const Case& c : cases) {
    if (c.outOfBedEvent)
      g_EventManager->sendEventStarted(kEventOutOfBed);
    else
      g_EventManager->sendEventStopped(kEventOutOfBed);
    // Stops the test if the event did not take the wanted state, as the colour check would then
    // prove nothing.
    ASSERT_EQ(g_EventManager->isEventStarted(kEventOutOfBed), c.outOfBedEvent);
    // Rows with -1 leave the previous leaving time in place; the cleared flag keeps
    // composeStatusLine from asking for it.
    DetectionProcessing::m_SomeoneHasLeftBed = c.leftBedSecs >= 0;
    if (c.leftBedSecs >= 0) {
      // For 42 seconds at the time set in SetUp this gives 1,699,999,958 seconds and 0
      // microseconds once split below.
      const gint64 t = cam_clock_realtime_us() - static_cast<gint64>(c.leftBedSecs) * 1'000'000;
      DetectionProcessing::m_hasTimeWhenSomeoneHasLeftBed = true;
      DetectionProcessing::m_TimeWhenSomeoneHasLeftBed =
          timeval{static_cast<time_t>(t / 1'000'000), static_cast<suseconds_t>(t % 1'000'000)};
    }
    g_StatusCode = c.code;
    g_ExecutionTime = 87;
    g_DetectionParams.b_DetectPatientOutOfBed = c.beds;
    // Starts at -1 so that the colour compared is the one the call has set.
    int colour = -1;
    EXPECT_EQ(composeStatusLine(colour), c.text) << c.code;
    EXPECT_EQ(colour, c.colour) << c.text;
  }
}

}  // namespace
