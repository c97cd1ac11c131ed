/*
 * Exercises the event service end to end through its C interface, checking what comes out at the
 * in-process listeners, the log file and a real MQTT broker. A test declares an event through the
 * shared handler, sends state changes, and compares what subscribers, snapshot, log lines or
 * broker messages then show. Broker tests install the device profile before they create the
 * handler, because the profile names the broker. Log writes and broker traffic do not finish
 * inside a send, so tests flush or wait with a limit before they look. Several broker tests put a
 * proxy between camera and broker to cut the connection.
 */
#include "platform/event/cam_event.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock/cam_clock.h"
#include "platform/event/event_bus.h"
#include "platform/event/event_host.h"
#include "platform/event/event_log.h"
#include "platform/event/mqtt_bridge.h"
#include "platform/event/test_broker.h"
#include "platform/log/cam_log.h"
#include "tests/support/test_support.h"

namespace {

using event_test::Broker;
using event_test::Received;
using event_test::Subscriber;

// 2026-12-18T08:00:00Z
constexpr gint64 kStart = 1797580800LL * G_USEC_PER_SEC;

// Reads one member of a JSON object text.
JsonNode* member(JsonParser* parser, const std::string& text, const char* name) {
  // The returned node belongs to the parser, so the caller's parser has to outlive its use. Text
  // that does not parse gives nullptr, just as a missing member does.
  if (!json_parser_load_from_data(parser, text.c_str(), -1, nullptr)) return nullptr;
  JsonObject* o = json_node_get_object(json_parser_get_root(parser));
  return json_object_has_member(o, name) ? json_object_get_member(o, name) : nullptr;
}
// False stands for an inactive state but also for text that is no JSON or has no "active" member.
// A caller that expects false therefore has to know from elsewhere that a message arrived.
bool active_of(const std::string& text) {
  g_autoptr(JsonParser) p = json_parser_new();
  JsonNode* n = member(p, text, "active");
  return n && json_node_get_boolean(n);
}
// The text is copied into the result before the parser is released at the end of the scope. A
// missing member reads as "".
std::string string_of(const std::string& text, const char* name) {
  g_autoptr(JsonParser) p = json_parser_new();
  JsonNode* n = member(p, text, name);
  return n ? json_node_get_string(n) : "";
}

// A file that does not exist gives no lines, exactly like an empty one, so a log that was never
// created also counts as "nothing written".
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Gives each test its own state directory, a simulated clock and helpers for the one event layout
// the tests use. The helpers work on the handler member, so a test creates that handler before it
// calls declare or send.
struct EventFixture : ::testing::Test {
  ostrel_test::TempDir dir{"event"};
  camplatform::DeviceProfile profile;
  // Freed by TearDown when set. A test that frees it earlier has to put nullptr back, or it would
  // be freed twice.
  CamEventHandler* handler = nullptr;

  void SetUp() override {
    // The returned profile is kept as a copy that tests edit. An edit reaches the service only
    // through another set_device_profile call.
    profile = ostrel_test::use_test_profile(dir.file("state"));
    // With simulated time the stamps in the messages are exact: advancing by 1500000 µs from here
    // gives 08:00:01.500000Z.
    cam_clock_simulate(kStart);
  }
  // The handler goes first, so its declarations are withdrawn while the rest still stands. The
  // send switch and the clock are not part of the fixture and would carry over into the next test
  // if they were not reset. The log is flushed here because the temporary directory is a member
  // and is removed only after TearDown returns.
  void TearDown() override {
    if (handler) cam_event_handler_free(handler);
    camplatform::event_fail_sends(false);
    camplatform::event_log_flush(2000);
    cam_clock_use_real();
  }
  // Fills in the broker part of the profile and installs it. Prefix and camera id together give
  // the topic root "ward3/cam7". The client id is derived from the port, for example "camera-1883"
  // for port 1883. Fields set before this call are installed with it; fields set afterwards need
  // set_device_profile again.
  void use_broker(int port) {
    profile.mqtt.host = "127.0.0.1";
    profile.mqtt.port = port;
    profile.mqtt.topic_prefix = "ward3";
    profile.mqtt.client_id = "camera-" + std::to_string(port);
    profile.camera_id = "cam7";
    camplatform::set_device_profile(profile);
  }
  // The application's declaration layout.
  guint declare(const char* key, const char* name) {
    CamEventKeyValueSet* set = cam_event_key_value_set_new();
    gboolean initial = FALSE;
    // Each group is key, name space, value, type. String values are passed as they are, a boolean
    // by its address. The nullptr after "active" is its absent name space and does not end the
    // list; only a NULL in the key position does.
    EXPECT_TRUE(cam_event_key_value_set_add_key_values(set, nullptr, "topic0", "tnscam", "AppPlatform",
                                                       CAM_VALUE_TYPE_STRING, "topic1", "tnscam", "OstrelApplication",
                                                       CAM_VALUE_TYPE_STRING, "topic2", "tnscam", key,
                                                       CAM_VALUE_TYPE_STRING, "active", nullptr, &initial,
                                                       CAM_VALUE_TYPE_BOOL, nullptr));
    // Name and name space have to match a key that is already in the set, so this follows the
    // adding. Without the mark "active" would not be part of the event's state.
    EXPECT_TRUE(cam_event_key_value_set_mark_as_data(set, "active", nullptr, nullptr));
    // The last topic key's value nice name is what messages carry as "event", while its plain
    // value, the key argument, is carried as "key".
    EXPECT_TRUE(cam_event_key_value_set_add_nice_names(set, "topic2", "tnscam", "Ostrel", name, nullptr));
    guint id = 0;
    EXPECT_TRUE(cam_event_handler_declare(handler, set, FALSE, &id, nullptr, nullptr, nullptr));
    // The set is released right after declaring, so the later sends rest on what the service kept
    // of it.
    cam_event_key_value_set_free(set);
    return id;
  }
  // Sends an instance that holds nothing but the new "active" value; the topic comes from the
  // declaration. The time stamp is NULL, so the event gets the platform clock's time, which is the
  // simulated one here. Set and event are released whether or not the send succeeds, and the error
  // goes to the caller.
  gboolean send(guint id, gboolean active, GError** error = nullptr) {
    CamEventKeyValueSet* set = cam_event_key_value_set_new();
    cam_event_key_value_set_add_key_value(set, "active", nullptr, &active, CAM_VALUE_TYPE_BOOL, nullptr);
    CamEvent* ev = cam_event_new2(set, nullptr);
    gboolean ok = cam_event_handler_send_event(handler, id, ev, error);
    cam_event_free(ev);
    cam_event_key_value_set_free(set);
    return ok;
  }
};

// One pair of changes is followed through the listener, the snapshot and the log. The listener
// subscribes after the declaration and sees just the two sends.
TEST_F(EventFixture, SendReachesListenersLogAndSnapshotWithSceneTime) {
  handler = cam_event_handler_new();
  const guint id = declare("FallDetected", "Fall Detected");
  ASSERT_NE(id, 0u);
  std::vector<camplatform::EventChange> got;
  const guint sub = camplatform::event_bus_subscribe([&](const camplatform::EventChange& c) { got.push_back(c); });

  cam_clock_advance_us(1500000);
  ASSERT_TRUE(send(id, TRUE));
  // The advances add up: 1.5 s before the first send and 2 s more before the second give
  // 08:00:03.5 for the second.
  cam_clock_advance_us(2000000);
  ASSERT_TRUE(send(id, FALSE));
  camplatform::event_bus_unsubscribe(sub);

  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Fall Detected");
  EXPECT_EQ(got[0].key, "FallDetected");
  EXPECT_EQ(got[0].topic, "AppPlatform/OstrelApplication/FallDetected");
  EXPECT_TRUE(got[0].active);
  EXPECT_EQ(got[0].time, "2026-12-18T08:00:01.500000Z");
  EXPECT_FALSE(got[1].active);
  EXPECT_EQ(string_of(got[1].json, "time"), "2026-12-18T08:00:03.500000Z");
  EXPECT_EQ(string_of(got[1].json, "event"), "Fall Detected");

  auto snap = camplatform::event_bus_snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].declaration, id);
  EXPECT_FALSE(snap[0].active);
  // The snapshot hands out the same JSON text as the latest change, time stamp included, so a
  // client that joins late sees what a listener saw.
  EXPECT_EQ(snap[0].json, got[1].json);

  // Lines are not guaranteed to be in the file when a send returns, so the flush has to come
  // before the reading.
  ASSERT_TRUE(camplatform::event_log_flush(5000));
  auto lines = read_lines(camplatform::event_log_path());
  // Two sends give two lines; the declaration with its initial state adds none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], got[0].json);
  EXPECT_EQ(lines[1], got[1].json);
}

