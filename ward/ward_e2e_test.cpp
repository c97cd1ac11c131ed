// The station against a real mosquitto broker and real cameras: the replayed
// application (build/ostrel-replay) and the platform's event service.
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock/cam_clock.h"
#include "platform/event/cam_event.h"
#include "platform/event/event_bus.h"
#include "platform/event/event_log.h"
#include "platform/event/test_broker.h"
#include "platform/http/http_credentials.h"
#include "platform/http/http_test_client.h"
#include "platform/log/cam_log.h"
#include "tests/support/app_process.h"
#include "tests/support/notify_socket.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_support.h"
#include "ward/ward_rooms.h"
#include "ward/ward_station.h"

namespace {

using event_test::Broker;
using event_test::Received;
using event_test::Subscriber;

// The login written to a station's credentials file and sent by get and post. The user name comes
// back as "by" in an acknowledgement, which is why the tests search for "nurse".
constexpr char kUser[] = "nurse";
constexpr char kPassword[] = "Ward-Test-4411";
// The readable name, used as the key under "events" in a room. The broker topic carries it without
// spaces, as FallDetected.
const std::string kFall = "Fall Detected";

// Turns the main context (the station runs on it) until pred holds; pred
// is asked every 50 ms.
bool turn_until(const std::function<bool()>& pred, int timeout_ms) {
  // The limit is a soft one: a slow pred, or a long run of ready sources, can carry the loop past
  // it. With a pred that returns false this becomes a plain pause during which the station goes on
  // working.
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
  // Zero lies in the past, so pred is asked on the first pass and a condition that already holds
  // returns at once.
  gint64 next = 0;
  while (g_get_monotonic_time() < end) {
    if (g_get_monotonic_time() >= next) {
      if (pred()) return true;
      next = g_get_monotonic_time() + 50000;
    }
    // Runs everything that is ready without blocking, so that the deadline and pred get their
    // turn; the short sleep below keeps the outer loop from spinning.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
  // Asked once more after the deadline, so a change that came since the last 50 ms check still
  // counts.
  return pred();
}

// Parses a text and holds the tree for the life of the object. The root belongs to the parser, so
// it and the objects and arrays reached from it are gone when this leaves its scope. A text that
// does not parse leaves root null, which callers test first.
struct Parsed {
  JsonParser* parser = json_parser_new();
  JsonNode* root = nullptr;
  explicit Parsed(const std::string& text) {
    if (json_parser_load_from_data(parser, text.c_str(), -1, nullptr)) root = json_parser_get_root(parser);
  }
  ~Parsed() { g_object_unref(parser); }
};

// One station with its own state directory and login.
struct StationUnderTest {
  // Declared first and therefore destroyed last: the station, the last member, stops while its
  // directory object still exists.
  ostrel_test::TempDir dir{"ward"};
  ward::Config config;
  camplatform::HttpLimits http_limits;
  std::unique_ptr<ward::Station> station;
  explicit StationUnderTest(int broker_port, const std::string& prefix = "ostrel",
                            const std::function<void(ward::Config&)>& adjust = nullptr,
                            const camplatform::HttpLimits& limits = {})
      : http_limits(limits) {
    // The order matters: defaults first, then the caller's changes, then the directory and the
    // login, since both use the final state_dir. The station starts last and finds its login in
    // place.
    ward::Config& c = config;
    c.mqtt_port = broker_port;
    c.topic_prefix = prefix;
    c.http_port = event_test::free_port();
    c.state_dir = dir.file("state");
    // Built from the port, so two stations running on one broker in the same test have different
    // ids and so different status topics.
    c.station_id = "station-" + std::to_string(c.http_port);
    if (adjust) adjust(c);
    g_mkdir_with_parents(c.state_dir.c_str(), 0700);
    std::string error;
    EXPECT_TRUE(camplatform::HttpCredentials::store_login(c.http_credentials_file(), kUser, "ostrel", kPassword, error))
        << error;
    start();
  }
  void start() {
    std::string error;
    // Also called by tests that have reset the station themselves, to bring it up again on the
    // same configuration.
    station = std::make_unique<ward::Station>(config, std::string(OSTREL_SOURCE_DIR) + "/ward/web");
    // Must come before start, so that the limits hold from the first connection.
    station->set_http_limits(http_limits);
    EXPECT_TRUE(station->start(error)) << error;
  }
  // Stopped and started again on the same state directory.
  void restart() {
    // Dropped before start() builds the next one; otherwise the new object would be constructed
    // while the old one still ran on the same port and state directory.
    station.reset();
    start();
  }
  // The body goes out as it is given, with the stored login.
  ostrel_test::HttpResponse post(const std::string& path, const std::string& body) const {
    ostrel_test::HttpRequest r;
    r.method = "POST";
    r.url = url(path);
    r.user = kUser;
    r.password = kPassword;
    r.content_type = "application/json";
    r.body = body;
    return ostrel_test::http_fetch(r);
  }
  // Names the alarm by its id, so it answers exactly one alarm. The tests that build the request
  // by hand send camera_id and event instead, which the station accepts too.
  ostrel_test::HttpResponse ack(const std::string& alarm_id) const {
    return post("/api/ack", "{\"alarm_id\":\"" + alarm_id + "\"}");
  }
  // The alarms of a room as /api/rooms lists them: {alarm_id, event, active,
  // acknowledged by (empty when not)}.
  struct Listed {
    std::string alarm_id, event, by;
    bool active = false;
    // A smaller number is more urgent: a fall has 1.
    int priority = 0;
    // ended is empty while the JSON holds null there.
    std::string since, ended;
  };
  std::vector<Listed> alarms(const std::string& camera) const {
    // The station's own order is kept, and tests rely on it when they expect the most urgent alarm
    // at index 0. An unknown room and a room without alarms both give an empty list.
    std::vector<Listed> out;
    Parsed p(room(camera));
    if (!p.root) return out;
    JsonObject* o = json_node_get_object(p.root);
    if (!json_object_has_member(o, "alarms")) return out;
    JsonArray* a = json_object_get_array_member(o, "alarms");
    for (guint i = 0; i < json_array_get_length(a); ++i) {
      JsonObject* al = json_array_get_object_element(a, i);
      Listed l;
      l.alarm_id = json_object_get_string_member(al, "alarm_id");
      l.event = json_object_get_string_member(al, "event");
      l.active = json_object_get_boolean_member(al, "active");
      l.priority = static_cast<int>(json_object_get_int_member(al, "priority"));
      l.since = json_object_get_string_member(al, "since");
      // The null has to be caught before the string is read: the getter gives a null pointer for
      // it, and std::string cannot be built from one.
      l.ended = json_object_get_null_member(al, "ended") ? "" : json_object_get_string_member(al, "ended");
      if (!json_object_get_null_member(al, "acknowledged"))
        l.by = json_object_get_string_member(json_object_get_object_member(al, "acknowledged"), "by");
      out.push_back(l);
    }
    return out;
  }
  // The open alarm of an event (not acknowledged); empty id when none.
  Listed open(const std::string& camera, const std::string& event) const {
    // The list is a temporary that lives as long as the loop, so the match is returned as a copy.
    // An alarm the camera has ended still matches as long as nobody has acknowledged it.
    for (const Listed& l : alarms(camera))
      if (l.event == event && l.by.empty()) return l;
    return {};
  }
  // The order of the rooms in /api/rooms.
  std::vector<std::string> order() const {
    // Holds the camera ids from first to last as the station sorted them. The result is empty when
    // there are no rooms and also when the answer is not an array.
    std::vector<std::string> out;
    Parsed p(get("/api/rooms").body);
    if (!p.root || !JSON_NODE_HOLDS_ARRAY(p.root)) return out;
    JsonArray* a = json_node_get_array(p.root);
    for (guint i = 0; i < json_array_get_length(a); ++i)
      out.push_back(json_object_get_string_member(json_array_get_object_element(a, i), "camera_id"));
    return out;
  }
  size_t history_count(const std::string& kind) const {
    // Counts by searching the raw body, so it depends on the JSON being written without spaces
    // around the colon. At most 200 entries are asked for, which caps what can be counted.
    const std::string h = get("/api/history?limit=200").body;
    const std::string k = "\"kind\":\"" + kind + "\"";
    size_t n = 0;
    for (size_t at = h.find(k); at != std::string::npos; at = h.find(k, at + 1)) ++n;
    return n;
  }
  std::string url(const std::string& path) const {
    // The port is asked of the running station, so this needs a station that exists; it must not
    // be called between a reset and the next start.
    return "http://127.0.0.1:" + std::to_string(station->http_port()) + path;
  }
  // Sends the login as post does; tests that want to be refused build their own request without
  // it.
  ostrel_test::HttpResponse get(const std::string& path) const {
    ostrel_test::HttpRequest r;
    r.url = url(path);
    r.user = kUser;
    r.password = kPassword;
    return ostrel_test::http_fetch(r);
  }
  // The room of a camera as /api/rooms gives it; empty when none.
  std::string room(const std::string& camera) const {
    const auto res = get("/api/rooms");
    Parsed p(res.body);
    if (!p.root || !JSON_NODE_HOLDS_ARRAY(p.root)) return "";
    JsonArray* a = json_node_get_array(p.root);
    for (guint i = 0; i < json_array_get_length(a); ++i) {
      JsonObject* o = json_array_get_object_element(a, i);
      if (g_strcmp0(json_object_get_string_member(o, "camera_id"), camera.c_str()) == 0) {
        // Written out again without indentation, so tests can search the text for pieces such as
        // "online":true. The copy into the returned string is made before the buffer is freed.
        g_autofree gchar* t = json_to_string(json_array_get_element(a, i), FALSE);
        return t;
      }
    }
    return "";
  }
  // Whether the camera's event is active, and since when.
  bool active(const std::string& camera, const std::string& event, gint64* since_us = nullptr) const {
    // An unknown room or event reads as not active, just like one that has ended. A test that
    // waits for the end of an alarm should know that the room exists.
    Parsed p(room(camera));
    if (!p.root) return false;
    JsonObject* events = json_object_get_object_member(json_node_get_object(p.root), "events");
    if (!events || !json_object_has_member(events, event.c_str())) return false;
    JsonObject* e = json_object_get_object_member(events, event.c_str());
    // A time that cannot be parsed gives 0. On the early returns above, the caller's value is left
    // as it was.
    if (since_us) *since_us = ward::parse_iso_time(json_object_get_string_member(e, "since")).value_or(0);
    return json_object_get_boolean_member(e, "active");
  }
};

// The platform's event service as a camera: the application's declaration
// layout on the broker of the profile.
struct Camera {
  // Each camera keeps its state in a directory of its own, below the profile set in the
  // constructor.
  ostrel_test::TempDir dir{"camera"};
  CamEventHandler* handler = nullptr;
  guint fall = 0;
  Camera(int broker_port, const std::string& id, const std::string& room) {
    // The profile carries the camera's id, room and broker and is set before the handler is made,
    // so the handler is created with it in place.
    auto p = ostrel_test::use_test_profile(dir.file("state"));
    p.camera_id = id;
    p.room = room;
    p.mqtt.host = "127.0.0.1";
    p.mqtt.port = broker_port;
    p.mqtt.client_id = "ostrel-" + id;
    camplatform::set_device_profile(p);
    cam_event_report_status(200, "AI", 300);
    handler = cam_event_handler_new();
    CamEventKeyValueSet* set = cam_event_key_value_set_new();
    gboolean initial = FALSE;
    // The three topics end up in the broker topic, as in
    // ostrel/room-5/event/AppPlatform/OstrelApplication/FallDetected. Each entry is a key, a
    // namespace, a value and a type, with the boolean passed by pointer, and the closing nullptr
    // ends the list.
    cam_event_key_value_set_add_key_values(set, nullptr, "topic0", "tnscam", "AppPlatform", CAM_VALUE_TYPE_STRING,
                                           "topic1", "tnscam", "OstrelApplication", CAM_VALUE_TYPE_STRING, "topic2",
                                           "tnscam", "FallDetected", CAM_VALUE_TYPE_STRING, "active", nullptr,
                                           &initial, CAM_VALUE_TYPE_BOOL, nullptr);
    cam_event_key_value_set_mark_as_data(set, "active", nullptr, nullptr);
    // This name is what the station shows as the event; it must equal kFall, or the lookups by
    // name find nothing.
    cam_event_key_value_set_add_nice_names(set, "topic2", "tnscam", "Ostrel", kFall.c_str(), nullptr);
    // Fills in the id of the declaration, which send needs to say which event it changes.
    cam_event_handler_declare(handler, set, FALSE, &fall, nullptr, nullptr, nullptr);
    cam_event_key_value_set_free(set);
  }
  ~Camera() {
    // Freed before the flush, so that nothing more goes out through it while the log is flushed.
    cam_event_handler_free(handler);
    camplatform::event_log_flush(2000);
  }
  void send(gboolean active) {
    // Only the changing value is given; the topics come from the declaration behind the id. The
    // event and the set are both released here after the send.
    CamEventKeyValueSet* set = cam_event_key_value_set_new();
    cam_event_key_value_set_add_key_value(set, "active", nullptr, &active, CAM_VALUE_TYPE_BOOL, nullptr);
    CamEvent* ev = cam_event_new2(set, nullptr);
    EXPECT_TRUE(cam_event_handler_send_event(handler, fall, ev, nullptr));
    cam_event_free(ev);
    cam_event_key_value_set_free(set);
  }
};

// Gives every test a broker of its own on a free port, so retained messages of one test do not
// reach the next. The broker is held by pointer because several tests stop it and put a new one on
// the same port, which the station and the cameras already have in their configuration.
struct WardE2E : ::testing::Test {
  ostrel_test::TempDir dir{"ward-e2e"};
  int port = event_test::free_port();
  std::unique_ptr<Broker> broker = std::make_unique<Broker>(dir.path(), port);
  void SetUp() override { ASSERT_TRUE(broker->start()); }
  bool mosquitto_pub(const std::string& topic, const std::string& payload_file, bool retained = false) {
    // With QoS 1 the tool ends after the broker has confirmed the message, so messages published
    // one after another reach the broker in that order. The payload travels in a file, which lets
    // it hold any bytes and run to megabytes, beyond what a command line takes.
    return event_test::run("/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 1 " +
                           (retained ? "-r " : "") + "-t '" + topic + "' -f '" + payload_file + "'");
  }
  // One message as a camera (or a station) puts it on the broker, retained.
  int payloads = 0;
  void pub(const std::string& topic, const std::string& payload) {
    // The counter gives each message its own file name within the test's directory.
    const std::string f = dir.file("pub-" + std::to_string(payloads++));
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the tool reads it.
    std::ofstream(f, std::ios::binary) << payload;
    ASSERT_TRUE(mosquitto_pub(topic, f, true)) << topic;
  }
  // A camera's event state, its time the camera's clock.
  void event(const std::string& camera, const std::string& name, bool active, const std::string& time) {
    // The topic's last part is the name without its spaces: "Patient Out of Bed" becomes
    // "PatientOutofBed". It is also the middle part of the alarm's id.
    std::string key = name;
    std::erase(key, ' ');
    pub("ostrel/" + camera + "/event/AppPlatform/OstrelApplication/" + key,
        "{\"event\":\"" + name + "\",\"key\":\"" + key + "\",\"active\":" + (active ? "true" : "false") +
            ",\"time\":\"" + time + "\",\"data\":{\"active\":" + (active ? "true" : "false") + "}}");
  }
  void info(const std::string& camera, const std::string& room, const std::string& armed = "") {
    // Sends what a camera has on the broker once it is up: its status and then its description.
    // armed is raw JSON placed as it is; when empty the field is left out altogether, not sent as
    // null.
    pub("ostrel/" + camera + "/status", "online");
    pub("ostrel/" + camera + "/info",
        "{\"camera_id\":\"" + camera + "\",\"room\":\"" + room +
            "\",\"status\":{\"code\":200,\"text\":\"AI\"},\"cycle_ms\":300" +
            (armed.empty() ? "" : ",\"armed\":" + armed) + "}");
  }
};

// The offset is in microseconds: 300000 gives a time 0.3 s ahead, and 3600 times G_USEC_PER_SEC
// one an hour ahead.
std::string iso_now(gint64 offset_us = 0) { return cam_clock_iso8601_utc(g_get_real_time() + offset_us, 6); }

TEST_F(WardE2E, AReplayedFallShowsOnTheStationWithItsSnapshotAndAKilledCameraGoesOffline) {
  ASSERT_TRUE(ostrel_test::models_installed());
  StationUnderTest st(port);
  // A second pair of eyes on the broker, subscribed before the camera starts, so that the alarm on
  // the station can be compared with what was really published.
  Subscriber camera_side(port, "ostrel/room-14/event/#");
  ASSERT_TRUE(camera_side.wait_subscribed());
  // A fall the package's detection catches at every input scale, in its room
  // as shipped: the "Anonymized stream" is off, so the snapshot is an
  // anonymized picture drawn for it.
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/tests/rooms/S3-1280x720.json");
  std::string settings((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Guards the premise above: if the room file no longer had this setting, the picture checked
  // below would come about in another way.
  ASSERT_NE(settings.find("\"AO\": \"0\""), std::string::npos);
  std::ofstream(dir.file("room.json")) << settings;

  const std::string replay = std::string(OSTREL_BINARY_DIR) + "/ostrel-replay";
  const std::string video = ostrel_test::testdata("rooms/S3_Fall_01.mp4");
  const std::string broker_addr = "127.0.0.1:" + std::to_string(port);
  const std::string room_file = dir.file("room.json");
  // The pointers refer to the strings above, which must live until the spawn; the closing nullptr
  // ends the list.
  const gchar* argv[] = {replay.c_str(), video.c_str(), "--settings", room_file.c_str(), "--hold-last", "600",
                         "--mqtt", broker_addr.c_str(), "--camera-id", "room-14", "--room", "Room 14",
                         "--realtime", nullptr};
  GPid pid = 0;
  // Without DO_NOT_REAP_CHILD, GLib would not leave the child for the waitpid calls below.
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                            GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                            &pid, nullptr));
  // An ASSERT that fails returns from the test at once; this guard then still kills the replay and
  // collects it. It is set to 0 once the test has done so itself.
  struct Reap {
    GPid pid;
    ~Reap() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};

  // The station shows the fall the camera published (the machine may be
  // busy: the camera's cycles take what they take, and so does the station;
  // the limits only guard against a hang).
  ASSERT_TRUE(turn_until([&] { return st.active("room-14", kFall); }, 12 * 60 * 1000)) << st.room("room-14");
  ASSERT_TRUE(camera_side.wait_for([](const std::vector<Received>& m) {
    return std::any_of(m.begin(), m.end(),
                       [](const Received& r) { return r.payload.find("\"active\":true") != std::string::npos; });
  })) << "the station shows a fall the camera did not publish";
  const std::string room = st.room("room-14");
  EXPECT_NE(room.find("\"room\":\"Room 14\""), std::string::npos) << room;
  EXPECT_NE(room.find("\"online\":true"), std::string::npos) << room;

  // The anonymized picture of the alarm, about 480 pixels wide.
  ASSERT_TRUE(turn_until([&] { return st.get("/api/snapshot/room-14").status == 200; }, 5 * 60 * 1000));
  const auto snap = st.get("/api/snapshot/room-14");
  EXPECT_EQ(snap.header("content-type"), "image/jpeg");
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  // Reading the header is enough: it proves that the body begins as a JPEG and gives its width
  // without decoding the picture.
  EXPECT_EQ(0, tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(snap.body.data()), snap.body.size(), &w,
                                   &h, &sub, &cs));
  tjDestroy(tj);
  EXPECT_EQ(w, 480);

  const auto history = st.get("/api/history?limit=10");
  EXPECT_NE(history.body.find("\"kind\":\"start\",\"camera_id\":\"room-14\""), std::string::npos) << history.body;

  // Killed without a word: the broker's last will tells the station.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // The child has been collected and its number may be given to another process, so the guard must
  // not signal it again.
  reap.pid = 0;
  // After the will delay (15 s); the limit only guards against a hang.
  ASSERT_TRUE(turn_until([&] { return st.active("room-14", ward::kOfflineEvent); }, 3 * 60 * 1000)) << st.room("room-14");
  EXPECT_NE(st.room("room-14").find("\"online\":false"), std::string::npos);
}

TEST_F(WardE2E, ABrokerRestartLosesNoStateAndTheStationReconnects) {
  StationUnderTest st(port);
  Camera cam(port, "room-2", "Room 2");
  cam.send(TRUE);
  ASSERT_TRUE(turn_until([&] { return st.active("room-2", kFall); }, 10000));
  ostrel_test::HttpRequest ack;
  ack.method = "POST";
  ack.url = st.url("/api/ack");
  ack.user = kUser;
  ack.password = kPassword;
  ack.content_type = "application/json";
  // Acknowledged before the broker goes down, so there are two retained messages to bring back:
  // the camera's event and the station's acknowledgement.
  ack.body = R"({"camera_id":"room-2","event":"Fall Detected"})";
  ASSERT_EQ(ostrel_test::http_fetch(ack).status, 200u);

  broker->stop();  // without persistence: every retained message is gone
  turn_until([] { return false; }, 1500);  // the station notices the loss
  EXPECT_TRUE(st.active("room-2", kFall)) << "the station keeps what it knows";
  broker = std::make_unique<Broker>(dir.path(), port);
  ASSERT_TRUE(broker->start());

  // The camera and the station put their retained state back.
  Subscriber late(port, "ostrel/room-2/#");
  ASSERT_TRUE(late.wait_subscribed(30000));
  ASSERT_TRUE(turn_until(
      [&] {
        bool event = false, ack_back = false;
        // Both flags are worked out afresh from all messages so far, so the event and the
        // acknowledgement may arrive in either order.
        for (const Received& m : late.messages()) {
          event = event || (m.topic.find("/event/") != std::string::npos && m.payload.find("\"active\":true") != std::string::npos);
          ack_back = ack_back || (m.topic == "ostrel/room-2/ack" && m.payload.find("\"by\":\"nurse\"") != std::string::npos);
        }
        return event && ack_back;
      },
      60000));
  // The station is connected again: a new change reaches it.
  cam.send(FALSE);
  // The second half is needed because active() is also false for a room the station does not know.
  ASSERT_TRUE(turn_until([&] { return !st.active("room-2", kFall) && !st.room("room-2").empty(); }, 20000))
      << st.room("room-2");
  // The outage was the broker's, so it must not leave an offline alarm on the camera.
  EXPECT_FALSE(st.active("room-2", ward::kOfflineEvent));
}

// After a power cut the broker's host may boot last: a station and a camera
// started while it is down reach it whenever it comes up.
TEST_F(WardE2E, AStationAndACameraStartedBeforeTheBrokerConnectWhenItComes) {
  // The fixture has already started the broker, so it is stopped before either side makes its
  // first try.
  broker->stop();
  StationUnderTest st(port);
  Camera cam(port, "room-5", "Room 5");
  cam.send(TRUE);
  // Several failed tries on both sides, so their back-off has grown.
  turn_until([] { return false; }, 8000);
  // With no broker there is no way for the camera to have reached the station, so the room is
  // still unknown.
  EXPECT_TRUE(st.room("room-5").empty());
  broker = std::make_unique<Broker>(dir.path(), port);
  ASSERT_TRUE(broker->start());
  // Within the longest back-off (30 s) and a margin.
  ASSERT_TRUE(turn_until([&] { return st.active("room-5", kFall); }, 40000)) << broker->log();
}

TEST_F(WardE2E, AnAcknowledgementOnOneStationAppearsOnTheOther) {
  // They share the broker and the topic prefix but have separate state directories, ports and ids,
  // so the broker is the only path from one to the other.
  StationUnderTest a(port), b(port);
  Camera cam(port, "room-3", "Room 3");
  cam.send(TRUE);
  // Both must show the fall first: the acknowledgement below is meant to meet an open alarm on
  // each side.
  ASSERT_TRUE(turn_until([&] { return a.active("room-3", kFall) && b.active("room-3", kFall); }, 10000))
      << "station a: " << a.room("room-3") << "\nstation b: " << b.room("room-3");
  EXPECT_NE(b.room("room-3").find("\"acknowledged\":null"), std::string::npos);
  ostrel_test::HttpRequest ack;
  ack.method = "POST";
  ack.url = a.url("/api/ack");
  ack.user = kUser;
  ack.password = kPassword;
  ack.content_type = "application/json";
  ack.body = R"({"camera_id":"room-3","event":"Fall Detected"})";
  ASSERT_EQ(ostrel_test::http_fetch(ack).status, 200u);
  ASSERT_TRUE(turn_until([&] { return b.room("room-3").find("\"by\":\"nurse\"") != std::string::npos; }, 10000))
      << b.room("room-3");
  // Both keep it in their history, once.
  for (StationUnderTest* s : {&a, &b}) {
    const std::string h = s->get("/api/history?limit=50").body;
    size_t n = 0;
    for (size_t at = h.find("\"kind\":\"ack\""); at != std::string::npos; at = h.find("\"kind\":\"ack\"", at + 1)) ++n;
    EXPECT_EQ(n, 1u) << h;
  }
  // Acknowledging what is not an open alarm is refused.
  ack.body = R"({"camera_id":"room-3","event":"Patient Out of Bed"})";
  EXPECT_EQ(ostrel_test::http_fetch(ack).status, 409u);
  // Cut-off JSON is a bad request, 400, while a well-formed one for an event that is not open gets
  // 409.
  ack.body = R"({"camera_id":)";
  EXPECT_EQ(ostrel_test::http_fetch(ack).status, 400u);
}

TEST_F(WardE2E, MalformedAndOversizedPayloadsAreIgnored) {
  StationUnderTest st(port);
  Camera cam(port, "room-5", "Room 5");
  cam.send(TRUE);
  // The room has to be known and active first, so that the garbage is aimed at state that exists.
  ASSERT_TRUE(turn_until([&] { return st.active("room-5", kFall); }, 10000));
  const std::string before = st.room("room-5");
  const std::string base = "ostrel/room-5/";
  const std::string topic = base + "event/AppPlatform/OstrelApplication/FallDetected";
  // The cases go through text that is not JSON, values of the wrong type, payloads of 2 and 3 MB,
  // raw bytes, an unknown status word and a camera id with characters that do not belong in one.
  // The raw bytes are given with their length because a zero byte would otherwise end the string.
  const std::pair<std::string, std::string> cases[] = {
      {topic, "not json"},
      {topic, "{\"event\":\"Fall Detected\",\"active\":\"no\"}"},
      {topic, "{\"event\":\"Fall Detected\",\"active\":false,\"pad\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}"},
      {topic, std::string("\xff\xfe\x00\x01", 4)},
      {base + "status", "gone"},
      {base + "info", "{\"room\":[1]}"},
      {base + "snapshot", std::string(3 * 1024 * 1024, 'j')},
      {base + "ack", "{\"event\":1}"},
      {"ostrel/bad id!/status", "offline"},
  };
  int i = 0;
  for (const auto& [t, payload] : cases) {
    const std::string f = dir.file("payload-" + std::to_string(i++));
    std::ofstream(f, std::ios::binary) << payload;
    // Sent unretained, one after another, each confirmed by the broker before the next.
    ASSERT_TRUE(mosquitto_pub(t, f)) << t;
  }
  // Still alive and listening: a real change after the garbage arrives.
  cam.send(FALSE);
  ASSERT_TRUE(turn_until([&] { return !st.active("room-5", kFall); }, 10000)) << st.room("room-5");
  // Neither the status "gone" nor the message for the bad id may have taken the room offline.
  EXPECT_NE(st.room("room-5").find("\"online\":true"), std::string::npos) << st.room("room-5");
  EXPECT_EQ(st.get("/api/snapshot/room-5").status, 404u) << "no picture from a payload that is not one";
}

TEST_F(WardE2E, OneAcknowledgementAnswersOneAlarmAndTheFallComesFirst) {
  StationUnderTest st(port);
  info("room-12", "Room 12");
  info("room-13", "Room 13");
  event("room-12", "Patient Out of Bed", true, iso_now());
  event("room-13", "Patient Out of Bed", true, iso_now());
  event("room-12", kFall, true, iso_now());
  // Waits for both alarms of room 12 and the one of room 13, because the order is only meaningful
  // once all three have arrived.
  ASSERT_TRUE(turn_until([&] { return st.alarms("room-12").size() == 2 && !st.open("room-13", "Patient Out of Bed").alarm_id.empty(); }, 10000))
      << st.room("room-12");
  auto list = st.alarms("room-12");
  EXPECT_EQ(list[0].event, kFall) << "the most urgent first";
  EXPECT_EQ(list[0].priority, 1);
  EXPECT_GT(list[1].priority, list[0].priority);
  // The second entry is out of bed. Its id is kept so that the less urgent alarm is answered while
  // the fall is left open.
  const std::string out_of_bed = list[1].alarm_id;
  ASSERT_EQ(st.ack(out_of_bed).status, 200u);
  // The fall is still open and still waits for an answer: its room stays
  // among the unanswered ones, ahead of the room with only out of bed.
  list = st.alarms("room-12");
  ASSERT_EQ(list.size(), 2u) << st.room("room-12");
  EXPECT_EQ(list[0].event, kFall);
  EXPECT_TRUE(list[0].by.empty()) << "the fall is not acknowledged by the press for out of bed";
  EXPECT_EQ(list[1].by, "nurse");
  EXPECT_EQ(st.order().front(), "room-12");
  EXPECT_EQ(st.history_count("ack"), 1u);
  // A repeated press is not an error: it answers 200, says who acknowledged, and adds no second
  // entry to the history.
  const auto again = st.ack(out_of_bed);
  EXPECT_EQ(again.status, 200u);
  EXPECT_NE(again.body.find("\"by\":\"nurse\""), std::string::npos) << again.body;
  EXPECT_EQ(st.history_count("ack"), 1u) << "acknowledged once";
  // An id with the right form but no alarm behind it gives 404.
  EXPECT_EQ(st.ack("room-12:nothing:1").status, 404u);
  // The retained acknowledgement names the alarm.
  Subscriber acks(port, "ostrel/room-12/ack");
  ASSERT_TRUE(acks.wait_subscribed());
  // This subscriber joined after the press, so the message can only reach it because the broker
  // kept it.
  ASSERT_TRUE(turn_until([&] { return !acks.messages().empty(); }, 5000));
  EXPECT_NE(acks.messages()[0].payload.find("\"alarm_id\":\"" + out_of_bed + "\""), std::string::npos)
      << acks.messages()[0].payload;
}

TEST_F(WardE2E, AnAlarmTheCameraEndedStaysOpenUntilAcknowledged) {
  StationUnderTest st(port);
  info("room-7", "Room 7");
  event("room-7", kFall, true, iso_now());
  ASSERT_TRUE(turn_until([&] { return st.active("room-7", kFall); }, 10000));
  // Dated 0.3 s ahead, so the end lies after the start on the camera's clock.
  event("room-7", kFall, false, iso_now(300000));
  ASSERT_TRUE(turn_until([&] { return !st.active("room-7", kFall); }, 10000));
  const auto fall = st.open("room-7", kFall);
  ASSERT_FALSE(fall.alarm_id.empty()) << "an ended fall nobody answered is open: " << st.room("room-7");
  EXPECT_FALSE(fall.active);
  EXPECT_FALSE(fall.ended.empty());
  // An ended alarm still puts its room at the head of the list.
  EXPECT_EQ(st.order().front(), "room-7");
  ASSERT_EQ(st.ack(fall.alarm_id).status, 200u);
  EXPECT_TRUE(st.open("room-7", kFall).alarm_id.empty());
  const auto list = st.alarms("room-7");
  // The acknowledgement closes the alarm but does not remove it, so open() finds nothing while
  // alarms() still lists one.
  ASSERT_EQ(list.size(), 1u) << "the last acknowledged stays listed";
  EXPECT_EQ(list[0].by, "nurse");
}

TEST_F(WardE2E, AcknowledgementsFromTheBrokerAreCheckedAndHeldForTheirAlarm) {
  StationUnderTest st(port);
  info("room-9", "Room 9");
  // The start time becomes the last part of the alarm's id, in microseconds since 1970. The second
  // fall below starts at 02:20:00, which is 1797646800 s, so its id ends in 1797646800000000.
  // Fixed times let the test name that alarm before it exists.
  event("room-9", kFall, true, "2026-12-19T01:00:00.000000Z");
  ASSERT_TRUE(turn_until([&] { return st.active("room-9", kFall); }, 10000));
  const std::string id = st.open("room-9", kFall).alarm_id;
  ASSERT_FALSE(id.empty());
  // Dated after the station's clock, without an alarm id, or for another
  // alarm: none of them silences the fall.
  const std::string forged[] = {
      "{\"alarm_id\":\"" + id + "\",\"event\":\"Fall Detected\",\"by\":\"x\",\"at\":\"" + iso_now(3600LL * G_USEC_PER_SEC) + "\"}",
      "{\"event\":\"Fall Detected\",\"by\":\"x\",\"at\":\"" + iso_now() + "\"}",
      "{\"alarm_id\":\"room-9:FallDetected:1\",\"event\":\"Fall Detected\",\"by\":\"x\",\"at\":\"" + iso_now() + "\"}",
  };
  // These go out retained on one topic, so each replaces the one before it on the broker, while
  // the subscribed station is sent all of them.
  for (const std::string& f : forged) pub("ostrel/room-9/ack", f);
  // A fixed pause, since there is no change to wait for: the test is that nothing happens.
  turn_until([] { return false; }, 1500);
  EXPECT_FALSE(st.open("room-9", kFall).alarm_id.empty()) << st.room("room-9");
  // A retained acknowledgement of an alarm still to come is held...
  const std::string next = "room-9:FallDetected:1797646800000000";  // 2026-12-19T02:20:00Z
  pub("ostrel/room-9/ack", "{\"alarm_id\":\"" + next + "\",\"event\":\"Fall Detected\",\"by\":\"other\",\"at\":\"" +
                               iso_now() + "\"}");
  // Gives the acknowledgement time to arrive before its alarm does, which is the order under test.
  turn_until([] { return false; }, 500);
  // The first fall must end before the second can start; each start has a time of its own and so
  // an id of its own.
  event("room-9", kFall, false, "2026-12-19T02:00:00.000000Z");
  event("room-9", kFall, true, "2026-12-19T02:20:00.000000Z");
  ASSERT_TRUE(turn_until([&] {
    for (const auto& l : st.alarms("room-9"))
      if (l.alarm_id == next) return l.by == "other";
    return false;
  }, 10000)) << st.room("room-9");
  // ...and counts for that alarm only: the earlier one stays open.
  EXPECT_EQ(st.open("room-9", kFall).alarm_id, id);
  // The station never puts a refused acknowledgement back on the broker.
  broker->stop();
  // The new broker holds nothing, so an acknowledgement seen on it was put there by the station.
  // None may carry "x", the name used in the refused ones.
  broker = std::make_unique<Broker>(dir.path(), port);
  ASSERT_TRUE(broker->start());
  Subscriber late(port, "ostrel/room-9/ack");
  ASSERT_TRUE(late.wait_subscribed(30000));
  turn_until([] { return false; }, 4000);
  for (const Received& m : late.messages()) EXPECT_EQ(m.payload.find("\"by\":\"x\""), std::string::npos) << m.payload;
}

TEST_F(WardE2E, ARoomWithFallDetectionOffIsNotMonitoredNeverQuiet) {
  StationUnderTest st(port);
  // The platform's event service as the camera, its detections as the
  // application reports them.
  cam_event_report_armed(FALSE, FALSE);
  Camera cam(port, "room-30", "Room 30");
  // The counterpart: with fall detection on and only out of bed off, the room is monitored and
  // must have no alarm.
  info("room-31", "Room 31", R"({"fall":true,"out_of_bed":false})");
  ASSERT_TRUE(turn_until([&] { return !st.open("room-30", ward::kNotMonitoredEvent).alarm_id.empty(); }, 15000))
      << st.room("room-30");
  EXPECT_NE(st.room("room-30").find("\"monitoring\":{\"fall\":false,\"out_of_bed\":false}"), std::string::npos)
      << st.room("room-30");
  EXPECT_GT(st.open("room-30", ward::kNotMonitoredEvent).priority, 4) << "the least urgent of the alarms";
  ASSERT_TRUE(turn_until([&] { return st.room("room-31").find("\"monitoring\":{\"fall\":true") != std::string::npos; }, 5000));
  EXPECT_TRUE(st.alarms("room-31").empty()) << st.room("room-31");
  const auto order = st.order();
  // Room 31 is quiet, so the unmonitored room has to come before it.
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "room-30") << "an unwatched room is no quiet room";
  // The call names no camera and so applies to the whole process; it is set back so that cameras
  // in later tests are not reported as unwatched.
  cam_event_report_armed(TRUE, FALSE);
}

