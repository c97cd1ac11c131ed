// The station against a real mosquitto broker and real cameras: the replayed
// application (build/ostrel-replay) and the platform's event service.
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>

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
#include "tests/support/app_process.h"
#include "tests/support/notify_socket.h"
#include "tests/support/test_support.h"
#include "ward/ward_rooms.h"
#include "ward/ward_station.h"

namespace {

using event_test::Broker;
using event_test::Received;
using event_test::Subscriber;

constexpr char kUser[] = "nurse";
constexpr char kPassword[] = "Ward-Test-4411";
const std::string kFall = "Fall Detected";

// Turns the main context (the station runs on it) until pred holds; pred
// is asked every 50 ms.
bool turn_until(const std::function<bool()>& pred, int timeout_ms) {
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
  gint64 next = 0;
  while (g_get_monotonic_time() < end) {
    if (g_get_monotonic_time() >= next) {
      if (pred()) return true;
      next = g_get_monotonic_time() + 50000;
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
  return pred();
}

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
  ostrel_test::TempDir dir{"ward"};
  std::unique_ptr<ward::Station> station;
  explicit StationUnderTest(int broker_port, const std::string& prefix = "ostrel") {
    ward::Config c;
    c.mqtt_port = broker_port;
    c.topic_prefix = prefix;
    c.http_port = event_test::free_port();
    c.state_dir = dir.file("state");
    g_mkdir_with_parents(c.state_dir.c_str(), 0700);
    std::string error;
    EXPECT_TRUE(camplatform::HttpCredentials::store_login(c.http_credentials_file(), kUser, "ostrel", kPassword, error))
        << error;
    station = std::make_unique<ward::Station>(c, std::string(OSTREL_SOURCE_DIR) + "/ward/web");
    EXPECT_TRUE(station->start(error)) << error;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(station->http_port()) + path;
  }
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
        g_autofree gchar* t = json_to_string(json_array_get_element(a, i), FALSE);
        return t;
      }
    }
    return "";
  }
  // Whether the camera's event is active, and since when.
  bool active(const std::string& camera, const std::string& event, gint64* since_us = nullptr) const {
    Parsed p(room(camera));
    if (!p.root) return false;
    JsonObject* events = json_object_get_object_member(json_node_get_object(p.root), "events");
    if (!events || !json_object_has_member(events, event.c_str())) return false;
    JsonObject* e = json_object_get_object_member(events, event.c_str());
    if (since_us) *since_us = ward::parse_iso_time(json_object_get_string_member(e, "since")).value_or(0);
    return json_object_get_boolean_member(e, "active");
  }
};

// The platform's event service as a camera: the application's declaration
// layout on the broker of the profile.
struct Camera {
  ostrel_test::TempDir dir{"camera"};
  CamEventHandler* handler = nullptr;
  guint fall = 0;
  Camera(int broker_port, const std::string& id, const std::string& room) {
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
    cam_event_key_value_set_add_key_values(set, nullptr, "topic0", "tnscam", "AppPlatform", CAM_VALUE_TYPE_STRING,
                                           "topic1", "tnscam", "OstrelApplication", CAM_VALUE_TYPE_STRING, "topic2",
                                           "tnscam", "FallDetected", CAM_VALUE_TYPE_STRING, "active", nullptr,
                                           &initial, CAM_VALUE_TYPE_BOOL, nullptr);
    cam_event_key_value_set_mark_as_data(set, "active", nullptr, nullptr);
    cam_event_key_value_set_add_nice_names(set, "topic2", "tnscam", "Ostrel", kFall.c_str(), nullptr);
    cam_event_handler_declare(handler, set, FALSE, &fall, nullptr, nullptr, nullptr);
    cam_event_key_value_set_free(set);
  }
  ~Camera() {
    cam_event_handler_free(handler);
    camplatform::event_log_flush(2000);
  }
  void send(gboolean active) {
    CamEventKeyValueSet* set = cam_event_key_value_set_new();
    cam_event_key_value_set_add_key_value(set, "active", nullptr, &active, CAM_VALUE_TYPE_BOOL, nullptr);
    CamEvent* ev = cam_event_new2(set, nullptr);
    EXPECT_TRUE(cam_event_handler_send_event(handler, fall, ev, nullptr));
    cam_event_free(ev);
    cam_event_key_value_set_free(set);
  }
};

