/*
 * Drives the event publisher against the test platform and checks three things side by side: its
 * own started flag, the changes that reach the event bus and the lines it logs. The fixture
 * subscribes to the bus before a test builds its manager, so sent holds each change in order. Send
 * failures, clock and device profile are process-wide platform settings, which a test sets first
 * and TearDown or the next SetUp puts back. The last tests swap the in-process view for a broker
 * on the loopback address, one that answers and one that hangs.
 */
#include "output/events/event_manager.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <syslog.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/clock/cam_clock.h"
#include "platform/event/event_bus.h"
#include "platform/event/test_broker.h"
#include "platform/log/cam_log.h"
#include "tests/support/test_support.h"

namespace {

using event_test::Received;

// Text that does not parse and an object without "active" both read as false, so a false here does
// not prove that the payload said so.
bool active_of(const std::string& json) {
  g_autoptr(JsonParser) p = json_parser_new();
  if (!json_parser_load_from_data(p, json.c_str(), -1, nullptr)) return false;
  JsonObject* o = json_node_get_object(json_parser_get_root(p));
  return json_object_has_member(o, "active") && json_object_get_boolean_member(o, "active");
}

// A copy of one bus change, kept because the checks run after the callback has returned.
struct Sent {
  std::string name;
  bool active;
  std::string time;
};

// The directory is the first member and so the last destroyed; the profile keeps its state below
// it.
struct EventManagerFixture : ::testing::Test {
  ostrel_test::TempDir dir{"eventmgr"};
  camplatform::DeviceProfile profile;
  std::vector<Sent> sent;
  guint sub = 0;

  void SetUp() override {
    profile = ostrel_test::use_test_profile(dir.file("state"));
    // The callback captures this, so the subscription has to end in TearDown, before the fixture
    // and its sent vector are gone.
    sub = camplatform::event_bus_subscribe(
        [this](const camplatform::EventChange& c) { sent.push_back({c.name, c.active, c.time}); });
    camplatform::log_capture_start();
  }
  void TearDown() override {
    camplatform::log_capture_stop();
    camplatform::event_bus_unsubscribe(sub);
    // Failing sends and a simulated clock would otherwise carry over into the next test of the
    // process.
    camplatform::event_fail_sends(false);
    cam_clock_use_real();
  }
  static void declare_all(EventManager& m) {
    m.addEvent("Patient Out of Bed");
    m.addEvent("Fall Detected");
    m.addEvent("Video Stream Inaccessible");
  }
};

TEST(EventKey, KeepsAsciiLettersAndDigitsOnly) {
  // Case is kept, and no separator replaces what is dropped. The two bytes of the UTF-8 umlaut
  // both go, which leaves "Zimmerrger"; an empty name gives an empty key.
  const std::pair<const char*, const char*> cases[] = {
      {"Patient Out of Bed", "PatientOutofBed"},
      {"Fall Detected", "FallDetected"},
      {"Video Stream Inaccessible", "VideoStreamInaccessible"},
      {"Bed 2: out (again)!", "Bed2outagain"},
      {"  a-B_c.9 ", "aBc9"},
      {"Zimmer \xc3\xa4rger", "Zimmerrger"},
      {"", ""},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(EventManager::friendlyToKey(name), key) << name;
}

TEST_F(EventManagerFixture, DeclaresThreeEventsNotStarted) {
  EventManager m;
  declare_all(m);
  const unsigned a = m.getDeclarationID("Patient Out of Bed");
  const unsigned b = m.getDeclarationID("Fall Detected");
  const unsigned c = m.getDeclarationID("Video Stream Inaccessible");
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(c, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_TRUE(camplatform::log_contains(LOG_INFO, "Successfully declared event Fall Detected. Declaration ID="));
  EXPECT_FALSE(m.isEventStarted("Fall Detected"));
  // A name that was never declared is no error for the getters: it reads as not started, with
  // declaration 0.
  EXPECT_FALSE(m.isEventStarted("Never Declared"));
  EXPECT_EQ(m.getDeclarationID("Never Declared"), 0u);
  // The snapshot lists the declarations in the order of the addEvent calls, which the indices
  // below rely on.
  auto snap = camplatform::event_bus_snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].name, "Patient Out of Bed");
  EXPECT_EQ(snap[1].key, "FallDetected");
  for (const auto& s : snap) EXPECT_FALSE(s.active);
  EXPECT_TRUE(sent.empty());  // nothing is sent at start-up
}

// Five calls, two sends: the flag filters the leading stop, the second start and the second stop.
TEST_F(EventManagerFixture, SendsOnlyRealChanges) {
  EventManager m;
  declare_all(m);
  m.sendEventStopped("Fall Detected");  // never started: nothing
  m.sendEventStarted("Fall Detected");
  m.sendEventStarted("Fall Detected");  // already started: nothing
  EXPECT_TRUE(m.isEventStarted("Fall Detected"));
  m.sendEventStopped("Fall Detected");
  m.sendEventStopped("Fall Detected");
  EXPECT_FALSE(m.isEventStarted("Fall Detected"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "Fall Detected");
  EXPECT_TRUE(sent[0].active);
  EXPECT_FALSE(sent[1].active);
  // The log line is counted too: a start that is filtered out must return before it logs "Starting
  // event".
  int starting = 0;
  for (const auto& l : camplatform::log_captured()) starting += l.text == "Starting event Fall Detected";
  EXPECT_EQ(starting, 1);
}

TEST_F(EventManagerFixture, EventTimeComesFromThePlatformClock) {
  cam_clock_simulate(1797580800LL * G_USEC_PER_SEC);  // 2026-12-18T08:00:00Z
  EventManager m;
  declare_all(m);
  // 61.25 seconds after 08:00:00 is 08:01:01.250000, so the expected text checks the carry into
  // minutes as well as the microseconds.
  cam_clock_advance_us(61 * G_USEC_PER_SEC + 250000);
  m.sendEventStarted("Patient Out of Bed");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].time, "2026-12-18T08:01:01.250000Z");
}