TEST_F(WardE2E, TheStationPublishesItsOwnStatusWithALastWill) {
  // Held by pointer so that the test can stop the station while the subscriber goes on listening.
  auto st = std::make_unique<StationUnderTest>(port);
  const std::string topic = "ostrel/_stations/" + st->config.station_id + "/status";
  Subscriber sub(port, "ostrel/_stations/#");
  ASSERT_TRUE(sub.wait_subscribed());
  ASSERT_TRUE(turn_until([&] {
    const auto m = sub.messages();
    // The last message counts, not the first, so anything that came earlier does not disturb the
    // check.
    return !m.empty() && m.back().topic == topic && m.back().payload == "online";
  }, 10000));
  EXPECT_EQ(st->order().size(), 0u) << "a station is no room";
  // An orderly stop, not a lost connection; "offline" has to show within 5 s.
  st.reset();
  ASSERT_TRUE(turn_until([&] { return sub.messages().back().payload == "offline"; }, 5000));
  EXPECT_TRUE(sub.messages().back().topic == topic);
}

// MQTT 5: the station's own will waits out a short loss of its connection
// (cut like a network failure) and comes after a longer one.
TEST_F(WardE2E, TheStationsWillWaitsOutABlip) {
  // Only the station connects through the proxy. The subscriber goes straight to the broker and so
  // keeps listening while the station is cut off.
  event_test::CutProxy proxy(port);
  StationUnderTest st(proxy.port(), "ostrel", [](ward::Config& c) { c.mqtt_will_delay_s = 8; });
  const std::string topic = "ostrel/_stations/" + st.config.station_id + "/status";
  Subscriber sub(port, topic);
  ASSERT_TRUE(sub.wait_subscribed());
  // Counts the messages with this payload so far; the second "online" is what shows that the
  // station came back.
  auto count = [&](const std::string& payload) {
    size_t n = 0;
    for (const Received& m : sub.messages()) n += m.payload == payload;
    return n;
  };
  ASSERT_TRUE(turn_until([&] { return count("online") >= 1; }, 20000)) << broker->log();
  proxy.cut();
  ASSERT_TRUE(turn_until([&] { return count("online") >= 2; }, 20000)) << "back after the cut";
  // The 12 s are longer than the will delay of 8 s, so a will that the return had not cancelled
  // would have shown by now.
  EXPECT_FALSE(turn_until([&] { return count("offline") > 0; }, 12000)) << "the will of a station that came back";
  // This time the way stays closed, so the station cannot return before the 8 s are over.
  proxy.set_down(true);
  EXPECT_TRUE(turn_until([&] { return count("offline") > 0; }, 30000)) << "no will after a longer absence";
}