struct WardE2E : ::testing::Test {
  ostrel_test::TempDir dir{"ward-e2e"};
  int port = event_test::free_port();
  std::unique_ptr<Broker> broker = std::make_unique<Broker>(dir.path(), port);
  void SetUp() override { ASSERT_TRUE(broker->start()); }
  bool mosquitto_pub(const std::string& topic, const std::string& payload_file, bool retained = false) {
    return event_test::run("/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 1 " +
                           (retained ? "-r " : "") + "-t '" + topic + "' -f '" + payload_file + "'");
  }
};

TEST_F(WardE2E, AReplayedFallShowsOnTheStationWithItsSnapshotAndAKilledCameraGoesOffline) {
  ASSERT_TRUE(ostrel_test::models_installed());
  StationUnderTest st(port);
  Subscriber camera_side(port, "ostrel/room-14/event/#");
  ASSERT_TRUE(camera_side.wait_subscribed());
  // A fall the package's detection catches at every input scale, in its room
  // with the anonymized overlays on: the snapshot comes from them.
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/tests/rooms/S3-1280x720.json");
  std::string settings((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t ao = settings.find("\"AO\": \"0\"");
  ASSERT_NE(ao, std::string::npos);
  settings.replace(ao, 9, "\"AO\": \"1\"");
  std::ofstream(dir.file("room.json")) << settings;

  const std::string replay = std::string(OSTREL_BINARY_DIR) + "/ostrel-replay";
  const std::string video = ostrel_test::testdata("rooms/S3_Fall_01.mp4");
  const std::string broker_addr = "127.0.0.1:" + std::to_string(port);
  const std::string room_file = dir.file("room.json");
  const gchar* argv[] = {replay.c_str(), video.c_str(), "--settings", room_file.c_str(), "--hold-last", "600",
                         "--mqtt", broker_addr.c_str(), "--camera-id", "room-14", "--room", "Room 14",
                         "--realtime", nullptr};
  GPid pid = 0;
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                            GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                            &pid, nullptr));
  struct Reap {
    GPid pid;
    ~Reap() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};

  // The station shows the fall (the machine may be busy: the camera's cycles
  // take what they take; the station's part is measured below).
  ASSERT_TRUE(turn_until([&] { return st.active("room-14", kFall); }, 12 * 60 * 1000)) << st.room("room-14");
  gint64 since = 0;
  ASSERT_TRUE(st.active("room-14", kFall, &since));
  gint64 published = 0;
  for (const Received& m : camera_side.messages())
    if (!published && m.payload.find("\"active\":true") != std::string::npos) published = m.at_us;
  ASSERT_GT(published, 0);
  EXPECT_LT(since - published, 500 * 1000) << "the station took longer than one cycle";
  const std::string room = st.room("room-14");
  EXPECT_NE(room.find("\"room\":\"Room 14\""), std::string::npos) << room;
  EXPECT_NE(room.find("\"online\":true"), std::string::npos) << room;

  // The anonymized picture of the alarm, about 480 pixels wide.
  ASSERT_TRUE(turn_until([&] { return st.get("/api/snapshot/room-14").status == 200; }, 60 * 1000));
  const auto snap = st.get("/api/snapshot/room-14");
  EXPECT_EQ(snap.header("content-type"), "image/jpeg");
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  EXPECT_EQ(0, tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(snap.body.data()), snap.body.size(), &w,
                                   &h, &sub, &cs));
  tjDestroy(tj);
  EXPECT_EQ(w, 480);

  const auto history = st.get("/api/history?limit=10");
  EXPECT_NE(history.body.find("\"kind\":\"start\",\"camera_id\":\"room-14\""), std::string::npos) << history.body;

  // Killed without a word: the broker's last will tells the station.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  reap.pid = 0;
  ASSERT_TRUE(turn_until([&] { return st.active("room-14", ward::kOfflineEvent); }, 30 * 1000)) << st.room("room-14");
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
        for (const Received& m : late.messages()) {
          event = event || (m.topic.find("/event/") != std::string::npos && m.payload.find("\"active\":true") != std::string::npos);
          ack_back = ack_back || (m.topic == "ostrel/room-2/ack" && m.payload.find("\"by\":\"nurse\"") != std::string::npos);
        }
        return event && ack_back;
      },
      60000));
  // The station is connected again: a new change reaches it.
  cam.send(FALSE);
  ASSERT_TRUE(turn_until([&] { return !st.active("room-2", kFall) && !st.room("room-2").empty(); }, 20000))
      << st.room("room-2");
  EXPECT_FALSE(st.active("room-2", ward::kOfflineEvent));
}