// The order is that of the declarations, not of the sends: b is the only one sent, yet a stays
// first with its initial state. Once a is undeclared, b moves up to index 0.
TEST_F(EventFixture, SnapshotHoldsDeclaredStatesInOrder) {
  handler = cam_event_handler_new();
  const guint a = declare("PatientOutofBed", "Patient Out of Bed");
  const guint b = declare("FallDetected", "Fall Detected");
  ASSERT_TRUE(send(b, TRUE));
  auto snap = camplatform::event_bus_snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].declaration, a);
  EXPECT_FALSE(snap[0].active);
  EXPECT_EQ(snap[1].declaration, b);
  EXPECT_TRUE(snap[1].active);
  ASSERT_TRUE(cam_event_handler_undeclare(handler, a, nullptr));
  snap = camplatform::event_bus_snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].declaration, b);
}

// The host tools' view (the replay's timeline): names and states only, the
// changes in the order of the sends and nothing after event_unwatch.
TEST_F(EventFixture, HostWatchSeesStatesAndChangesUntilUnwatched) {
  handler = cam_event_handler_new();
  const guint a = declare("PatientOutofBed", "Patient Out of Bed");
  const guint b = declare("FallDetected", "Fall Detected");
  ASSERT_TRUE(send(b, TRUE));
  const auto states = camplatform::event_states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].name, "Patient Out of Bed");
  EXPECT_FALSE(states[0].active);
  EXPECT_EQ(states[1].name, "Fall Detected");
  EXPECT_TRUE(states[1].active);

  std::vector<std::pair<std::string, bool>> seen;
  // The earlier send of b happened before the watch began, so it shows in the states read above
  // but not in the list collected here.
  const guint watch =
      camplatform::event_watch([&](const camplatform::EventState& s) { seen.emplace_back(s.name, s.active); });
  ASSERT_NE(watch, 0u);
  ASSERT_TRUE(send(a, TRUE));
  ASSERT_TRUE(send(b, FALSE));
  camplatform::event_unwatch(watch);
  // This send still has to succeed; it is merely missing from the expected list.
  ASSERT_TRUE(send(a, FALSE));
  const std::vector<std::pair<std::string, bool>> expected{{"Patient Out of Bed", true}, {"Fall Detected", false}};
  EXPECT_EQ(seen, expected);
}

TEST_F(EventFixture, DeclarationCallbackRunsOnTheMainLoop) {
  handler = cam_event_handler_new();
  CamEventKeyValueSet* set = cam_event_key_value_set_new();
  gboolean initial = FALSE;
  ASSERT_TRUE(cam_event_key_value_set_add_key_value(set, "active", nullptr, &initial, CAM_VALUE_TYPE_BOOL, nullptr));
  std::vector<guint> completed;
  guint id = 0;
  // The callback is a plain C function pointer, so the lambda can capture nothing and reaches the
  // vector through user_data.
  ASSERT_TRUE(cam_event_handler_declare(
      handler, set, FALSE, &id,
      [](guint declaration, gpointer data) { static_cast<std::vector<guint>*>(data)->push_back(declaration); },
      &completed, nullptr));
  cam_event_key_value_set_free(set);
  EXPECT_TRUE(completed.empty());  // not from inside the call
  // With FALSE the iteration does not block: it dispatches what is ready and returns FALSE once
  // nothing was, which ends the loop.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(completed, std::vector<guint>{id});
}

// Runs a table of refused sends, each with the error code it must give. The checks after the loop
// then show that none of them left a trace in the listeners, the state or the log.
TEST_F(EventFixture, RefusedSendsDeliverNothing) {
  handler = cam_event_handler_new();
  CamEventHandler* other = cam_event_handler_new();
  const guint id = declare("FallDetected", "Fall Detected");
  struct Case {
    const char* what;
    std::function<gboolean(GError**)> send;
    int code;
  };
  // The cases hold references to these two values, so they have to live as long as the table is
  // used.
  const gint number = 3;
  const gboolean yes = TRUE;
  // Unlike the fixture's send, this one lets a case choose the handler, the key and the value
  // type, so that each case is wrong in one respect.
  auto send_set = [&](CamEventHandler* h, guint decl, const char* key, gconstpointer v, CamEventValueType t,
                      GError** e) {
    CamEventKeyValueSet* set = cam_event_key_value_set_new();
    cam_event_key_value_set_add_key_value(set, key, nullptr, v, t, nullptr);
    CamEvent* ev = cam_event_new2(set, nullptr);
    gboolean ok = cam_event_handler_send_event(h, decl, ev, e);
    cam_event_free(ev);
    cam_event_key_value_set_free(set);
    return ok;
  };
  const std::vector<Case> cases = {
      {"undeclared id", [&](GError** e) { return send(id + 100, TRUE, e); }, CAM_EVENT_NOT_FOUND_ERROR},
      {"another handler's declaration",
       [&](GError** e) { return send_set(other, id, "active", &yes, CAM_VALUE_TYPE_BOOL, e); },
       CAM_EVENT_NOT_FOUND_ERROR},
      {"undeclared key", [&](GError** e) { return send_set(handler, id, "level", &number, CAM_VALUE_TYPE_INT, e); },
       CAM_EVENT_NOT_FOUND_ERROR},
      {"wrong value type",
       [&](GError** e) { return send_set(handler, id, "active", &number, CAM_VALUE_TYPE_INT, e); },
       CAM_EVENT_INVALID_ERROR},
      {"sending switched off",
       [&](GError** e) {
         // The switch is turned back before the case returns; left on, it could make the next case
         // fail for the wrong reason.
         camplatform::event_fail_sends(true);
         gboolean ok = send(id, TRUE, e);
         camplatform::event_fail_sends(false);
         return ok;
       },
       CAM_EVENT_SEND_ERROR},
      {"another topic", [&](GError** e) {
         // Key and type match the declaration here, but the value differs from the declared one.
         // An instance may not move its declaration to another topic, so this is an invalid
         // argument and not a missing key.
         CamEventKeyValueSet* set = cam_event_key_value_set_new();
         cam_event_key_value_set_add_key_value(set, "topic2", "tnscam", "PatientOutofBed", CAM_VALUE_TYPE_STRING,
                                               nullptr);
         CamEvent* ev = cam_event_new2(set, nullptr);
         gboolean ok = cam_event_handler_send_event(handler, id, ev, e);
         cam_event_free(ev);
         cam_event_key_value_set_free(set);
         return ok;
       },
       CAM_EVENT_INVALID_ERROR},
      {"no event", [&](GError** e) { return cam_event_handler_send_event(handler, id, nullptr, e); },
       CAM_EVENT_INVALID_ERROR},
  };
  int delivered = 0;
  const guint sub = camplatform::event_bus_subscribe([&](const camplatform::EventChange&) { ++delivered; });
  for (const auto& c : cases) {
    // GLib requires the error pointer to be NULL before it is passed in, hence a fresh one for
    // each case and the clearing at the end of the round.
    GError* e = nullptr;
    EXPECT_FALSE(c.send(&e)) << c.what;
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(e->code, c.code) << c.what << ": " << e->message;
    g_clear_error(&e);
  }
  camplatform::event_bus_unsubscribe(sub);
  EXPECT_EQ(delivered, 0);
  // Some of the cases carried TRUE, so a refused send that still changed the state would show up
  // as active here.
  EXPECT_FALSE(camplatform::event_bus_snapshot().at(0).active);
  ASSERT_TRUE(camplatform::event_log_flush(5000));
  EXPECT_TRUE(read_lines(camplatform::event_log_path()).empty());
  // Ownership also holds for undeclaring: the second handler cannot withdraw the first one's
  // declaration, which stays until TearDown.
  EXPECT_FALSE(cam_event_handler_undeclare(other, id, nullptr));
  cam_event_handler_free(other);
}