// A broker that refuses MQTT 5 (as one of 3.1.1 does): the station
// connects with 3.1.1 and works as before.
TEST_F(WardE2E, AStationOnABrokerWithoutMqtt5ConnectsWith311) {
  event_test::CutProxy proxy(port);
  // Set before the station exists, so its first attempt already meets the refusal.
  proxy.refuse_mqtt5(true);
  // The capture starts before the station as well, or the lines about its first connection would
  // be missed.
  camplatform::log_capture_start();
  StationUnderTest st(proxy.port());
  ASSERT_TRUE(turn_until([&] { return camplatform::log_contains(LOG_INFO, "(MQTT 3.1.1)"); }, 20000));
  EXPECT_TRUE(camplatform::log_contains(LOG_WARNING, "does not speak MQTT 5"));
  camplatform::log_capture_stop();
  // Connecting is not enough: messages must also get through on the older protocol.
  info("cam-31", "Room 31");
  event("cam-31", kFall, true, iso_now());
  EXPECT_TRUE(turn_until([&] { return st.active("cam-31", kFall); }, 10000)) << st.room("cam-31");
}

TEST_F(WardE2E, UndoWithinTenSecondsAndEscalationAreRecorded) {
  // Shortened to 10 s so that the escalation falls within the test.
  StationUnderTest st(port, "ostrel", [](ward::Config& c) { c.escalation_s = 10; });
  info("room-40", "Room 40");
  event("room-40", kFall, true, iso_now());
  ASSERT_TRUE(turn_until([&] { return st.active("room-40", kFall); }, 10000));
  const std::string id = st.open("room-40", kFall).alarm_id;
  ASSERT_EQ(st.ack(id).status, 200u);
  const auto undone = st.post("/api/ack/undo", "{\"alarm_id\":\"" + id + "\"}");
  ASSERT_EQ(undone.status, 200u) << undone.body;
  // The undo reopens the same alarm under the same id and does not start a new one.
  EXPECT_EQ(st.open("room-40", kFall).alarm_id, id) << "open again";
  EXPECT_EQ(st.history_count("undo"), 1u);
  // The undone acknowledgement must not hold back the escalation: the alarm is unanswered again
  // and has to be escalated, exactly once.
  ASSERT_TRUE(turn_until([&] { return st.history_count("escalate") == 1; }, 15000)) << st.room("room-40");
  EXPECT_NE(st.room("room-40").find("\"escalated\":true"), std::string::npos);
  ASSERT_EQ(st.ack(id).status, 200u);
  // Just past the ten seconds in which an acknowledgement can be taken back; after that the answer
  // is 409.
  turn_until([] { return false; }, 10500);
  EXPECT_EQ(st.post("/api/ack/undo", "{\"alarm_id\":\"" + id + "\"}").status, 409u) << "too late to undo";
}

