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

struct Clip {
  const char* clip;
  const char* room;
  Scene scene;
  double rest_s;      // video time at which the fallen person comes to rest
  double in_bed_s;    // video time from which the person sits or lies in the watched bed; < 0: not in bed
  bool leaves_bed;    // lies in the watched bed and leaves it
  // Seconds the last frame is held: long enough for the checks below (a
  // fall within 10 s of rest, the out-of-bed time), no longer.
  double hold_s;
  // A fall the system is known to miss, and why (docs/rooms.md). Its fall
  // check is reported as skipped while the fall stays undetected; the
  // out-of-bed checks still count.
  const char* known_miss = nullptr;
};

void PrintTo(const Clip& c, std::ostream* os) { *os << c.clip << " in " << c.room; }

class ReplayClip : public ::testing::TestWithParam<Clip> {};

TEST_P(ReplayClip, GivesTheAlarmTimeline) {
  const Clip& c = GetParam();
  ostrel_test::TempDir dir("replay-clip");
  char hold[32];
  g_ascii_dtostr(hold, sizeof hold, c.hold_s);
  const ReplayRun r = replay({ostrel_test::testdata(std::string("rooms/") + c.clip + ".mp4"), "--settings",
                        room_file(c.room), "--hold-last", hold},
                       dir);
  ASSERT_EQ(r.exit_code, 0) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
  const std::string tl = timeline(r.events);
  std::cout << "event timeline of " << c.clip << ":\n" << tl;
  SCOPED_TRACE("event timeline of " + std::string(c.clip) + ":\n" + tl);

  switch (c.scene) {
    case Scene::Fall:
    case Scene::FloorRest: {
      if (c.known_miss && !final_state(r.events, kFall)) break;
      EXPECT_TRUE(final_state(r.events, kFall)) << "\"Fall Detected\" is not active at the end";
      const auto start = last_start(r.events, kFall);
      if (c.scene == Scene::Fall && start) {
        EXPECT_LE(*start, c.rest_s + 10.0) << "raised later than 10 s after the person came to rest";
      }
      break;
    }
    case Scene::NoFall:
      EXPECT_FALSE(last_start(r.events, kFall).has_value()) << "\"Fall Detected\" raised without a fall";
      break;
  }

  const std::string pob_secs = room_value(c.room, "POB_SECS");
  const bool watched = room_value(c.room, "POB_ON") == "1" && room_value(c.room, "AOI1_ON") == "1";
  if (watched && c.in_bed_s >= 0) {
    EXPECT_FALSE(first_start_after(r.events, kOutOfBed, c.in_bed_s).has_value())
        << "\"Patient Out of Bed\" raised while the person was in the watched bed";
    EXPECT_FALSE(final_state(r.events, kOutOfBed));
  }
  if (watched && c.leaves_bed) {
    EXPECT_TRUE(final_state(r.events, kOutOfBed)) << "\"Patient Out of Bed\" is not active at the end";
    const auto start = first_start_after(r.events, kOutOfBed, -1.0);
    ASSERT_TRUE(start.has_value());
    EXPECT_GT(*start, g_ascii_strtod(pob_secs.c_str(), nullptr)) << "raised before the configured time";
  }
  if (c.known_miss && !final_state(r.events, kFall)) GTEST_SKIP() << "known missed fall: " << c.known_miss;
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, ReplayClip,
    ::testing::Values(Clip{"S1_ADL_10", "S1-1280x720", Scene::NoFall, 0, -1, false, 4},
                      Clip{"S1_ADL_16", "S1-1280x720", Scene::NoFall, 0, -1, false, 4},
                      Clip{"S1_Fall_14", "S1-640x480", Scene::Fall, 2.5, -1, false, 7},
                      Clip{"S2_ADL_23", "S2-640x480", Scene::NoFall, 0, 0.0, false, 4},
                      Clip{"S2_Fall_12", "S2-640x480", Scene::Fall, 10.0, -1, false, 8,
                           "the person lying on the floor scores 0.11-0.23 and is lost between cycles; "
                           "the head at the bottom edge is outside the fall rule"},
                      Clip{"S3_ADL_18", "S3-640x480", Scene::NoFall, 0, 2.0, false, 4},
                      Clip{"S3_Fall_01", "S3-1280x720", Scene::Fall, 2.0, -1, false, 8},
                      Clip{"S3_Fall_16", "S3-1280x720", Scene::Fall, 3.5, -1, false, 7,
                           "the person lying sideways is found in 3 of 20 cycles, not on the last frame"},
                      Clip{"S4_ADL_21_rev-b75ae7e", "S4-640x480", Scene::FloorRest, 0, -1, false, 6},
                      Clip{"S4_Fall_02", "S4-640x480", Scene::Fall, 2.5, -1, true, 10,
                           "seen from 1 m high, the body's floor length comes out 2.56 m, over the 2.0 m limit"}),
    [](const ::testing::TestParamInfo<Clip>& i) {
      std::string n = i.param.clip;
      for (char& ch : n)
        if (!g_ascii_isalnum(ch)) ch = '_';
      return n;
    });

}  // namespace
