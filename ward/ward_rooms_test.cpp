/*
 * Drives ward::Rooms with topics and payloads as a broker would deliver them, but at times the
 * tests choose. The fixture's take() feeds one message to Rooms::apply() and keeps what it
 * reported; a test then checks those changes and the room it gets from find(). Times are steps
 * from kT0 passed in by hand, so timeouts are tested without waiting. Calls that bypass take()
 * report into the same vector of changes, so a test clears it first where old entries would spoil
 * its check.
 */
#include "ward/ward_rooms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr gint64 kT0 = 1797580800LL * G_USEC_PER_SEC;  // 2026-12-18T08:00:00Z
constexpr gint64 kS = G_USEC_PER_SEC;

// The default time lies one minute before kT0, so a test can tell the camera's own start time from
// the arrival of the message.
std::string fall(bool active, const std::string& time = "2026-12-18T07:59:00.000000Z") {
  return std::string("{\"event\":\"Fall Detected\",\"key\":\"FallDetected\",\"active\":") +
         (active ? "true" : "false") + ",\"time\":\"" + time + "\",\"data\":{\"active\":true}}";
}
const std::string kFallTopic = "w3/cam1/event/AppPlatform/OstrelApplication/FallDetected";
const std::string kInfo =
    R"({"camera_id":"cam1","room":"Room 1","product_name":"CX","version":"v1","status":{"code":200,"text":"AI"},"cycle_ms":300})";

struct RoomsTest : ::testing::Test {
  ward::Rooms rooms{"w3"};
  std::vector<ward::Change> changes;
  std::string why;
  // Both outputs are cleared first, so that after the call changes and why belong to this message
  // alone, also when apply() refuses it.
  bool take(const std::string& topic, const std::string& payload, gint64 t, bool retained = false) {
    changes.clear();
    why.clear();
    return rooms.apply(topic, payload, retained, t, changes, why);
  }
  int count(ward::Change::Kind k) const {
    int n = 0;
    for (const auto& c : changes) n += c.kind == k;
    return n;
  }
};

TEST_F(RoomsTest, AlarmStartsEndsAndIsAcknowledgedUntilTheNextOne) {
  ASSERT_TRUE(take("w3/cam1/info", kInfo, kT0));
  ASSERT_TRUE(take(kFallTopic, fall(true), kT0 + 1 * kS));
  EXPECT_EQ(count(ward::Change::kAlarmStart), 1);
  // r is kept across the later messages: the test relies on Rooms updating this room in place, so
  // that the pointer shows its current state.
  const ward::Room* r = rooms.find("cam1");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->room, "Room 1");
  EXPECT_TRUE(r->alarm());
  EXPECT_EQ(r->alarm_since_us(), kT0 + 1 * kS) << "a live change counts from its arrival";
  EXPECT_FALSE(r->acknowledged());
  ASSERT_TRUE(take(kFallTopic, fall(true), kT0 + 2 * kS));
  EXPECT_EQ(count(ward::Change::kAlarmStart), 0) << "a repeated state is no new alarm";

  changes.clear();
  // No alarm of that name is active in cam1, so this is refused and must leave the fall
  // unacknowledged for the next call.
  EXPECT_FALSE(rooms.acknowledge("cam1", "Patient Out of Bed", "nurse", kT0 + 3 * kS, changes));
  EXPECT_TRUE(rooms.acknowledge("cam1", "Fall Detected", "nurse", kT0 + 3 * kS, changes));
  EXPECT_TRUE(r->acknowledged());
  EXPECT_NE(ward::Rooms::room_json(*r).find("\"by\":\"nurse\""), std::string::npos);

  ASSERT_TRUE(take(kFallTopic, fall(false), kT0 + 4 * kS));
  EXPECT_EQ(count(ward::Change::kAlarmEnd), 1);
  EXPECT_FALSE(r->alarm());
  ASSERT_TRUE(take(kFallTopic, fall(true), kT0 + 5 * kS));
  EXPECT_FALSE(r->acknowledged()) << "a new alarm needs its own acknowledgement";
}

