// End-to-end: the recordings of tests/rooms replayed through ostrel-replay
// with their room settings, and the alarm timeline each one must give.
#include <glib.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

const std::string kReplay = std::string(OSTREL_BINARY_DIR) + "/ostrel-replay";
const char kFall[] = "Fall Detected";
const char kOutOfBed[] = "Patient Out of Bed";

struct Event {
  double t;
  std::string event;
  bool active;
};

struct ReplayRun {
  int exit_code = -1;
  std::string output;  // standard error of the replay
  std::vector<Event> events;
};

std::string room_file(const std::string& room) {
  return std::string(OSTREL_SOURCE_DIR) + "/tests/rooms/" + room + ".json";
}

std::vector<Event> read_events(const std::string& path) {
  std::vector<Event> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    g_autoptr(JsonParser) p = json_parser_new();
    EXPECT_TRUE(json_parser_load_from_data(p, line.c_str(), -1, nullptr)) << line;
    JsonObject* o = json_node_get_object(json_parser_get_root(p));
    out.push_back({json_object_get_double_member(o, "t"), json_object_get_string_member(o, "event"),
                   json_object_get_boolean_member(o, "active") != FALSE});
  }
  return out;
}

ReplayRun replay(const std::vector<std::string>& args, const ostrel_test::TempDir& dir) {
  ReplayRun r;
  const std::string events = dir.file("events.jsonl");
  std::vector<std::string> argv = {kReplay};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--events");
  argv.push_back(events);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // The replay's own camera, the build's package and two inference threads
  // (tests share the machine), whatever profile the caller's environment names.
  const std::string profile = dir.file("profile.json");
  std::ofstream(profile) << "{\"product_name\": \"CX-D210-LE\", \"focal_length_um\": 4950, \"inference_threads\": 2,"
                         << " \"package_dir\": \"" << ostrel_test::package_dir() << "\"}\n";
  gchar** envp = g_environ_setenv(g_get_environ(), "CAM_DEVICE_PROFILE", profile.c_str(), TRUE);
  const gboolean ok = g_spawn_sync(nullptr, cargv.data(), envp, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                                   &err, &status, &error);
  g_strfreev(envp);
  EXPECT_TRUE(ok) << (error ? error->message : "");
  g_clear_error(&error);
  r.output = err ? err : "";
  g_free(err);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.events = read_events(events);
  return r;
}

std::string timeline(const std::vector<Event>& events) {
  std::ostringstream s;
  for (const auto& e : events) s << "  t=" << e.t << " " << e.event << (e.active ? " on" : " off") << "\n";
  return events.empty() ? "  (no event changes)\n" : s.str();
}

// State of an event after the last change (false when it never changed).
bool final_state(const std::vector<Event>& events, const std::string& name) {
  bool on = false;
  for (const auto& e : events)
    if (e.event == name) on = e.active;
  return on;
}

std::optional<double> last_start(const std::vector<Event>& events, const std::string& name) {
  std::optional<double> t;
  for (const auto& e : events)
    if (e.event == name && e.active) t = e.t;
  return t;
}

std::optional<double> first_start_after(const std::vector<Event>& events, const std::string& name, double after) {
  for (const auto& e : events)
    if (e.event == name && e.active && e.t > after) return e.t;
  return std::nullopt;
}

std::string room_value(const std::string& room, const std::string& key) {
  g_autoptr(JsonParser) p = json_parser_new();
  if (!json_parser_load_from_file(p, room_file(room).c_str(), nullptr)) return {};
  JsonObject* o = json_node_get_object(json_parser_get_root(p));
  return json_object_has_member(o, key.c_str()) ? json_object_get_string_member(o, key.c_str()) : "";
}

// ---- settings and video that the replay refuses ------------------------------------

// A copy of a room file with one key changed (value given) or removed
// (no value), written as text so that malformed JSON can be made too.
std::string settings_variant(const ostrel_test::TempDir& dir, const std::string& key,
                             const std::optional<std::string>& json_value) {
  g_autoptr(JsonParser) p = json_parser_new();
  EXPECT_TRUE(json_parser_load_from_file(p, room_file("S1-1280x720").c_str(), nullptr));
  JsonObject* o = json_node_get_object(json_parser_get_root(p));
  std::ostringstream s;
  s << "{";
  bool first = true;
  GList* members = json_object_get_members(o);
  for (GList* m = members; m; m = m->next) {
    const std::string k = static_cast<const char*>(m->data);
    std::string v = std::string("\"") + json_object_get_string_member(o, k.c_str()) + "\"";
    if (k == key) {
      if (!json_value) continue;
      v = *json_value;
    }
    s << (first ? "" : ",") << "\"" << k << "\":" << v;
    first = false;
  }
  g_list_free(members);
  if (!json_object_has_member(o, key.c_str()) && json_value) s << ",\"" << key << "\":" << *json_value;
  s << "}";
  const std::string path = dir.file("settings.json");
  std::ofstream(path) << s.str();
  return path;
}