TEST_F(WardE2E, AnAcknowledgementOnOneStationAppearsOnTheOther) {
  StationUnderTest a(port), b(port);
  Camera cam(port, "room-3", "Room 3");
  cam.send(TRUE);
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
  ack.body = R"({"camera_id":)";
  EXPECT_EQ(ostrel_test::http_fetch(ack).status, 400u);
}

TEST_F(WardE2E, MalformedAndOversizedPayloadsAreIgnored) {
  StationUnderTest st(port);
  Camera cam(port, "room-5", "Room 5");
  cam.send(TRUE);
  ASSERT_TRUE(turn_until([&] { return st.active("room-5", kFall); }, 10000));
  const std::string before = st.room("room-5");
  const std::string base = "ostrel/room-5/";
  const std::string topic = base + "event/AppPlatform/OstrelApplication/FallDetected";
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
    ASSERT_TRUE(mosquitto_pub(t, f)) << t;
  }
  // Still alive and listening: a real change after the garbage arrives.
  cam.send(FALSE);
  ASSERT_TRUE(turn_until([&] { return !st.active("room-5", kFall); }, 10000)) << st.room("room-5");
  EXPECT_NE(st.room("room-5").find("\"online\":true"), std::string::npos) << st.room("room-5");
  EXPECT_EQ(st.get("/api/snapshot/room-5").status, 404u) << "no picture from a payload that is not one";
}

}  // namespace

namespace {

size_t open_descriptors() {
  size_t n = 0;
  GDir* d = g_dir_open("/proc/self/fd", 0, nullptr);
  while (d && g_dir_read_name(d)) ++n;
  if (d) g_dir_close(d);
  return n;
}

TEST_F(WardE2E, EveryConnectionIsReleased) {
  StationUnderTest st(port);
  ASSERT_EQ(st.get("/api/rooms").status, 200u);
  const size_t before = open_descriptors();
  for (int i = 0; i < 150; ++i) {
    ostrel_test::HttpRequest r;
    r.url = st.url(i % 3 ? "/api/rooms" : "/api/history");
    if (i % 2) {
      r.user = kUser;
      r.password = kPassword;
    }
    const auto res = ostrel_test::http_fetch(r);
    ASSERT_EQ(res.status, i % 2 ? 200u : 401u);
  }
  turn_until([] { return false; }, 300);
  EXPECT_LT(open_descriptors(), before + 10) << "connections left open";
}

// Under systemd (Type=notify): ready once it serves, the watchdog's ping
// at a quarter of the interval the manager set, stopping on SIGTERM.
TEST_F(WardE2E, TheStationTellsTheServiceManagerReadyAliveAndStopping) {
  using namespace std::chrono_literals;
  const std::string config = dir.file("ward.json");
  const int http_port = ostrel_test::free_loopback_port();
  std::ofstream(config) << "{\"mqtt\": {\"host\": \"127.0.0.1\", \"port\": " << port
                        << "}, \"http\": {\"address\": \"127.0.0.1\", \"port\": " << http_port
                        << "}, \"state_dir\": \"" << dir.file("state") << "\"}";
  ostrel_test::NotifySocket manager;
  ostrel_test::AppProcess ward(std::string(OSTREL_BINARY_DIR) + "/ostrel-ward", "", {"--config", config},
                               {manager.env(), "WATCHDOG_USEC=400000"});
  ASSERT_TRUE(manager.wait_for("READY=1", 60s)) << ward.output();
  ostrel_test::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(http_port) + "/api/rooms";
  EXPECT_EQ(ostrel_test::http_fetch(r).status, 401u) << "ready before it serves";
  const auto start = std::chrono::steady_clock::now();
  for (int ping = 0; ping < 5; ++ping) ASSERT_TRUE(manager.wait_for("WATCHDOG=1", 5s)) << ping << ward.output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5 * 400ms) << "fewer pings than the interval asks";
  ward.signal(SIGTERM);
  EXPECT_TRUE(manager.wait_for("STOPPING=1", 30s));
  EXPECT_EQ(ward.wait_exit(30s), 0) << ward.output();
}

}  // namespace