TEST_F(WardE2E, AFullStateDirectoryRefusesWhatItCannotRecordAndLosesNothing) {
  // A separate small volume, so that filling it affects the station's state directory and not the
  // rest of the machine. Where it cannot be set up the test is skipped.
  ostrel_test::SmallDisk disk(dir.file("small"), 1024);
  if (!disk.available()) GTEST_SKIP() << disk.why();
  const std::string state = disk.path() + "/state";
  // Runs after the defaults are set, so this path replaces the directory the helper would have
  // used.
  auto st = std::make_unique<StationUnderTest>(port, "ostrel", [&](ward::Config& c) { c.state_dir = state; });
  info("room-50", "Room 50");
  event("room-50", kFall, true, iso_now());
  ASSERT_TRUE(turn_until([&] { return st->active("room-50", kFall); }, 10000));
  const std::string fall = st->open("room-50", kFall).alarm_id;
  camplatform::log_capture_start();
  // Filled only after the first fall is on record, so the test has one alarm from before the
  // shortage and one from during it.
  ASSERT_TRUE(disk.fill());
  info("room-51", "Room 51");
  event("room-51", kFall, true, iso_now());
  ASSERT_TRUE(turn_until([&] { return st->active("room-51", kFall); }, 10000)) << "the live state goes on";
  EXPECT_TRUE(camplatform::log_contains(LOG_ERR, "cannot be written"));
  // An acknowledgement that cannot be stored is refused with 503 and leaves the alarm open, so the
  // user is not told that it was taken when a restart would lose it.
  const auto refused = st->ack(fall);
  EXPECT_EQ(refused.status, 503u) << refused.body;
  EXPECT_FALSE(st->open("room-50", kFall).alarm_id.empty()) << "not acknowledged: it could not be recorded";
  EXPECT_NE(st->get("/api/history").body.find("\"camera_id\":\"room-51\""), std::string::npos)
      << "what waits to be written is shown";
  disk.release();
  // The station has to notice by itself that there is space again; nothing is asked of it in
  // between.
  ASSERT_TRUE(turn_until([] { return camplatform::log_contains(LOG_NOTICE, "is written again"); }, 5000));
  camplatform::log_capture_stop();
  ASSERT_EQ(st->ack(fall).status, 200u);
  // Everything is in the database: also after a restart.
  st->restart();
  const std::string h = st->get("/api/history?limit=200").body;
  EXPECT_NE(h.find("\"kind\":\"start\",\"camera_id\":\"room-51\""), std::string::npos) << h;
  EXPECT_NE(h.find("\"kind\":\"ack\",\"camera_id\":\"room-50\""), std::string::npos) << h;
  // The refused press left no entry; only the successful one is counted.
  EXPECT_EQ(st->history_count("ack"), 1u);
}