TEST_F(RoomsTest, RetainedStateCountsFromItsArrivalAndKeepsItsIdOnEveryStation) {
  // The camera's clock may be far off (hours, a year): the times shown are
  // the station's. The occurrence's id is the camera's, the same on every
  // station and after a restart.
  ASSERT_TRUE(take(kFallTopic, fall(true, "2026-01-18T07:59:00Z"), kT0, true));
  // The payload puts the start eleven months before kT0, yet the alarm counts from the arrival of
  // the retained message.
  EXPECT_EQ(rooms.find("cam1")->alarm_since_us(), kT0);
  ASSERT_TRUE(take("w3/cam2/event/X/Y", fall(true, "2027-01-01T00:00:00Z"), kT0, true));
  EXPECT_EQ(rooms.find("cam2")->alarm_since_us(), kT0) << "a start in the future is taken as now";
  ward::Rooms other{"w3"};
  // The second station gets the same message five seconds later. The ids must still match, so an
  // id cannot depend on the arrival time.
  ASSERT_TRUE(other.apply(kFallTopic, fall(true, "2026-01-18T07:59:00Z"), true, kT0 + 5 * kS, changes, why));
  ASSERT_EQ(rooms.find("cam1")->alarms.size(), 1u);
  EXPECT_EQ(other.find("cam1")->alarms.at(0).alarm_id, rooms.find("cam1")->alarms.at(0).alarm_id);
}

TEST_F(RoomsTest, ACameraGoesOfflineByItsWillOrBySilence) {
  ASSERT_TRUE(take("w3/cam1/status", "online", kT0));
  ASSERT_TRUE(take("w3/cam1/info", kInfo, kT0));
  ASSERT_TRUE(take("w3/cam1/status", "offline", kT0 + kS));
  EXPECT_EQ(count(ward::Change::kAlarmStart), 1);
  EXPECT_TRUE(rooms.find("cam1")->events.at(ward::kOfflineEvent).active);
  ASSERT_TRUE(take("w3/cam1/info", kInfo, kT0 + 2 * kS));
  EXPECT_TRUE(rooms.find("cam1")->events.at(ward::kOfflineEvent).active) << "the will holds until online";
  ASSERT_TRUE(take("w3/cam1/status", "online", kT0 + 3 * kS));
  EXPECT_FALSE(rooms.find("cam1")->alarm());

  changes.clear();
  // Silence counts from the online message at kT0 + 3 s. This tick is exactly kInfoTimeoutUs after
  // the last info at kT0 + 2 s, so it would raise the alarm if only info counted. The next tick,
  // one second later, shows that the limit itself already counts as silence.
  rooms.tick(kT0 + 3 * kS + ward::kInfoTimeoutUs - kS, changes);
  EXPECT_TRUE(changes.empty());
  rooms.tick(kT0 + 3 * kS + ward::kInfoTimeoutUs, changes);
  EXPECT_EQ(count(ward::Change::kAlarmStart), 1);
  EXPECT_EQ(rooms.find("cam1")->online, false);
  ASSERT_TRUE(take("w3/cam1/info", kInfo, kT0 + 40 * kS));
  EXPECT_FALSE(rooms.find("cam1")->alarm()) << "a camera that speaks again is back";
}

TEST_F(RoomsTest, AConnectedCameraWithoutHeartbeatIsNotAnalysingAndItsEndedAlarmWaits) {
  ASSERT_TRUE(take("w3/cam1/status", "online", kT0));
  ASSERT_TRUE(take("w3/cam1/info", kInfo, kT0));
  changes.clear();
  rooms.tick(kT0 + ward::kInfoTimeoutUs, changes);
  const ward::Room* r = rooms.find("cam1");
  ASSERT_TRUE(r->events.count(ward::kNotAnalysingEvent));
  EXPECT_TRUE(r->events.at(ward::kNotAnalysingEvent).active);
  EXPECT_FALSE(r->events.count(ward::kOfflineEvent)) << "connected: not offline";
  EXPECT_EQ(ward::priority_of(ward::kNotAnalysingEvent), ward::priority_of(ward::kOfflineEvent));
  ASSERT_TRUE(take("w3/cam1/info", kInfo, kT0 + 40 * kS));
  EXPECT_FALSE(r->alarm());
  ASSERT_EQ(r->alarms.size(), 1u);
  EXPECT_TRUE(r->alarms[0].open()) << "ended, but nobody answered it";
  changes.clear();
  // The info message ended the alarm, but it stays in alarms until somebody answers. The first
  // answer closes it; the second gets kAlready and must not replace the name.
  EXPECT_EQ(rooms.acknowledge_alarm(r->alarms[0].alarm_id, "nurse", kT0 + 41 * kS, changes),
            ward::Rooms::AckResult::kDone);
  EXPECT_FALSE(r->alarms[0].open());
  EXPECT_EQ(rooms.acknowledge_alarm(r->alarms[0].alarm_id, "other", kT0 + 42 * kS, changes),
            ward::Rooms::AckResult::kAlready);
  EXPECT_EQ(r->alarms[0].ack->by, "nurse");
}