// A failed send leaves the flag as it was, so the next cycle tries again.
TEST_F(EventManagerFixture, FailedSendIsRetriedNextTime) {
  EventManager m;
  declare_all(m);
  struct Step {
    bool fail;
    bool start;  // sendEventStarted, else sendEventStopped
    bool startedAfter;
    size_t sentAfter;
  };
  // The steps build on each other: each begins with the flag and the number of sends the one
  // before left behind. Step 4, for instance, sends nothing because the failed stop of step 3 kept
  // the event started.
  const Step steps[] = {
      {true, true, false, 0},   // start fails: still not started
      {true, true, false, 0},   // and is tried again
      {false, true, true, 1},   // now it goes through
      {true, false, true, 1},   // stop fails: still started
      {false, true, true, 1},   // a start is not sent again meanwhile
      {false, false, false, 2}, // the stop goes through
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    camplatform::event_fail_sends(s.fail);
    if (s.start)
      m.sendEventStarted("Fall Detected");
    else
      m.sendEventStopped("Fall Detected");
    EXPECT_EQ(m.isEventStarted("Fall Detected"), s.startedAfter) << "step " << i;
    EXPECT_EQ(sent.size(), s.sentAfter) << "step " << i;
  }
  EXPECT_TRUE(camplatform::log_contains(LOG_ERR, "Failed to send event Fall Detected activeValue=1"));
  EXPECT_TRUE(camplatform::log_contains(LOG_ERR, "Failed to send event Fall Detected activeValue=0"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].active);
  EXPECT_FALSE(sent[1].active);
}