// Resident memory of this process (the station runs in it), in KiB.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST_F(WardE2E, ABrokerFloodStaysBoundedAndTheAlarmGoesFirst) {
  StationUnderTest st(port);
  info("room-60", "Room 60");
  info("room-61", "Room 61");
  // Both rooms are known before the flood starts, as room 61 was announced last.
  ASSERT_TRUE(turn_until([&] { return !st.room("room-61").empty(); }, 10000));
  // 3000 infos of 15 KB (45 MB) and 100 000 small ones, as fast as the
  // broker takes them, while the station's main loop is busy.
  const std::string big = dir.file("big.txt"), small = dir.file("small.txt");
  {
    // Each line becomes one message: 3000 lines of 15000 characters are the 45 MB. The block
    // closes both files before they are read.
    std::ofstream out(big);
    const std::string pad(15000, 'x');
    for (int i = 0; i < 3000; ++i) out << "{\"room\":\"Room 61\",\"pad\":\"" << pad << i << "\"}\n";
    std::ofstream few(small);
    for (int i = 0; i < 100000; ++i) few << "{\"room\":\"Room 62\",\"n\":" << i << "}\n";
  }
  // Goes through the shell for the input redirection. QoS 0 spares the wait for confirmations, so
  // the messages come as fast as they can. The caller has to collect the process whose id is
  // returned.
  auto flood = [&](const std::string& topic, const std::string& file) {
    const std::string cmd = "/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 0 -t " + topic +
                            " -l < '" + file + "'";
    const gchar* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    GPid pid = 0;
    EXPECT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                              &pid, nullptr));
    return pid;
  };
  const long before = resident_kib();
  long peak = before;
  // Busy as a station's loop is: it holds its context.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  GPid pids[] = {flood("ostrel/room-61/info", big), flood("ostrel/room-62/info", small)};
  for (GPid pid : pids) {
    // Polls for the end of the process, for about 60 s at most (6000 times 10 ms), and samples the
    // memory on each turn to catch the peak.
    for (int i = 0; i < 6000 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
      peak = std::max(peak, resident_kib());
      g_usleep(10000);
    }
  }
  // Published after both floods have gone out, so in order of arrival it is the last in line.
  event("room-60", kFall, true, iso_now());
  // Half a second for the fall to arrive, with the memory still being watched.
  for (int i = 0; i < 50; ++i) {
    peak = std::max(peak, resident_kib());
    g_usleep(10000);
  }
  // The main loop turns again: the fall is taken before the flood.
  g_main_context_release(nullptr);
  // The clock starts with the release of the context, so only the time the station takes to get to
  // the alarm is measured.
  const gint64 t0 = g_get_monotonic_time();
  ASSERT_TRUE(turn_until([&] { return st.active("room-60", kFall); }, 60000));
  const gint64 shown = g_get_monotonic_time() - t0;
  turn_until([&] { return !st.room("room-62").empty(); }, 30000);
  std::printf("flood of 45 MB and 100000 messages: resident +%ld KiB at most, the fall taken %lld ms after the "
              "main loop turned again\n", peak - before, static_cast<long long>(shown / 1000));
  // 30 MiB is less than the 45 MB sent, so holding on to every message would break the limit.
  EXPECT_LT(peak - before, 30 * 1024) << "what waits is bounded";
  // Half a second in microseconds; the 50 ms between two checks of turn_until are part of the
  // measured time.
  EXPECT_LT(shown, 500000) << "the alarm does not wait behind the flood";
  EXPECT_NE(st.room("room-62").find("\"room\":\"Room 62\""), std::string::npos) << "the newest info is taken";
}