// Feeds broken input to a single set and checks that the set stays empty throughout. The final
// declare fails because no key was ever accepted.
TEST_F(EventFixture, KeyValueSetRejectsBadInputWhole) {
  CamEventKeyValueSet* set = cam_event_key_value_set_new();
  const gint n = 1;
  GError* e = nullptr;
  // The second group is broken: nothing of the call is kept.
  EXPECT_FALSE(cam_event_key_value_set_add_key_values(set, &e, "topic0", "tnscam", "A", CAM_VALUE_TYPE_STRING,
                                                      "level", nullptr, nullptr, CAM_VALUE_TYPE_INT, nullptr));
  ASSERT_NE(e, nullptr);
  g_clear_error(&e);
  // "topic0" was a valid group ahead of the broken one. That it cannot be found now shows the
  // failed call took back what came before the error.
  EXPECT_FALSE(cam_event_key_value_set_mark_as_data(set, "topic0", "tnscam", &e));
  EXPECT_EQ(e->code, CAM_EVENT_NOT_FOUND_ERROR);
  g_clear_error(&e);
  struct Case {
    const char* key;
    gconstpointer value;
    // Kept as int so that the table can hold 42, which is no member of the enum; it is cast at the
    // call.
    int type;
  };
  // The bytes 0xFF and 0xFE never occur in UTF-8. They are tried once as a value and once as a
  // key, since both have to be valid text.
  const char bad_utf8[] = "\xff\xfe";
  for (const Case& c : std::vector<Case>{{"", &n, CAM_VALUE_TYPE_INT},
                                         {nullptr, &n, CAM_VALUE_TYPE_INT},
                                         {"x", nullptr, CAM_VALUE_TYPE_INT},
                                         {"x", &n, 42},
                                         {"x", bad_utf8, CAM_VALUE_TYPE_STRING},
                                         {bad_utf8, &n, CAM_VALUE_TYPE_INT}}) {
    EXPECT_FALSE(cam_event_key_value_set_add_key_value(set, c.key, nullptr, c.value,
                                                       static_cast<CamEventValueType>(c.type), &e));
    EXPECT_NE(e, nullptr);
    g_clear_error(&e);
  }
  handler = cam_event_handler_new();
  guint id = 0;
  EXPECT_FALSE(cam_event_handler_declare(handler, set, FALSE, &id, nullptr, nullptr, &e));
  EXPECT_NE(e, nullptr);
  g_clear_error(&e);
  cam_event_key_value_set_free(set);
}

// The first listener removes the second during the delivery of the first send. The second must not
// be called even in that round, so its count is 0 and not 1. On the second send the first listener
// unsubscribes the same id again, which has to be harmless.
TEST_F(EventFixture, ListenerMayUnsubscribeWhileCalled) {
  handler = cam_event_handler_new();
  const guint id = declare("FallDetected", "Fall Detected");
  int first = 0, second = 0;
  // Captured by reference, so the first listener sees the id that is assigned further down, before
  // anything is sent.
  guint sub2 = 0;
  guint sub1 = camplatform::event_bus_subscribe([&](const camplatform::EventChange&) {
    ++first;
    camplatform::event_bus_unsubscribe(sub2);
  });
  sub2 = camplatform::event_bus_subscribe([&](const camplatform::EventChange&) { ++second; });
  ASSERT_TRUE(send(id, TRUE));
  ASSERT_TRUE(send(id, FALSE));
  camplatform::event_bus_unsubscribe(sub1);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);
}

