// The calibration check against the replays: every rectangle with which
// ostrel-eval misses the falls of the room is one the check refuses or warns
// about, and the rooms as shipped pass the check and catch their falls.
#include "app/calibration_check.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/state/app_state.h"
#include "settings/parameter_io.h"
#include "tests/support/test_support.h"

namespace {

using Room = std::map<std::string, std::string>;

Room read_room(const std::string& name) {
  const std::string path = std::string(OSTREL_SOURCE_DIR) + "/tests/rooms/" + name;
  g_autoptr(JsonParser) p = json_parser_new();
  EXPECT_TRUE(json_parser_load_from_file(p, path.c_str(), nullptr)) << path;
  JsonObject* o = json_node_get_object(json_parser_get_root(p));
  Room room;
  g_autoptr(GList) names = json_object_get_members(o);
  for (GList* l = names; l; l = l->next) {
    const char* k = static_cast<const char*>(l->data);
    room[k] = json_object_get_string_member(o, k);
  }
  return room;
}

std::string room_json(const Room& room) {
  std::string out = "{";
  for (const auto& [k, v] : room) out += (out.size() > 1 ? ",\"" : "\"") + k + "\":\"" + v + "\"";
  return out + "}";
}

std::string num(double v) {
  char b[32];
  g_ascii_formatd(b, sizeof b, "%.4f", v);
  return b;
}

// The check of a room's floor, as the page asks for it, with the camera's
// height as the installer measured it when given.
CalibrationCheck check_room(const Room& room, std::optional<float> measured = std::nullopt) {
  GHashTable* params = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto& [k, v] : room) g_hash_table_insert(params, const_cast<char*>(k.c_str()), const_cast<char*>(v.c_str()));
  const DetectionParams d = parameter_io::floor_of_request(params);
  g_hash_table_destroy(params);
  return check_calibration(d, "CX-D210-LE", g_StreamWidth, g_StreamHeight, measured);
}

struct Variant {
  const char* name;
  std::function<void(Room&)> change;
};

const std::vector<Variant>& variants() {
  static const std::vector<Variant> v = {
      {"as shipped", [](Room&) {}},
      {"sides x1.6",
       [](Room& r) {
         r["XM"] = num(1.6 * g_ascii_strtod(r["XM"].c_str(), nullptr));
         r["YM"] = num(1.6 * g_ascii_strtod(r["YM"].c_str(), nullptr));
       }},
      {"sides x2",
       [](Room& r) {
         r["XM"] = num(2 * g_ascii_strtod(r["XM"].c_str(), nullptr));
         r["YM"] = num(2 * g_ascii_strtod(r["YM"].c_str(), nullptr));
       }},
      {"20 x 9 m",
       [](Room& r) {
         r["XM"] = "20";
         r["YM"] = "9";
       }},
      // The far corners pulled down next to the near ones: a thin sliver.
      {"sliver",
       [](Room& r) {
         r["YR"] = num(g_ascii_strtod(r["YB"].c_str(), nullptr) - 0.02);
         r["YG"] = r["YR"];
       }},
  };
  return v;
}

struct Clip {
  const char* name;
  const char* room;
  double rest_s;
  double hold_s;
};
const Clip kClips[] = {{"S3_Fall_01", "S3-1280x720.json", 2.0, 8}, {"S4_Fall_02", "S4-640x480.json", 2.5, 10}};

class CalibrationCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camplatform::DeviceProfile p = ostrel_test::use_test_profile(dir.path());
    p.product_name = "CX-D210-LE";
    p.focal_length_um = 4950;  // the replay's camera (docs/rooms.md)
    camplatform::set_device_profile(p);
    g_StreamWidth = 1280;
    g_StreamHeight = 720;
  }
  ostrel_test::TempDir dir{"calcheck"};
};

// The height of the recording's camera: the one its room file gives (the
// rooms as shipped catch their falls).
float camera_height(const Clip& clip) {
  const CalibrationCheck c = check_room(read_room(clip.room));
  EXPECT_TRUE(c.camera_height_m.has_value()) << clip.room;
  return c.camera_height_m.value_or(0);
}