TEST_F(WardE2E, RestartsKeepRoomsAcknowledgementsAndTheStationsTimes) {
  auto st = std::make_unique<StationUnderTest>(port, "ostrel", [](ward::Config& c) {
    c.rooms = {{"room-20", "Room 20"}, {"room-21", "Room 21"}};
  });
  // A listed room that never spoke is missing at once.
  const auto missing = st->open("room-21", ward::kMissingEvent);
  // Open without any message from the broker: being listed in the configuration is enough.
  EXPECT_FALSE(missing.alarm_id.empty()) << st->room("room-21");
  EXPECT_NE(st->room("room-21").find("\"expected\":true"), std::string::npos);
  info("room-20", "Room 20");
  info("room-22", "Room 22");
  // The camera's clock is a year behind.
  event("room-20", kFall, true, "2025-12-19T00:00:00.000000Z");
  event("room-22", kFall, true, iso_now());
  ASSERT_TRUE(turn_until([&] { return st->active("room-20", kFall) && st->active("room-22", kFall); }, 10000));
  // One fall is acknowledged and the other left open, so the restart has to restore both kinds.
  ASSERT_EQ(st->ack(st->open("room-22", kFall).alarm_id).status, 200u);
  const std::string fall20 = st->open("room-20", kFall).alarm_id;
  gint64 since = 0;
  ASSERT_TRUE(st->active("room-20", kFall, &since));
  EXPECT_LT(g_get_real_time() - since, 60 * G_USEC_PER_SEC) << "the station's time, not the camera's";

  // Noted before the restart so that the returning camera can be shown not to start a second
  // alarm.
  const size_t starts = st->history_count("start");
  // The broker loses everything, the cameras are gone, the station restarts.
  broker->stop();
  // The new broker has no retained messages, so right after the restart the rooms can only come
  // from the station's own directory.
  broker = std::make_unique<Broker>(dir.path(), port);
  ASSERT_TRUE(broker->start());
  st->restart();
  for (const char* id : {"room-20", "room-21", "room-22"})
    EXPECT_FALSE(st->room(id).empty()) << id << " is kept across the restart";
  EXPECT_EQ(st->open("room-20", kFall).alarm_id, fall20) << "the open fall is restored: " << st->room("room-20");
  EXPECT_TRUE(st->open("room-22", kFall).alarm_id.empty()) << "its acknowledgement is restored: " << st->room("room-22");
  EXPECT_EQ(st->open("room-21", ward::kMissingEvent).alarm_id, missing.alarm_id);
  ASSERT_TRUE(st->active("room-20", kFall, &since));
  EXPECT_LT(g_get_real_time() - since, 120 * G_USEC_PER_SEC);
  // The camera comes back with the same state: the same alarm, no new one.
  info("room-20", "Room 20");
  // The same start time as before, and so the same alarm id; that is how the station recognizes
  // the alarm it has restored.
  event("room-20", kFall, true, "2025-12-19T00:00:00.000000Z");
  turn_until([] { return false; }, 1000);
  ASSERT_EQ(st->alarms("room-20").size(), 1u) << st->room("room-20");
  EXPECT_EQ(st->history_count("start"), starts) << "no alarm started again";
  // Cameras that stay gone are offline once their time to speak is over.
  ASSERT_TRUE(turn_until([&] { return st->active("room-22", ward::kOfflineEvent); }, 40000)) << st->room("room-22");

  // An administrator removes a room: the station stopped, its entry taken
  // out of the room list.
  st->station.reset();
  // Edited only while no station runs, and read again by the next start().
  const std::string list = st->config.state_dir + "/ward-rooms.json";
  std::ifstream in(list);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Parsed p(text);
  ASSERT_TRUE(p.root && JSON_NODE_HOLDS_ARRAY(p.root)) << text;
  // Rebuilds the list without room 22. A length above 1 means that an entry already follows the
  // bracket, so the comma is written only between entries.
  std::string kept = "[";
  JsonArray* a = json_node_get_array(p.root);
  for (guint i = 0; i < json_array_get_length(a); ++i) {
    JsonObject* o = json_array_get_object_element(a, i);
    if (g_strcmp0(json_object_get_string_member(o, "camera_id"), "room-22") == 0) continue;
    g_autofree gchar* one = json_to_string(json_array_get_element(a, i), FALSE);
    kept += std::string(kept.size() > 1 ? "," : "") + one;
  }
  std::ofstream(list) << kept << "]";
  // The station was reset above, so a plain start is enough.
  st->start();
  EXPECT_TRUE(st->room("room-22").empty()) << st->room("room-22");
  EXPECT_FALSE(st->room("room-20").empty());
}

}  // namespace