TEST_F(EventFixture, FullDiskAndUnwritableLogKeepSending) {
  // The link or folder in the cases below is placed inside this directory, so it has to exist
  // before the service would need it.
  ASSERT_EQ(g_mkdir_with_parents(profile.state_dir.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  // Must be the very path the service writes to, because the cases put an obstacle in its place
  // and the error message is searched for it.
  const std::string log = profile.state_dir + "/events.jsonl";
  const std::vector<Case> cases = {
      {"full disk", [&] { ASSERT_EQ(symlink("/dev/full", log.c_str()), 0); }, [&] { unlink(log.c_str()); }},
      {"log is a folder", [&] { ASSERT_EQ(mkdir(log.c_str(), 0700), 0); }, [&] { rmdir(log.c_str()); }},
  };
  for (const auto& c : cases) {
    // An ASSERT inside a lambda ends the lambda and not the test, so a failed obstacle is reported
    // but the round goes on.
    c.spoil();
    // Capturing starts before the handler exists, so that no message about the log is missed.
    camplatform::log_capture_start();
    handler = cam_event_handler_new();
    const guint id = declare("FallDetected", "Fall Detected");
    int delivered = 0;
    const guint sub = camplatform::event_bus_subscribe([&](const camplatform::EventChange&) { ++delivered; });
    EXPECT_TRUE(send(id, TRUE)) << c.what;
    EXPECT_TRUE(send(id, FALSE)) << c.what;
    camplatform::event_bus_unsubscribe(sub);
    EXPECT_EQ(delivered, 2) << c.what;
    // The flush reports success although nothing could be written: it tells that the waiting lines
    // have been dealt with, not that they reached the disk.
    ASSERT_TRUE(camplatform::event_log_flush(5000));
    EXPECT_TRUE(camplatform::log_contains(LOG_ERR, "event log " + log)) << c.what;
    camplatform::log_capture_stop();
    // Each round has its own handler, so the declarations of one round do not show up in the next.
    cam_event_handler_free(handler);
    handler = nullptr;
    c.mend();
  }
  // Once the disk is usable again, lines are written again.
  handler = cam_event_handler_new();
  const guint id = declare("FallDetected", "Fall Detected");
  ASSERT_TRUE(send(id, TRUE));
  ASSERT_TRUE(camplatform::event_log_flush(5000));
  auto lines = read_lines(log);
  // The four sends made while the log was blocked are lost for the log and are not written later;
  // just the new one is there.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(active_of(lines[0]));
}

// The last message of the topic, or "" when none arrived.
std::string last_on(const std::vector<Received>& msgs, const std::string& topic) {
  // Later messages replace earlier ones, so an empty payload at the end also gives "". Tests use
  // that to recognise a retained message that was removed.
  std::string last;
  for (const auto& m : msgs)
    if (m.topic == topic) last = m.payload;
  return last;
}

// Made up of the prefix and camera id from use_broker, "event", and the three topic values from
// declare. It has to change together with them.
const char kFallTopic[] = "ward3/cam7/event/AppPlatform/OstrelApplication/FallDetected";

// Checks every 50 ms and once more after the last pause, so the default of 5000 allows up to 101
// checks. Only the pauses are counted, so a slow predicate makes the wait longer than the limit.
bool eventually(const std::function<bool()>& pred, int timeout_ms = 5000) {
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// Looks at the broker from two sides: a subscriber that joins after the changes gets one retained
// state, and one that is already there gets each change in turn.
TEST_F(EventFixture, BrokerReceivesRetainedStatesInOrder) {
  Broker broker(dir.path(), event_test::free_port());
  ASSERT_TRUE(broker.start());
  use_broker(broker.port());
  handler = cam_event_handler_new();
  const guint id = declare("FallDetected", "Fall Detected");
  ASSERT_TRUE(send(id, TRUE));
  ASSERT_TRUE(send(id, FALSE));
  ASSERT_TRUE(send(id, TRUE));
  // Everything has to be at the broker before the late subscriber joins; otherwise it would
  // receive the messages as live ones and the check for the retained flag would fail.
  ASSERT_TRUE(camplatform::event_mqtt_flush(5000));
  {
    // A subscriber that comes later is given the retained current state.
    Subscriber late(broker.port(), "ward3/#");
    // State and status arrive as separate messages, so the wait ends only when both are there.
    ASSERT_TRUE(late.wait_for([](const std::vector<Received>& m) {
      return !last_on(m, kFallTopic).empty() && !last_on(m, "ward3/cam7/status").empty();
    }));
    auto msgs = late.messages();
    EXPECT_TRUE(active_of(last_on(msgs, kFallTopic)));
    EXPECT_EQ(last_on(msgs, "ward3/cam7/status"), "online");
    for (const auto& m : msgs) EXPECT_TRUE(m.retained) << m.topic;
  }
  Subscriber live(broker.port(), "ward3/cam7/event/#");
  ASSERT_TRUE(live.wait_subscribed());
  // Waiting for the retained message first fixes its place at index 0. The two sends below then
  // land at 1 and 2.
  ASSERT_TRUE(live.wait_for([](const std::vector<Received>& m) { return !m.empty(); }));
  ASSERT_TRUE(send(id, FALSE));
  ASSERT_TRUE(send(id, TRUE));
  ASSERT_TRUE(live.wait_for([](const std::vector<Received>& m) { return m.size() >= 3; }));
  auto msgs = live.messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(active_of(msgs[0].payload));   // retained, on subscribing
  EXPECT_FALSE(active_of(msgs[1].payload));  // then the changes, in order
  EXPECT_TRUE(active_of(msgs[2].payload));
  EXPECT_EQ(string_of(msgs[1].payload, "key"), "FallDetected");
  EXPECT_EQ(string_of(msgs[1].payload, "event"), "Fall Detected");

  // Undeclaring removes the retained state.
  ASSERT_TRUE(cam_event_handler_undeclare(handler, id, nullptr));
  // Removing a retained message means publishing an empty payload to its topic. A subscriber that
  // is already there sees that as one more message, the fourth.
  ASSERT_TRUE(live.wait_for([](const std::vector<Received>& m) { return m.size() >= 4; }));
  EXPECT_EQ(live.messages()[3].payload, "");
}

TEST_F(EventFixture, ActiveStateSurvivesBrokerRestart) {
  const int port = event_test::free_port();
  // Held by pointer so that it can be replaced by a second broker on the same port, which the
  // proxy keeps forwarding to.
  auto broker = std::make_unique<Broker>(dir.path(), port);
  ASSERT_TRUE(broker->start());
  // The camera reaches the broker through the proxy, which keeps it from the
  // restarted broker until the subscriber below is subscribed there: the
  // broker keeps no session, so changes published before would reach the
  // subscriber only as the retained last one.
  event_test::CutProxy proxy(port);
  use_broker(proxy.port());
  handler = cam_event_handler_new();
  const guint id = declare("FallDetected", "Fall Detected");
  // The declared state has to be delivered before the broker stops; otherwise it could still be
  // outstanding and mix with the changes counted later.
  ASSERT_TRUE(camplatform::event_mqtt_flush(5000));
  broker->stop();
  proxy.set_down(true);
  // Changes while the broker is away and the camera knows it; the last one
  // is a start. (Sent before the camera noticed, they would be in flight on
  // the lost connection, and libmosquitto would send them again itself.)
  ASSERT_TRUE(eventually([] { return !camplatform::event_mqtt_connected(); }, 30000));
  ASSERT_TRUE(send(id, TRUE));
  ASSERT_TRUE(send(id, FALSE));
  ASSERT_TRUE(send(id, TRUE));
  broker = std::make_unique<Broker>(dir.path(), port);
  ASSERT_TRUE(broker->start());
  Subscriber sub(port, "ward3/cam7/event/#");
  // Subscribing before the proxy opens is what lets all three changes arrive live instead of just
  // the retained last one.
  ASSERT_TRUE(sub.wait_subscribed(30000));
  proxy.set_down(false);
  // The broker kept nothing: what arrives was published after reconnecting,
  // every change in order. (The camera's back-off is at most 30 s; the
  // limit only guards against a hang.)
  ASSERT_TRUE(sub.wait_for([](const std::vector<Received>& m) { return m.size() >= 3; }, 90000)) << broker->log();
  // Everything the camera publishes on this connection, up to a mark put on
  // the broker after the camera has no message outstanding: the broker
  // forwards in the order it took them, so nothing of the camera's comes
  // after the mark.
  ASSERT_TRUE(camplatform::event_mqtt_flush(30000));
  ASSERT_TRUE(event_test::run("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) +
                              " -q 1 -t ward3/cam7/event/mark -m mark"));
  ASSERT_TRUE(sub.wait_for([](const std::vector<Received>& m) { return m.back().topic == "ward3/cam7/event/mark"; },
                           30000));
  auto changes = sub.messages();
  // The wait above ended with the mark as the last message, so dropping one element leaves just
  // the camera's messages.
  changes.pop_back();
  std::string seen;
  for (const Received& r : changes) seen += r.payload + (r.retained ? " (retained)\n" : "\n");
  // Three changes were sent while disconnected, so three messages are expected: active, inactive,
  // active. The collected text is printed to tell a lost message from a repeated one.
  ASSERT_EQ(changes.size(), 3u) << seen;
  EXPECT_TRUE(active_of(changes[0].payload)) << seen;
  EXPECT_FALSE(active_of(changes[1].payload)) << seen;
  EXPECT_TRUE(active_of(changes[2].payload)) << seen;
  // The mark was published without the retain flag, so this later subscriber is given the camera's
  // state and not the mark.
  Subscriber late(port, "ward3/cam7/event/#");
  ASSERT_TRUE(late.wait_for([](const std::vector<Received>& m) { return !m.empty(); }));
  EXPECT_TRUE(active_of(late.messages().back().payload));
  EXPECT_TRUE(late.messages().back().retained);
}

// A camera that starts while the broker is still down (the broker's host
// boots last after a power cut) publishes as soon as the broker comes up.
TEST_F(EventFixture, BrokerStartedLaterIsReached) {
  // The port is picked before anything listens on it, and the broker started further down takes
  // the same one.
  const int port = event_test::free_port();
  use_broker(port);
  handler = cam_event_handler_new();
  const guint id = declare("FallDetected", "Fall Detected");
  ASSERT_TRUE(send(id, TRUE));
  // Several failed tries, so the back-off has grown.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_FALSE(camplatform::event_mqtt_connected());
  Broker broker(dir.path(), port);
  ASSERT_TRUE(broker.start());
  Subscriber sub(port, "ward3/cam7/#");
  ASSERT_TRUE(sub.wait_subscribed());
  // Within the longest back-off (30 s) and a margin.
  ASSERT_TRUE(sub.wait_for(
      [](const std::vector<Received>& m) {
        // The condition looks at the last message per topic, so it holds whether the subscriber
        // got them live or as retained ones.
        return last_on(m, "ward3/cam7/status") == "online" && active_of(last_on(m, kFallTopic));
      },
      40000))
      << broker.log();
}

TEST_F(EventFixture, BrokerWithPasswordsNeedsTheRightCredentials) {
  const std::string passwords = dir.file("passwords");
  // With -b the password is taken from the command line instead of a prompt, and -c creates the
  // file.
  ASSERT_TRUE(event_test::run("mosquitto_passwd -b -c " + passwords + " camera s3cret-1"));
  Broker broker(dir.path(), event_test::free_port(), "allow_anonymous false\npassword_file " + passwords + "\n");
  ASSERT_TRUE(broker.start()) << broker.log();
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    bool connects;
    // Text that must appear in the log: the success message for the right credentials, the reason
    // for the failure otherwise.
    const char* logged;
  };
  const Case cases[] = {
      {"right", "camera:s3cret-1\n", true, "connected to MQTT broker"},
      {"wrong password", "camera:s3cret-2", false, "refused the connection"},
      {"no password", "camera", false, "must hold one line user:password"},
      {"no file", nullptr, false, "cannot be read"},
  };
  for (const Case& c : cases) {
    const std::string creds = dir.file(std::string("creds-") + c.what);
    if (c.content) {
      // The temporary stream is closed at the end of this statement, so the content is complete
      // before the mode is changed and the service reads the file.
      std::ofstream(creds) << c.content;
      chmod(creds.c_str(), 0600);
    }
    use_broker(broker.port());
    profile.mqtt.credentials_file = creds;
    // use_broker installed the profile without the credentials file, so it has to be installed
    // again before the handler is created.
    camplatform::set_device_profile(profile);
    camplatform::log_capture_start();
    handler = cam_event_handler_new();
    const guint id = declare("FallDetected", "Fall Detected");
    // The send succeeds in the refused cases as well, since it does not depend on the connection.
    ASSERT_TRUE(send(id, TRUE)) << c.what;
    // The connected message comes at LOG_INFO and the failures at LOG_ERR, so both levels are
    // searched for the expected text.
    EXPECT_TRUE(eventually([&] { return camplatform::log_contains(LOG_ERR, c.logged) ||
                                        camplatform::log_contains(LOG_INFO, c.logged); }))
        << c.what;
    EXPECT_EQ(camplatform::event_mqtt_connected(), c.connects) << c.what;
    if (c.connects) {
      // Anonymous access is off, so the checking subscriber has to log in as well.
      Subscriber sub(broker.port(), "ward3/cam7/event/#", {"camera", "s3cret-1", ""});
      EXPECT_TRUE(sub.wait_for([](const std::vector<Received>& m) { return !m.empty() && active_of(m.back().payload); }))
          << c.what;
    }
    // Whatever the outcome, no captured line may contain the password. The right and the wrong one
    // share the beginning that is searched for, so one search covers both.
    for (const auto& l : camplatform::log_capture_stop()) EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
    cam_event_handler_free(handler);
    handler = nullptr;
  }
}

// Builds two unrelated certificate authorities, of which the first signs the broker's certificate.
// The broker is the same in both cases; only the CA file in the camera's profile differs, so the
// outcome depends on the certificate check alone.
TEST_F(EventFixture, TlsBrokerMustProveItself) {
  const std::string d = dir.path() + "/";
  // With -nodes the private key is written unencrypted, so neither openssl nor the broker asks for
  // a passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // The camera connects by IP address, so the certificate has to name that address as an IP entry
  // for the host check to succeed.
  std::ofstream(d + "san.ext") << "subjectAltName=IP:127.0.0.1\n";
  ASSERT_TRUE(event_test::run("openssl req -x509" + ec + "-keyout " + d + "ca.key -out " + d +
                              "ca.crt -subj /CN=ward-ca -days 2"));
  ASSERT_TRUE(event_test::run("openssl req -x509" + ec + "-keyout " + d + "other.key -out " + d +
                              "other.crt -subj /CN=other-ca -days 2"));
  ASSERT_TRUE(event_test::run("openssl req" + ec + "-keyout " + d + "server.key -out " + d +
                              "server.csr -subj /CN=127.0.0.1"));
  // The address entry is passed in through -extfile at signing time, because the request itself
  // does not contain it.
  ASSERT_TRUE(event_test::run("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.crt -CAkey " + d +
                              "ca.key -CAcreateserial -out " + d + "server.crt -days 2 -extfile " + d + "san.ext"));
  Broker broker(dir.path(), event_test::free_port(),
                "allow_anonymous true\ncafile " + d + "ca.crt\ncertfile " + d + "server.crt\nkeyfile " + d +
                    "server.key\n");
  ASSERT_TRUE(broker.start()) << broker.log();
  struct Case {
    const char* what;
    std::string ca;
    bool connects;
  };
  const Case cases[] = {{"the ward's CA", d + "ca.crt", true}, {"another CA", d + "other.crt", false}};
  for (const Case& c : cases) {
    use_broker(broker.port());
    profile.mqtt.ca_file = c.ca;
    camplatform::set_device_profile(profile);
    handler = cam_event_handler_new();
    const guint id = declare("FallDetected", "Fall Detected");
    ASSERT_TRUE(send(id, TRUE));
    if (c.connects) {
      EXPECT_TRUE(camplatform::event_mqtt_flush(5000)) << c.what;
      // This subscriber is given the right CA itself; it shows that the state arrived, not how the
      // camera checks the broker.
      Subscriber sub(broker.port(), "ward3/cam7/event/#", {"", "", d + "ca.crt"});
      EXPECT_TRUE(sub.wait_for([](const std::vector<Received>& m) { return !m.empty() && active_of(m.back().payload); }))
          << c.what;
    } else {
      camplatform::log_capture_start();
      EXPECT_TRUE(eventually([] { return camplatform::log_contains(LOG_ERR, "certificate verify failed"); }))
          << c.what;
      camplatform::log_capture_stop();
      EXPECT_FALSE(camplatform::event_mqtt_connected()) << c.what;
    }
    cam_event_handler_free(handler);
    handler = nullptr;
  }
}

TEST_F(EventFixture, SendsReturnAtOnceWhileBrokerHangs) {
  event_test::SilentListener hung;
  use_broker(hung.port());
  handler = cam_event_handler_new();
  const guint id = declare("FallDetected", "Fall Detected");
  // The steady clock is used because the platform clock is simulated in these tests and stands
  // still between advances.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(send(id, i % 2 == 0));
  const auto spent = std::chrono::steady_clock::now() - t0;
  // A send that waited for the broker would wait for the keep-alive (20 s),
  // and all two hundred would take minutes; the bound leaves room for a busy
  // machine.
  EXPECT_LT(spent, std::chrono::seconds(5));
  EXPECT_FALSE(camplatform::event_mqtt_connected());
}

}  // namespace

TEST_F(EventFixture, InfoTellsTheStationWhoTheCameraIsAndHowItRuns) {
  Broker broker(dir.path(), event_test::free_port());
  ASSERT_TRUE(broker.start());
  // Set before use_broker, which installs the whole profile, so no further call is needed.
  profile.room = "Room 7 (window)";
  use_broker(broker.port());
  // Reported before there is a handler or a connection. The service has to keep the values and put
  // them into the first info it publishes.
  cam_event_report_status(503, "Fall detected", 412);
  handler = cam_event_handler_new();
  Subscriber sub(broker.port(), "ward3/cam7/info");
  ASSERT_TRUE(sub.wait_for([](const std::vector<Received>& m) { return !m.empty(); }));
  const std::string info = sub.messages().back().payload;
  g_autoptr(JsonParser) parser = json_parser_new();
  ASSERT_TRUE(json_parser_load_from_data(parser, info.c_str(), -1, nullptr)) << info;
  // The object and its members belong to the parser, which is released at the end of the test.
  JsonObject* o = json_node_get_object(json_parser_get_root(parser));
  EXPECT_STREQ(json_object_get_string_member(o, "camera_id"), "cam7");
  EXPECT_STREQ(json_object_get_string_member(o, "room"), "Room 7 (window)");
  EXPECT_STREQ(json_object_get_string_member(o, "product_name"), profile.product_name.c_str());
  EXPECT_TRUE(json_object_has_member(o, "version"));
  JsonObject* status = json_object_get_object_member(o, "status");
  ASSERT_NE(status, nullptr) << info;
  EXPECT_EQ(json_object_get_int_member(status, "code"), 503);
  EXPECT_STREQ(json_object_get_string_member(status, "text"), "Fall detected");
  EXPECT_EQ(json_object_get_int_member(o, "cycle_ms"), 412);
  // The first subscriber may have received the info live, so a second one joins afterwards to show
  // that the broker keeps it.
  Subscriber late(broker.port(), "ward3/cam7/info");
  ASSERT_TRUE(late.wait_for([](const std::vector<Received>& m) { return !m.empty() && m.back().retained; }));
}

TEST_F(EventFixture, InfoIsTheHeartbeatOfTheAnalysisAndSaysWhatIsArmed) {
  Broker broker(dir.path(), event_test::free_port());
  ASSERT_TRUE(broker.start());
  use_broker(broker.port());
  cam_event_report_armed(FALSE, TRUE);
  cam_event_report_status(200, "AI", 300);
  handler = cam_event_handler_new();
  Subscriber sub(broker.port(), "ward3/cam7/info");
  ASSERT_TRUE(sub.wait_for([](const std::vector<Received>& m) { return !m.empty(); }));
  const std::string info = sub.messages().back().payload;
  // Compared as text, so the order of the two members and the absence of spaces are part of what
  // is checked.
  EXPECT_NE(info.find("\"armed\":{\"fall\":false,\"out_of_bed\":true}"), std::string::npos) << info;
  // No cycle reported any more: no info either (it would come every 10 s).
  const size_t before = sub.messages().size();
  // 21 s spans two of the 10 s intervals, so an info message that kept coming would be noticed.
  // The wait is expected to run out.
  EXPECT_FALSE(sub.wait_for([&](const std::vector<Received>& m) { return m.size() > before; }, 21000))
      << sub.messages().back().payload;
  // Cycles again: the info follows at once.
  cam_event_report_status(200, "AI", 300);
  // The limit of 3 s is shorter than the 10 s interval: the new report itself has to trigger the
  // message.
  EXPECT_TRUE(sub.wait_for([&](const std::vector<Received>& m) { return m.size() > before; }, 3000));
}

namespace {

// Publishes an info message under a camera's topic as another process would.
bool publish_info(int port, const std::string& topic, const std::string& payload, bool retain) {
  // The JSON payload is full of quotes and braces and goes through a shell, so it is quoted. The
  // topic is not, so callers have to pass one without characters that are special to the shell.
  // With QoS 1 mosquitto_pub waits for the broker's acknowledgement before it exits.
  g_autofree gchar* quoted = g_shell_quote(payload.c_str());
  return event_test::run("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -t " + topic + " -q 1" +
                         (retain ? " -r" : "") + " -m " + quoted);
}

}  // namespace

// A second camera given the same camera_id announces itself under this
// camera's topic: the camera says so, once, naming the other's host and
// start; its own info from before a restart, kept by the broker, is no
// other camera.
TEST_F(EventFixture, AnotherCameraWithTheSameIdIsLoggedPlainly) {
  Broker broker(dir.path(), event_test::free_port());
  ASSERT_TRUE(broker.start());
  use_broker(broker.port());
  // The prepared info carries this machine's own host name, which is what makes it count as an
  // earlier run of the same camera.
  const std::string me = g_get_host_name();
  // Published as retained before the camera starts, so that the broker hands it to the camera when
  // it connects.
  ASSERT_TRUE(publish_info(broker.port(), "ward3/cam7/info",
                           "{\"camera_id\":\"cam7\",\"host\":\"" + me + "\",\"started\":\"2026-01-01T00:00:00.000000Z\"}",
                           true));
  camplatform::log_capture_start();
  cam_event_report_status(200, "AI", 300);
  handler = cam_event_handler_new();
  Subscriber sub(broker.port(), "ward3/cam7/info");
  // The subscriber may first be given the prepared message. The wait therefore looks for an info
  // that has a "started" member with a different time, which can only be the camera's own.
  ASSERT_TRUE(sub.wait_for([](const std::vector<Received>& m) {
    for (const Received& r : m)
      if (r.payload.find("\"started\"") != std::string::npos && r.payload.find("2026-01-01T00") == std::string::npos)
        return true;
    return false;
  })) << "the camera's own info names its host and start";
  EXPECT_FALSE(camplatform::log_contains(LOG_ERR, "another camera uses the camera_id"))
      << "the kept info of this camera's earlier run is not another camera";

  const std::string other = "{\"camera_id\":\"cam7\",\"host\":\"ward3-pc\",\"started\":\"2026-12-18T08:00:00.000000Z\"}";
  // Sent three times to show that the conflict is logged once and not per message. It is not
  // retained, so it does not replace the info kept by the broker.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish_info(broker.port(), "ward3/cam7/info", other, false));
  const std::string said = "another camera uses the camera_id of this one (cam7) on the MQTT broker 127.0.0.1:" +
                           std::to_string(broker.port()) + ": host ward3-pc, started 2026-12-18T08:00:00.000000Z";
  EXPECT_TRUE(eventually([&] { return camplatform::log_contains(LOG_ERR, said); }));
  int times = 0;
  // The full sentence with camera id, broker, host and start is counted, so other log lines do not
  // matter.
  for (const camplatform::LogLine& l : camplatform::log_captured())
    if (l.text.find(said) != std::string::npos) ++times;
  EXPECT_EQ(times, 1) << "said once";
}

namespace {

// What is expected of one discovery config. An empty state_key selects the checks for an image
// instead of those for a sensor, and an empty device_class means the key must be absent or empty.
struct Entity {
  const char* topic;
  const char* name;
  const char* state_key;     // the event's key ("" for the snapshot)
  const char* device_class;  // "" when none
  bool diagnostic;
};

// Gives "" when the member is missing or is not a string. The type is checked first, so the same
// comparison serves for keys that must hold a text and keys that must not be there.
std::string member_text(JsonObject* o, const char* name) {
  JsonNode* n = json_object_get_member(o, name);
  return n && JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_STRING ? json_node_get_string(n) : "";
}

}  // namespace

// Home Assistant discovery: one device of the room with its two alarms, its
// diagnostic event and its snapshot, in the keys of Home Assistant's MQTT
// discovery schema; announced again when Home Assistant says it started;
// removed on the next start with the switch off.
TEST_F(EventFixture, HomeAssistantDiscoveryAnnouncesTheRoomAndIsRemovedWhenSwitchedOff) {
  Broker broker(dir.path(), event_test::free_port());
  ASSERT_TRUE(broker.start());
  use_broker(broker.port());
  // The discovery topics and the device identifier use "cam_7", while the state, status and
  // snapshot topics keep "cam.7".
  profile.camera_id = "cam.7";  // '.' is no character of a discovery topic
  profile.room = "Room 7";
  profile.mqtt.home_assistant_discovery = true;
  // use_broker installed the profile with camera id "cam7" and without discovery, so the changes
  // need a second install before the handler starts.
  camplatform::set_device_profile(profile);
  Subscriber ha(broker.port(), "homeassistant/#");
  ASSERT_TRUE(ha.wait_subscribed());
  handler = cam_event_handler_new();
  const guint fall = declare("FallDetected", "Fall Detected");
  declare("PatientOutofBed", "Patient Out of Bed");
  declare("VideoStreamInaccessible", "Video Stream Inaccessible");

  const Entity entities[] = {
      {"homeassistant/binary_sensor/ostrel_cam_7/fall/config", "Fall Detected", "FallDetected", "safety", false},
      {"homeassistant/binary_sensor/ostrel_cam_7/out_of_bed/config", "Patient Out of Bed", "PatientOutofBed", "safety",
       false},
      {"homeassistant/binary_sensor/ostrel_cam_7/video_stream_inaccessible/config", "Video Stream Inaccessible",
       "VideoStreamInaccessible", "problem", true},
      {"homeassistant/image/ostrel_cam_7/snapshot/config", "Alarm snapshot", "", "", false},
  };
  // The configs may come in any order; the wait ends when each expected topic has a payload that
  // is not empty.
  auto all_announced = [&](const std::vector<Received>& m) {
    for (const Entity& e : entities)
      if (last_on(m, e.topic).empty()) return false;
    return true;
  };
  ASSERT_TRUE(ha.wait_for(all_announced)) << broker.log();
  std::set<std::string> unique_ids;
  std::string fall_state_topic;
  for (const Entity& e : entities) {
    const std::string config = last_on(ha.messages(), e.topic);
    g_autoptr(JsonParser) parser = json_parser_new();
    ASSERT_TRUE(json_parser_load_from_data(parser, config.c_str(), -1, nullptr)) << config;
    JsonObject* o = json_node_get_object(json_parser_get_root(parser));
    EXPECT_EQ(member_text(o, "name"), e.name) << e.topic;
    // Collected in a set, where duplicates collapse. Its size equals the number of entities only
    // if the ids all differ.
    unique_ids.insert(member_text(o, "unique_id"));
    EXPECT_EQ(member_text(o, "availability_topic"), "ward3/cam.7/status") << e.topic;
    EXPECT_EQ(member_text(o, "payload_available"), "online") << e.topic;
    EXPECT_EQ(member_text(o, "payload_not_available"), "offline") << e.topic;
    EXPECT_EQ(member_text(o, "device_class"), e.device_class) << e.topic;
    EXPECT_EQ(member_text(o, "entity_category"), e.diagnostic ? "diagnostic" : "") << e.topic;
    JsonObject* device = json_object_get_object_member(o, "device");
    ASSERT_NE(device, nullptr) << config;
    JsonArray* ids = json_object_get_array_member(device, "identifiers");
    ASSERT_NE(ids, nullptr) << config;
    EXPECT_STREQ(json_array_get_string_element(ids, 0), "ostrel_cam_7");
    EXPECT_EQ(member_text(device, "name"), "Room 7");
    EXPECT_EQ(member_text(device, "model"), profile.product_name);
    EXPECT_FALSE(member_text(device, "manufacturer").empty());
    EXPECT_FALSE(member_text(device, "sw_version").empty());
    EXPECT_FALSE(member_text(json_object_get_object_member(o, "origin"), "name").empty()) << config;
    if (*e.state_key) {
      EXPECT_EQ(member_text(o, "state_topic"),
                std::string("ward3/cam.7/event/AppPlatform/OstrelApplication/") + e.state_key);
      // An undeclared event leaves an empty payload, for which value_json is not defined; the
      // outer condition then yields nothing instead of OFF.
      EXPECT_EQ(member_text(o, "value_template"),
                "{% if value_json is defined %}{{ 'ON' if value_json.active else 'OFF' }}{% endif %}");
      EXPECT_EQ(member_text(o, "payload_on"), "ON");
      EXPECT_EQ(member_text(o, "payload_off"), "OFF");
      // The topic is taken from the published config, so the check below follows the same path as
      // Home Assistant would.
      if (std::string(e.state_key) == "FallDetected") fall_state_topic = member_text(o, "state_topic");
    } else {
      EXPECT_EQ(member_text(o, "image_topic"), "ward3/cam.7/snapshot");
      EXPECT_EQ(member_text(o, "content_type"), "image/jpeg");
    }
  }
  EXPECT_EQ(unique_ids.size(), std::size(entities)) << "one unique_id per entity";

  // The fall sensor's state topic follows the fall.
  Subscriber state(broker.port(), fall_state_topic);
  ASSERT_TRUE(send(fall, TRUE));
  EXPECT_TRUE(state.wait_for([](const std::vector<Received>& m) { return !m.empty() && active_of(m.back().payload); }));

  // Home Assistant restarted: everything again.
  auto configs = [](const std::vector<Received>& m) {
    // Counts repeated announcements too, so a second round of the same configs raises the number.
    // The suffix leaves out the "homeassistant/status" message, which this subscriber also
    // receives.
    return std::count_if(m.begin(), m.end(), [](const Received& r) { return r.topic.ends_with("/config"); });
  };
  const auto before = configs(ha.messages());
  ASSERT_TRUE(publish_info(broker.port(), "homeassistant/status", "online", false));
  EXPECT_TRUE(ha.wait_for([&](const std::vector<Received>& m) {
    // The count is signed, so the array size is converted to avoid comparing signed with unsigned.
    return configs(m) >= before + static_cast<long>(std::size(entities));
  }));

  // The next start with the switch off removes every config of the camera
  // (and of no other camera).
  cam_event_handler_free(handler);
  handler = nullptr;
  // A retained config of a second camera whose id differs in one digit. It has to survive the
  // removal below.
  ASSERT_TRUE(publish_info(broker.port(), "homeassistant/binary_sensor/ostrel_cam_8/fall/config", "{}", true));
  profile.mqtt.home_assistant_discovery = false;
  camplatform::set_device_profile(profile);
  handler = cam_event_handler_new();
  // Just one of the three events is declared this time, yet all four configs have to go: the
  // removal cannot depend on what this run declares.
  declare("FallDetected", "Fall Detected");
  // Each topic had a payload before, so an empty last payload means that a removal arrived for it.
  EXPECT_TRUE(ha.wait_for([&](const std::vector<Received>& m) {
    for (const Entity& e : entities)
      if (!last_on(m, e.topic).empty()) return false;
    return true;
  })) << broker.log();
  ASSERT_TRUE(camplatform::event_mqtt_flush(5000));
  // A new subscriber is given only what the broker still keeps, which has to be the other camera's
  // config alone.
  Subscriber late(broker.port(), "homeassistant/#");
  ASSERT_TRUE(late.wait_for([](const std::vector<Received>& m) { return !m.empty(); }));
  const auto kept = late.messages();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].topic, "homeassistant/binary_sensor/ostrel_cam_8/fall/config");
}