TEST_F(EventManagerFixture, SendOnUndeclaredIdFailsAndIsRetried) {
  EventManager m;
  declare_all(m);
  const unsigned real = m.getDeclarationID("Fall Detected");
  // Registering again replaces the stored ID and marks the event not started, so the send goes out
  // with an ID outside the declared ones.
  m.registerEvent("Fall Detected", real + 1000);  // the platform knows no such declaration
  m.sendEventStarted("Fall Detected");
  EXPECT_FALSE(m.isEventStarted("Fall Detected"));
  EXPECT_TRUE(camplatform::log_contains(LOG_ERR, "Failed to send event Fall Detected activeValue=1"));
  m.registerEvent("Fall Detected", real);
  m.sendEventStarted("Fall Detected");
  EXPECT_TRUE(m.isEventStarted("Fall Detected"));
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(EventManagerFixture, EventWithoutDeclarationLogsAndStaysStopped) {
  EventManager m;
  m.registerEvent("Fall Detected", 0);
  m.sendEventStarted("Fall Detected");
  EXPECT_FALSE(m.isEventStarted("Fall Detected"));
  auto lines = camplatform::log_captured();
  bool starting = false, none = false;
  for (const auto& l : lines) {
    if (l.text == "Starting event Fall Detected") starting = true;
    // Counts the error only after the "Starting event" line, so the order of the two is checked as
    // well.
    if (starting && l.priority == LOG_ERR && l.text == "No declaration for event Fall Detected") none = true;
  }
  EXPECT_TRUE(none);
  EXPECT_TRUE(sent.empty());
}

// The inner scope ends the manager while log capture still runs, so the destructor's own lines can
// be read.
TEST_F(EventManagerFixture, DestructorUndeclaresEverything) {
  {
    EventManager m;
    declare_all(m);
  }
  EXPECT_TRUE(camplatform::event_bus_snapshot().empty());
  EXPECT_TRUE(camplatform::log_contains(
      LOG_INFO, "EventManager destructor successfully undeclared event Video Stream Inaccessible : DeclarationID="));
  EXPECT_TRUE(camplatform::log_contains(LOG_INFO, "EventManager destructor complete"));
}

// The alarm path end to end: EventManager, the event service, a real
// mosquitto broker and a real subscriber.
TEST_F(EventManagerFixture, FallStartAndStopReachTheBrokerInOrder) {
  event_test::Broker broker(dir.path(), event_test::free_port());
  ASSERT_TRUE(broker.start());
  profile.mqtt.host = "127.0.0.1";
  profile.mqtt.port = broker.port();
  profile.mqtt.topic_prefix = "ward2";
  profile.camera_id = "room12";
  // The profile is in force before the subscriber and the manager exist, and the subscription
  // stands before the events are declared, so the initial false is seen too.
  camplatform::set_device_profile(profile);
  const std::string topic = "ward2/room12/event/AppPlatform/OstrelApplication/FallDetected";

  event_test::Subscriber subscriber(broker.port(), topic);
  ASSERT_TRUE(subscriber.wait_subscribed());
  EventManager m;
  declare_all(m);
  m.sendEventStarted("Fall Detected");
  m.sendEventStopped("Fall Detected");
  // The declared state, then the start, then the stop (a state may be
  // repeated, never reordered).
  auto states = [](const std::vector<Received>& r) {
    std::vector<bool> s;
    for (const auto& m : r)
      if (s.empty() || s.back() != active_of(m.payload)) s.push_back(active_of(m.payload));
    return s;
  };
  ASSERT_TRUE(subscriber.wait_for([&](const std::vector<Received>& r) { return states(r).size() >= 3; }));
  // The wait ends at the third state; flushing and comparing again catches a further change that
  // arrives late.
  ASSERT_TRUE(camplatform::event_mqtt_flush(5000));
  EXPECT_EQ(states(subscriber.messages()), (std::vector<bool>{false, true, false}));
}

TEST_F(EventManagerFixture, CyclesKeepTheirPaceWhileTheBrokerHangs) {
  event_test::SilentListener hung;
  profile.mqtt.host = "127.0.0.1";
  profile.mqtt.port = hung.port();
  camplatform::set_device_profile(profile);
  EventManager m;
  declare_all(m);
  const auto t0 = std::chrono::steady_clock::now();
  // Even cycles start and odd cycles stop the event, so each call is a real flip and none is
  // filtered: a hundred calls must give a hundred bus changes.
  for (int cycle = 0; cycle < 100; ++cycle) {
    if (cycle % 2 == 0)
      m.sendEventStarted("Fall Detected");
    else
      m.sendEventStopped("Fall Detected");
  }
  // Nothing waited for the broker: a send that did would wait for the
  // keep-alive (20 s), and all hundred would take minutes. (How fast they
  // are is a benchmark's figure; the bound leaves room for a busy machine.)
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(sent.size(), 100u);
}

}  // namespace