TEST_F(CalibrationCheckTest, TheShippedRoomsPassAndTheirFaultsAreNamed) {
  for (const Clip& clip : kClips) {
    const float measured = camera_height(clip);
    for (const Variant& v : variants()) {
      Room room = read_room(clip.room);
      v.change(room);
      const CalibrationCheck c = check_room(room, measured);
      std::string said;
      for (const std::string& f : c.facts) said += "\n  " + f;
      for (const std::string& w : c.warnings) said += "\n  WARNING " + w;
      const bool shipped = std::string(v.name) == "as shipped";
      EXPECT_EQ(c.warnings.empty(), shipped) << clip.room << ", " << v.name << ":" << said;
      std::cout << clip.room << ", " << v.name << ":" << said << "\n";
    }
  }
}

using ostrel_test::ToolRun;

ToolRun run_eval(const std::string& manifest, const ostrel_test::TempDir& dir) {
  return ostrel_test::run_tool("ostrel-eval", {manifest, "--json", "--jobs", "4"}, dir);
}

// Every variant of every room replayed: the rooms as shipped are caught and
// pass the check, every spoilt calibration is warned, and no fall is missed
// without a warning. (A warned calibration may still catch a fall: the rules
// for a body the picture cuts accept a longer body than the picture shows.)
TEST_F(CalibrationCheckTest, EveryCalibrationThatMissesTheFallsIsWarned) {
  std::string clips;
  std::map<std::string, bool> warned;
  for (const Clip& clip : kClips) {
    const float measured = camera_height(clip);
    for (size_t i = 0; i < variants().size(); ++i) {
      Room room = read_room(clip.room);
      variants()[i].change(room);
      const std::string name = std::string(clip.name) + " " + variants()[i].name;
      warned[name] = !check_room(room, measured).warnings.empty();
      const std::string file = dir.file(std::string(clip.name) + "-" + std::to_string(i) + ".json");
      std::ofstream(file) << room_json(room);
      clips += std::string(clips.empty() ? "" : ",") + "{\"name\": \"" + name + "\", \"video\": \"rooms/" + clip.name +
               ".mp4\", \"room\": \"" + file + "\", \"scene\": \"fall\", \"rest_s\": " + num(clip.rest_s) +
               ", \"hold_s\": " + num(clip.hold_s) + "}";
    }
  }
  const std::string manifest = dir.file("manifest.json");
  std::ofstream(manifest) << "{\"videos\": \"" << OSTREL_TESTDATA << "\", \"clips\": [" << clips << "]}";
  const ToolRun r = run_eval(manifest, dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  g_autoptr(JsonParser) p = json_parser_new();
  ASSERT_TRUE(json_parser_load_from_data(p, r.out.c_str(), -1, nullptr)) << r.out;
  JsonArray* list = json_object_get_array_member(json_node_get_object(json_parser_get_root(p)), "clips");
  ASSERT_EQ(json_array_get_length(list), warned.size());
  for (guint i = 0; i < json_array_get_length(list); ++i) {
    JsonObject* clip = json_array_get_object_element(list, i);
    const std::string name = json_object_get_string_member(clip, "name");
    const std::string outcome = json_object_get_string_member(clip, "outcome");
    std::cout << name << ": " << outcome << (warned[name] ? " (warned)" : "") << "\n";
    const bool shipped = name.size() > 11 && name.compare(name.size() - 11, 11, " as shipped") == 0;
    if (shipped) {
      EXPECT_EQ(outcome, "caught") << name;
      EXPECT_FALSE(warned[name]) << name;
    } else {
      EXPECT_TRUE(warned[name]) << name << ": a spoilt calibration the check let through";
    }
    if (outcome != "caught") {
      EXPECT_TRUE(warned[name]) << name << ": " << outcome << " without a warning";
    }
  }
}

}  // namespace