namespace {

size_t count_of(const std::vector<Received>& msgs, const std::string& payload) {
  return static_cast<size_t>(
      std::count_if(msgs.begin(), msgs.end(), [&](const Received& r) { return r.payload == payload; }));
}

}  // namespace

// MQTT 5: a connection cut like a network failure and back within the will
// delay raises no "offline"; a camera away longer than the delay does, and
// says "online" when it is back.
TEST_F(EventFixture, ABlipWithinTheWillDelayRaisesNoOfflineALongerAbsenceDoes) {
  Broker broker(dir.path(), event_test::free_port());
  ASSERT_TRUE(broker.start());
  // Only the camera goes through the proxy; the status subscriber is connected to the broker
  // itself and keeps receiving during the cut. A clean disconnect would make the broker discard
  // the will, so the connection has to break instead.
  event_test::CutProxy proxy(broker.port());
  use_broker(proxy.port());
  profile.mqtt.will_delay_s = 8;
  camplatform::set_device_profile(profile);
  Subscriber status(broker.port(), "ward3/cam7/status");
  ASSERT_TRUE(status.wait_subscribed());
  camplatform::log_capture_start();
  handler = cam_event_handler_new();
  declare("FallDetected", "Fall Detected");
  ASSERT_TRUE(status.wait_for([](const std::vector<Received>& m) { return count_of(m, "online") >= 1; }, 20000))
      << broker.log();
  EXPECT_TRUE(camplatform::log_contains(LOG_INFO, "(MQTT 5)"));

  proxy.cut();
  // Back within a second or two: "online" again, and no will.
  ASSERT_TRUE(status.wait_for([](const std::vector<Received>& m) { return count_of(m, "online") >= 2; }, 20000))
      << broker.log();
  // Waits 12 s, longer than the will delay of 8 s, so a will that was still pending would have
  // been published within this time.
  EXPECT_FALSE(status.wait_for([](const std::vector<Received>& m) { return count_of(m, "offline") > 0; }, 12000))
      << "the broker published the will of a camera that came back within the delay";

  // Real time and not the platform clock, which is simulated and would not move. It is taken
  // before the cut, so the measured time cannot come out shorter than the broker's delay through
  // this step.
  const gint64 cut_at = g_get_real_time();
  proxy.set_down(true);
  ASSERT_TRUE(status.wait_for([](const std::vector<Received>& m) { return count_of(m, "offline") > 0; }, 30000))
      << broker.log();
  gint64 offline_at = 0;
  for (const Received& r : status.messages())
    if (r.payload == "offline") offline_at = r.at_us;
  // The delay is 8 s; the bound of 6 s leaves some room but still tells a delayed will from an
  // immediate one.
  EXPECT_GE(offline_at - cut_at, 6 * G_USEC_PER_SEC) << "the will came before its delay";
  proxy.set_down(false);
  // The last payload is examined, not the count: "online" has been received before, and only a new
  // one can follow the "offline".
  EXPECT_TRUE(status.wait_for([](const std::vector<Received>& m) { return m.back().payload == "online"; }, 40000));
  camplatform::log_capture_stop();
}