namespace {

// Counts the open files and sockets of this process, the station's included. The descriptor used
// for reading the directory is counted too, but equally in each call, so differences are not
// affected.
size_t open_descriptors() {
  size_t n = 0;
  GDir* d = g_dir_open("/proc/self/fd", 0, nullptr);
  while (d && g_dir_read_name(d)) ++n;
  if (d) g_dir_close(d);
  return n;
}

TEST_F(WardE2E, EveryConnectionIsReleased) {
  StationUnderTest st(port);
  // One request goes ahead of the first count, so whatever the station opens once and keeps is
  // already in it.
  ASSERT_EQ(st.get("/api/rooms").status, 200u);
  const size_t before = open_descriptors();
  for (int i = 0; i < 150; ++i) {
    ostrel_test::HttpRequest r;
    // The two remainders vary independently, so both routes are asked with and without the login.
    // Refused connections have to be released as well as served ones.
    r.url = st.url(i % 3 ? "/api/rooms" : "/api/history");
    if (i % 2) {
      r.user = kUser;
      r.password = kPassword;
    }
    const auto res = ostrel_test::http_fetch(r);
    ASSERT_EQ(res.status, i % 2 ? 200u : 401u);
  }
  // Gives the station time to finish closing the last connections.
  turn_until([] { return false; }, 300);
  // A margin of 10 allows for other activity; with 150 requests, a leak in even one of ten would
  // leave 15 and fail.
  EXPECT_LT(open_descriptors(), before + 10) << "connections left open";
}

// Connections opened and left idle (no login, nothing sent) are bounded in
// number, per client address and in time: one more than the station takes
// is told 503 at once, an address keeps its share of idle ones only, and
// after the header time the idle ones are cut off.
TEST_F(WardE2E, IdleConnectionsAreBoundedAndCutOff) {
  // Small numbers, so that each limit can be reached with a few connections and within about three
  // seconds.
  camplatform::HttpLimits limits;
  limits.max_connections = 20;
  limits.max_idle_per_address = 8;
  limits.idle_after_ms = 400;
  limits.request_wait_ms = 2000;
  StationUnderTest st(port, "ostrel", nullptr, limits);
  const int http = st.station->http_port();
  std::vector<std::unique_ptr<ostrel_test::RawConnection>> idle;
  for (const auto& [from, n] : {std::pair{"127.0.0.2", 10}, {"127.0.0.3", 8}, {"127.0.0.4", 8}})
    for (int i = 0; i < n; ++i) idle.push_back(std::make_unique<ostrel_test::RawConnection>(http, 50, false, from));
  for (const auto& c : idle) ASSERT_TRUE(c->connected());
  // Shorter than the 400 ms after which a connection counts as idle, so only the total limit has
  // acted so far.
  turn_until([] { return false; }, 250);
  int refused = 0;
  for (const auto& c : idle) refused += c->read_until("\r\n\r\n").rfind("HTTP/1.1 503", 0) == 0;
  EXPECT_EQ(refused, 6) << "20 taken, 6 told at once";
  turn_until([] { return false; }, 600);
  int closed = 0;
  for (int i = 0; i < 10; ++i) closed += idle[static_cast<size_t>(i)]->closed_by_peer(0);
  EXPECT_EQ(closed, 2) << "127.0.0.2 keeps its 8 idle ones";
  // Idle connections must not lock out a real request.
  EXPECT_EQ(st.get("/api/rooms").status, 200u);
  // Together the pauses come to about 2.85 s, beyond the 2 s allowed for a request. The 20 that
  // were taken must then all be closed.
  turn_until([] { return false; }, 2000);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(idle[static_cast<size_t>(i)]->closed_by_peer(0)) << i;
}

// Under systemd (Type=notify): ready once it serves, the watchdog's ping
// at a quarter of the interval the manager set, stopping on SIGTERM.
TEST_F(WardE2E, TheStationTellsTheServiceManagerReadyAliveAndStopping) {
  using namespace std::chrono_literals;
  // Here the real program runs as a process of its own with a configuration file, instead of a
  // station inside the test.
  const std::string config = dir.file("ward.json");
  const int http_port = ostrel_test::free_loopback_port();
  std::ofstream(config) << "{\"mqtt\": {\"host\": \"127.0.0.1\", \"port\": " << port
                        << "}, \"http\": {\"address\": \"127.0.0.1\", \"port\": " << http_port
                        << "}, \"state_dir\": \"" << dir.file("state") << "\"}";
  ostrel_test::NotifySocket manager;
  // The environment carries the address of the test's socket and a watchdog interval of 2000000
  // microseconds, or 2 s, as a service manager would set them.
  ostrel_test::AppProcess ward(std::string(OSTREL_BINARY_DIR) + "/ostrel-ward", "", {"--config", config},
                               {manager.env(), "WATCHDOG_USEC=2000000"});
  ASSERT_TRUE(manager.wait_for("READY=1", 60s)) << ward.output();
  ostrel_test::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(http_port) + "/api/rooms";
  // No login is sent, so 401 is the right answer; any answer shows that the station was serving
  // when it reported ready.
  EXPECT_EQ(ostrel_test::http_fetch(r).status, 401u) << "ready before it serves";
  const auto start = std::chrono::steady_clock::now();
  // Pings every 500 ms: five of them take about 2.5 s, and within three
  // intervals (6 s) even on a busy machine; at one ping an interval they
  // would take at least four (8 s).
  for (int ping = 0; ping < 5; ++ping) ASSERT_TRUE(manager.wait_for("WATCHDOG=1", 30s)) << ping << ward.output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * 2000ms) << "fewer pings than the interval asks";
  // The request to stop must be announced to the manager first and then end in a normal exit with
  // code 0.
  ward.signal(SIGTERM);
  EXPECT_TRUE(manager.wait_for("STOPPING=1", 30s));
  EXPECT_EQ(ward.wait_exit(30s), 0) << ward.output();
}

}  // namespace