TEST_F(RoomsTest, MalformedAndOversizedMessagesChangeNothing) {
  // An active fall comes first because several cases carry "active":false: one taken by mistake
  // would end the alarm and show up in changes.
  ASSERT_TRUE(take(kFallTopic, fall(true), kT0));
  const std::string before = rooms.rooms_json();
  // Among the rules broken here: the info names cam9 on the topic of cam1, one snapshot lacks the
  // leading ff d8 ff, the other has it but exceeds kMaxSnapshotPayload by three bytes, and "cam 1"
  // holds a space.
  const std::pair<std::string, std::string> cases[] = {
      {kFallTopic, "{\"event\":\"Fall Detected\",\"active\":"},
      {kFallTopic, "[1,2]"},
      {kFallTopic, "{\"event\":\"Fall Detected\",\"active\":\"yes\"}"},
      {kFallTopic, "{\"event\":\"camera offline\",\"active\":false}"},
      {kFallTopic, "{\"event\":\"Fall Detected\",\"active\":false,\"x\":\"" + std::string(20000, 'a') + "\"}"},
      {kFallTopic, std::string("{\"event\":\"\xff\xfe\",\"active\":false}")},
      {"w3/cam1/status", "maybe"},
      {"w3/cam1/info", "{\"room\":5}"},
      {"w3/cam1/info", "{\"camera_id\":\"cam9\",\"room\":\"x\"}"},
      {"w3/cam1/info", "{\"status\":{\"code\":\"200\"}}"},
      {"w3/cam1/snapshot", "GIF89a...."},
      {"w3/cam1/snapshot", "\xff\xd8\xff" + std::string(ward::kMaxSnapshotPayload, 'x')},
      {"w3/cam1/ack", "{\"event\":\"Fall Detected\",\"by\":\"x\",\"at\":\"yesterday\"}"},
      {"w3/cam 1/status", "offline"},
      {"w3/cam1/whatever", "{}"},
      {"other/cam1/status", "offline"},
  };
  for (const auto& [topic, payload] : cases) {
    EXPECT_FALSE(take(topic, payload, kT0 + kS)) << topic << " " << payload.substr(0, 60);
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(changes.empty());
  }
  // Within the size bound but nested deeper than the parser's stack allows:
  // refused before it is parsed.
  EXPECT_FALSE(take(kFallTopic, std::string(8000, '{') + std::string(8000, '}'), kT0 + kS));
  // Bare nested braces are invalid JSON as well, so the reason is checked to prove that the depth
  // limit refused them and not the parser.
  EXPECT_NE(why.find("nested more than"), std::string::npos) << why;
  EXPECT_EQ(rooms.rooms_json(), before);
}

TEST_F(RoomsTest, AlarmsComeFirstTheLongestWaitingOnTop) {
  for (const char* id : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(take(std::string("w3/") + id + "/info",
                     std::string("{\"room\":\"Room ") + id + "\",\"status\":null,\"cycle_ms\":null}", kT0));
  }
  // The falls arrive as d, c, b, against the order of the ids, so sorting by id cannot pass for
  // sorting by waiting time. d has waited longest, but its acknowledgement puts it behind the open
  // ones: the list must read c, b, d, a.
  ASSERT_TRUE(take("w3/d/event/X/F", fall(true), kT0 + 1 * kS));
  ASSERT_TRUE(take("w3/c/event/X/F", fall(true), kT0 + 2 * kS));
  ASSERT_TRUE(take("w3/b/event/X/F", fall(true), kT0 + 3 * kS));
  changes.clear();
  ASSERT_TRUE(rooms.acknowledge("d", "Fall Detected", "n", kT0 + 4 * kS, changes));
  const std::string json = rooms.rooms_json();
  const auto at = [&](const char* room) { return json.find(std::string("\"room\":\"Room ") + room + "\""); };
  EXPECT_LT(at("c"), at("b"));
  EXPECT_LT(at("b"), at("d")) << "acknowledged alarms after the open ones";
  EXPECT_LT(at("d"), at("a")) << "quiet rooms last";
}

}  // namespace