// A broker of MQTT 3.1.1 (or a profile that asks for it): the camera
// connects as before, and its will comes as soon as it vanishes.
TEST_F(EventFixture, WithMqtt311TheCameraConnectsAsBeforeAndItsWillComesAtOnce) {
  struct Case {
    const char* what;
    bool broker_refuses_5;
    const char* protocol;
  };
  const Case cases[] = {{"a broker without MQTT 5", true, "5"}, {"a profile that asks for 3.1.1", false, "3.1.1"}};
  for (const Case& c : cases) {
    Broker broker(dir.path(), event_test::free_port());
    ASSERT_TRUE(broker.start());
    event_test::CutProxy proxy(broker.port());
    // Set before the handler exists, so the very first connection attempt with MQTT 5 is turned
    // down and the camera has to fall back to 3.1.1.
    proxy.refuse_mqtt5(c.broker_refuses_5);
    use_broker(proxy.port());
    profile.mqtt.protocol = c.protocol;
    // Deliberately long: a will that followed this delay would take 60 s, beyond both the 30 s
    // wait and the 30 s bound below.
    profile.mqtt.will_delay_s = 60;
    camplatform::set_device_profile(profile);
    Subscriber status(broker.port(), "ward3/cam7/status");
    ASSERT_TRUE(status.wait_subscribed());
    camplatform::log_capture_start();
    handler = cam_event_handler_new();
    const guint id = declare("FallDetected", "Fall Detected");
    ASSERT_TRUE(send(id, TRUE));
    ASSERT_TRUE(status.wait_for([](const std::vector<Received>& m) { return count_of(m, "online") >= 1; }, 20000))
        << c.what << "\n" << broker.log();
    EXPECT_TRUE(camplatform::log_contains(LOG_INFO, "(MQTT 3.1.1)")) << c.what;
    int said = 0;
    for (const camplatform::LogLine& l : camplatform::log_captured())
      if (l.text.find("does not speak MQTT 5") != std::string::npos) ++said;
    // The fallback is logged once for the broker that refuses version 5. A profile that asks for
    // 3.1.1 does not try version 5, so nothing is logged.
    EXPECT_EQ(said, c.broker_refuses_5 ? 1 : 0) << c.what;
    Subscriber fall(broker.port(), kFallTopic);
    EXPECT_TRUE(fall.wait_for([](const std::vector<Received>& m) { return !m.empty() && active_of(m.back().payload); }))
        << c.what;
    const gint64 cut_at = g_get_real_time();
    proxy.set_down(true);
    ASSERT_TRUE(status.wait_for([](const std::vector<Received>& m) { return count_of(m, "offline") > 0; }, 30000))
        << c.what;
    gint64 offline_at = 0;
    for (const Received& r : status.messages())
      if (r.payload == "offline") offline_at = r.at_us;
    EXPECT_LT(offline_at - cut_at, 30 * G_USEC_PER_SEC) << c.what << ": no will delay in MQTT 3.1.1";
    camplatform::log_capture_stop();
    // The handler is released while this round's proxy and broker still exist; they are destroyed
    // at the end of the loop body.
    cam_event_handler_free(handler);
    handler = nullptr;
  }
}