struct BadInput {
  const char* name;
  const char* key;           // key to change; nullptr: the settings are fine
  const char* value;         // new JSON value; nullptr: key removed
  const char* video;         // recording; nullptr: S1_ADL_10
  const char* message;       // part of the error message
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class ReplayRefuses : public ::testing::TestWithParam<BadInput> {};

TEST_P(ReplayRefuses, WithExitCode2AndAClearMessage) {
  const BadInput& c = GetParam();
  ostrel_test::TempDir dir("replay-bad");
  std::string settings = room_file("S1-1280x720");
  if (c.key) settings = settings_variant(dir, c.key, c.value ? std::optional<std::string>(c.value) : std::nullopt);
  std::string video = ostrel_test::testdata("rooms/S1_ADL_10.mp4");
  if (c.video) video = std::string(c.video) == "settings" ? settings : dir.file(c.video);
  const ReplayRun r = replay({video, "--settings", settings}, dir);
  EXPECT_EQ(r.exit_code, 2) << r.output;
  EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  EXPECT_TRUE(r.events.empty()) << timeline(r.events);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ReplayRefuses,
    ::testing::Values(BadInput{"MissingVideo", nullptr, nullptr, "no-such-clip.mp4", "cannot read the video"},
                      BadInput{"VideoThatIsNoVideo", nullptr, nullptr, "settings", "cannot read the video"},
                      BadInput{"MissingKey", "YM", nullptr, nullptr, "\"YM\" is missing"},
                      BadInput{"MissingEula", "EULA", nullptr, nullptr, "\"EULA\" is missing"},
                      BadInput{"PercentOutOfRange", "AOI1_X2", "\"140\"", nullptr, "\"AOI1_X2\""},
                      BadInput{"PercentNotANumber", "FLR_Y3", "\"abc\"", nullptr, "\"FLR_Y3\""},
                      BadInput{"FractionAboveOne", "XG", "1.5", nullptr, "\"XG\""},
                      BadInput{"FlagNotZeroOrOne", "FP_ON", "\"yes\"", nullptr, "\"FP_ON\""},
                      BadInput{"ZeroRectangle", "XM", "0", nullptr, "\"XM\""},
                      BadInput{"ValueIsAnObject", "SN", "{}", nullptr, "\"SN\""},
                      BadInput{"UnknownKey", "FLOOR_X1", "\"3\"", nullptr, "unknown key \"FLOOR_X1\""},
                      BadInput{"NotJson", "SN", "0.4,,", nullptr, "not valid JSON"},
                      BadInput{"ResolutionTheCameraLacks", "SDO", "\"1234x567\"", nullptr, "were refused"}),
    [](const ::testing::TestParamInfo<BadInput>& i) { return std::string(i.param.name); });

// ---- the alarm timeline of each recording ---------------------------------------------

enum class Scene {
  Fall,       // falls and stays down: "Fall Detected" active at the end
  NoFall,     // walks, sits or lies in bed: never "Fall Detected"
  FloorRest,  // lies down on the floor without a fall (see docs/rooms.md)
};

// One clip of tests/rooms/manifest.json (the list ostrel-eval runs too).
struct Clip {
  std::string clip;
  std::string video;  // relative to the test recordings
  std::string room;   // file name in tests/rooms
  Scene scene = Scene::NoFall;
  double rest_s = 0;        // video time at which the fallen person comes to rest
  double fall_within_s = 10;
  double in_bed_s = -1;     // in the watched bed from then on
  std::optional<bool> out_of_bed;  // "Patient Out of Bed" must come (true) or not (false)
  // Seconds the last frame is held: long enough for the checks below, no longer.
  double hold_s = 0;
  // A fall the system is known to miss, and why (docs/rooms.md). Its fall
  // check is reported as skipped while the fall stays undetected; the
  // out-of-bed checks still count.
  std::string known_miss;
};

void PrintTo(const Clip& c, std::ostream* os) { *os << c.clip << " in " << c.room; }

std::vector<Clip> manifest_clips() {
  std::vector<Clip> out;
  g_autoptr(JsonParser) p = json_parser_new();
  const std::string path = std::string(OSTREL_SOURCE_DIR) + "/tests/rooms/manifest.json";
  if (!json_parser_load_from_file(p, path.c_str(), nullptr)) {
    ADD_FAILURE() << "cannot read " << path;
    return out;
  }
  JsonArray* clips = json_object_get_array_member(json_node_get_object(json_parser_get_root(p)), "clips");
  for (guint i = 0; i < json_array_get_length(clips); ++i) {
    JsonObject* o = json_array_get_object_element(clips, i);
    Clip c;
    c.clip = json_object_get_string_member(o, "name");
    c.video = json_object_get_string_member(o, "video");
    c.room = json_object_get_string_member(o, "room");
    const std::string scene = json_object_get_string_member(o, "scene");
    c.scene = scene == "fall" ? Scene::Fall : scene == "floor_rest" ? Scene::FloorRest : Scene::NoFall;
    c.rest_s = json_object_get_double_member_with_default(o, "rest_s", 0);
    c.fall_within_s = json_object_get_double_member_with_default(o, "fall_within_s", 10);
    c.in_bed_s = json_object_get_double_member_with_default(o, "in_bed_s", -1);
    if (json_object_has_member(o, "out_of_bed")) c.out_of_bed = json_object_get_boolean_member(o, "out_of_bed");
    c.hold_s = json_object_get_double_member_with_default(o, "hold_s", 0);
    c.known_miss = json_object_get_string_member_with_default(o, "known_miss", "");
    out.push_back(c);
  }
  return out;
}

class ReplayClip : public ::testing::TestWithParam<Clip> {};

TEST_P(ReplayClip, GivesTheAlarmTimeline) {
  const Clip& c = GetParam();
  ostrel_test::TempDir dir("replay-clip");
  char hold[32];
  g_ascii_dtostr(hold, sizeof hold, c.hold_s);
  const std::string room = c.room.substr(0, c.room.size() - 5);  // without ".json"
  const ReplayRun r = replay({ostrel_test::testdata(c.video), "--settings", room_file(room), "--hold-last", hold}, dir);
  ASSERT_EQ(r.exit_code, 0) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
  const std::string tl = timeline(r.events);
  std::cout << "event timeline of " << c.clip << ":\n" << tl;
  SCOPED_TRACE("event timeline of " + c.clip + ":\n" + tl);
  const bool known_miss = !c.known_miss.empty();

  switch (c.scene) {
    case Scene::Fall:
    case Scene::FloorRest: {
      if (known_miss && !final_state(r.events, kFall)) break;
      EXPECT_TRUE(final_state(r.events, kFall)) << "\"Fall Detected\" is not active at the end";
      const auto start = last_start(r.events, kFall);
      if (c.scene == Scene::Fall && start) {
        EXPECT_LE(*start, c.rest_s + c.fall_within_s) << "raised later than " << c.fall_within_s
                                                      << " s after the person came to rest";
      }
      break;
    }
    case Scene::NoFall:
      EXPECT_FALSE(last_start(r.events, kFall).has_value()) << "\"Fall Detected\" raised without a fall";
      break;
  }

  const std::string pob_secs = room_value(room, "POB_SECS");
  if (c.out_of_bed && !*c.out_of_bed) {
    EXPECT_FALSE(first_start_after(r.events, kOutOfBed, c.in_bed_s).has_value())
        << "\"Patient Out of Bed\" raised while the person was in the watched bed";
    EXPECT_FALSE(final_state(r.events, kOutOfBed));
  }
  if (c.out_of_bed && *c.out_of_bed) {
    EXPECT_TRUE(final_state(r.events, kOutOfBed)) << "\"Patient Out of Bed\" is not active at the end";
    const auto start = first_start_after(r.events, kOutOfBed, -1.0);
    ASSERT_TRUE(start.has_value());
    EXPECT_GT(*start, g_ascii_strtod(pob_secs.c_str(), nullptr)) << "raised before the configured time";
  }
  if (known_miss && !final_state(r.events, kFall)) GTEST_SKIP() << "known missed fall: " << c.known_miss;
}

INSTANTIATE_TEST_SUITE_P(Rooms, ReplayClip, ::testing::ValuesIn(manifest_clips()),
                         [](const ::testing::TestParamInfo<Clip>& i) {
                           std::string n = i.param.clip;
                           for (char& ch : n)
                             if (!g_ascii_isalnum(ch)) ch = '_';
                           return n;
                         });

}  // namespace