// MQTT 5: the retained snapshot carries its expiry, and the broker drops
// it when that has passed; with MQTT 3.1.1 it has none.
TEST_F(EventFixture, ARetainedSnapshotExpiresOnAnMqtt5Broker) {
  struct Case {
    const char* protocol;
    int expiry_s;
    int lowest, highest;  // of the expiry a subscriber sees; -1: none
  };
  // A broker passes on the expiry that remains, that is 3600 less the seconds the message has been
  // waiting. The range from 3590 allows ten of them. Two bounds of -1 demand that there is no
  // expiry at all.
  const Case cases[] = {{"5", 3600, 3590, 3600}, {"3.1.1", 3600, -1, -1}};
  for (const Case& c : cases) {
    Broker broker(dir.path(), event_test::free_port());
    ASSERT_TRUE(broker.start());
    use_broker(broker.port());
    profile.mqtt.protocol = c.protocol;
    camplatform::set_device_profile(profile);
    handler = cam_event_handler_new();
    // Makes sure the connection is up before the picture is handed over; the second flush makes
    // sure the picture has reached the broker before the subscriber asks for it.
    ASSERT_TRUE(camplatform::event_mqtt_flush(5000));
    // The space after the second escape matters: without it the following "a" would be read as one
    // more hexadecimal digit.
    camplatform::mqtt_bridge_publish_other("snapshot", "\xFF\xD8 a picture", c.expiry_s);
    ASSERT_TRUE(camplatform::event_mqtt_flush(5000));
    Subscriber sub(broker.port(), "ward3/cam7/snapshot", {"", "", "", true});
    ASSERT_TRUE(sub.wait_for([](const std::vector<Received>& m) { return !m.empty(); })) << c.protocol;
    EXPECT_TRUE(sub.messages()[0].retained);
    EXPECT_GE(sub.messages()[0].expiry_s, c.lowest) << c.protocol;
    EXPECT_LE(sub.messages()[0].expiry_s, c.highest) << c.protocol;
    cam_event_handler_free(handler);
    handler = nullptr;
  }
  // A short expiry passes: a later subscriber gets no picture.
  Broker broker(dir.path(), event_test::free_port());
  ASSERT_TRUE(broker.start());
  use_broker(broker.port());
  profile.mqtt.protocol = "5";
  camplatform::set_device_profile(profile);
  handler = cam_event_handler_new();
  ASSERT_TRUE(camplatform::event_mqtt_flush(5000));
  camplatform::mqtt_bridge_publish_other("snapshot", "\xFF\xD8 a picture", 1);
  ASSERT_TRUE(camplatform::event_mqtt_flush(5000));
  // Three seconds against an expiry of one, so the broker has dropped the picture before the
  // subscriber below joins.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Subscriber late(broker.port(), "ward3/#");
  // The status is waited for first as proof that retained messages are being delivered. A missing
  // snapshot then means that it has expired and not that nothing has arrived yet.
  ASSERT_TRUE(late.wait_for([](const std::vector<Received>& m) { return !last_on(m, "ward3/cam7/status").empty(); }));
  EXPECT_FALSE(late.wait_for([](const std::vector<Received>& m) { return !last_on(m, "ward3/cam7/snapshot").empty(); },
                             1000));
}
