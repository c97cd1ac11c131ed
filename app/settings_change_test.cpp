// Every way the settings change (the full save, a room file, each switch,
// the chessboard aid) keeps the same three promises: what is stored is what
// is in effect, the calibration markers are drawn as the record says, and a
// bed that is not watched holds nobody.
#include <glib.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "analysis/detection_processing.h"
#include "app/state/app_state.h"
#include "app/settings_effects.h"
#include "geometry/Calibrator.h"
#include "geometry/test_board/test_board.h"
#include "settings/parameter_controller.h"
#include "settings/parameter_io.h"
#include "tests/support/test_support.h"

namespace {

using Pairs = std::map<std::string, std::string>;

// A room file of the replay (a flat object of texts), with some keys changed.
Pairs room_file(const std::string& name, const Pairs& changed = {}) {
  // Starts empty and stays so when the file cannot be loaded: the function then returns at once,
  // without even the changed keys, so a caller gets no pairs at all rather than a partial room.
  Pairs p;
  g_autoptr(JsonParser) parser = json_parser_new();
  const std::string path = std::string(OSTREL_SOURCE_DIR) + "/tests/rooms/" + name;
  if (!json_parser_load_from_file(parser, path.c_str(), nullptr)) return p;
  JsonObject* o = json_node_get_object(json_parser_get_root(parser));
  // The list owns only its cells. The keys still belong to the JSON object, so they are copied
  // into the map while the parser is alive.
  g_autoptr(GList) members = json_object_get_members(o);
  for (GList* m = members; m; m = m->next) {
    const char* key = static_cast<const char*>(m->data);
    p[key] = json_object_get_string_member(o, key);
  }
  // Written last so that a changed key wins over the file's value; a key the file lacks is added.
  for (const auto& [k, v] : changed) p[k] = v;
  return p;
}

// Runs the pairs through the full save and turns its 0 for success into true. The table frees its
// keys and values with g_free, so each must be a g_strdup copy and never a pointer into the map.
bool save(const Pairs& pairs) {
  GHashTable* params = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const auto& [k, v] : pairs) g_hash_table_insert(params, g_strdup(k.c_str()), g_strdup(v.c_str()));
  const bool ok = parameter_io::set_parameters(params) == 0;
  g_hash_table_unref(params);
  return ok;
}

// Where the stored records differ from those in effect; empty when nowhere.
std::string differences() {
  // Reads each record back through the controller and compares it with the global in effect. A new
  // settings field is covered only once it has a line here.
  std::ostringstream out;
  // The types are deduced, so one lambda serves flags, numbers and texts. The comparison is exact:
  // a float must come back from the store as the very value held in memory.
  auto same = [&out](const char* what, auto stored, auto memory) {
    if (!(stored == memory)) out << what << ": stored " << stored << ", in effect " << memory << "; ";
  };
  const CalibrationParams c = g_ParameterController.load_calibration();
  const CalibrationParams& gc = g_CalibrationParams;
  same("f_Sensitivity", c.f_Sensitivity, gc.f_Sensitivity);
  same("b_DetectionOverlaysOn", c.b_DetectionOverlaysOn, gc.b_DetectionOverlaysOn);
  same("b_AnonOverlaysOn", c.b_AnonOverlaysOn, gc.b_AnonOverlaysOn);
  same("b_ShowCalibrationMarkers", c.b_ShowCalibrationMarkers, gc.b_ShowCalibrationMarkers);
  same("b_Wheelchairs", c.b_Wheelchairs, gc.b_Wheelchairs);
  same("str_DetectionOverlay", c.str_DetectionOverlay, gc.str_DetectionOverlay);
  same("str_AnonOverlay", c.str_AnonOverlay, gc.str_AnonOverlay);
  const DetectionParams d = g_ParameterController.load_detection_params();
  const DetectionParams& gd = g_DetectionParams;
  same("b_DetectPatientOutOfBed", d.b_DetectPatientOutOfBed, gd.b_DetectPatientOutOfBed);
  same("b_DetectFallenPersons", d.b_DetectFallenPersons, gd.b_DetectFallenPersons);
  same("i_OutOfBedSeconds", d.i_OutOfBedSeconds, gd.i_OutOfBedSeconds);
  same("b_Detection1Active", d.b_Detection1Active, gd.b_Detection1Active);
  same("b_Detection2Active", d.b_Detection2Active, gd.b_Detection2Active);
  same("b_Detection3Active", d.b_Detection3Active, gd.b_Detection3Active);
  same("b_Exclusion1Active", d.b_Exclusion1Active, gd.b_Exclusion1Active);
  same("i_FloorControlPoints", d.i_FloorControlPoints, gd.i_FloorControlPoints);
  same("f_WRectM", d.f_WRectM, gd.f_WRectM);
  same("f_HRectM", d.f_HRectM, gd.f_HRectM);
  // Fixed-size point arrays are compared value by value, so one report can name the same array
  // several times, once for each value that differs.
  for (int k = 0; k < 8; ++k) {
    same("i_FallCalibration", d.i_FallCalibration[k], gd.i_FallCalibration[k]);
    same("i_Detection1", d.i_Detection1[k], gd.i_Detection1[k]);
    same("i_Exclusion1", d.i_Exclusion1[k], gd.i_Exclusion1[k]);
  }
  for (int k = 0; k < 16; ++k) same("i_Floor", d.i_Floor[k], gd.i_Floor[k]);
  same("b_EulaAccepted", g_ParameterController.load_initial_params().b_EulaAccepted, g_InitialParams.b_EulaAccepted);
  return out.str();
}

// Gives the test a profile directory of its own, an open controller and globals loaded from that
// profile, so that stored and in effect start out equal.
class SettingsChangeTest : public ::testing::Test {
 protected:
  // The order matters: the profile is chosen before the controller opens it, and the listener is
  // installed before a test makes its first change. The records are loaded last, from the open
  // controller.
  void SetUp() override {
    ostrel_test::use_test_profile(m_dir.path());
    g_ParameterController.init_controller(g_app_name);
    ASSERT_TRUE(g_ParameterController.is_open());
    // Without the listener a change would not reach apply_settings, and the calibrator and bed
    // counts checked below would keep their old values.
    install_settings_effects();
    g_StreamWidth = 1280;
    g_StreamHeight = 720;
    g_IsPortrait = false;
    g_CalibrationParams = g_ParameterController.load_calibration();
    g_InitialParams = g_ParameterController.load_initial_params();
    g_DetectionParams = g_ParameterController.load_detection_params();
  }
  // A member, so the directory lasts as long as the fixture whose controller works in it.
  ostrel_test::TempDir m_dir{"change"};
};

// Runs the entries one after another on the same state, so each starts from what the previous one
// left: "disable bed 1" acts on the bed that "enable bed 1" switched on. Their order is part of
// the test.
TEST_F(SettingsChangeTest, EveryEntryPointStoresWhatTakesEffectWithTheSameEffects) {
  // A chessboard on the floor of a real room, 1.2 m by 0.75 m.
  cv::Mat picture = ostrel_test::roomFrame();
  // The board corners below are pixels of a picture 1280 wide; at another size the board would
  // land on another spot of the floor.
  ASSERT_EQ(picture.cols, 1280);
  // The board is drawn in perspective: its far edge is 430 pixels wide (470 to 900), its near edge
  // 660 (350 to 1010).
  ostrel_test::drawBoard(picture, {{470, 520}, {900, 520}, {1010, 700}, {350, 700}});
  struct Entry {
    const char* name;
    std::function<bool()> change;
  };
  // The switches drop their own result with the comma and report true, so for them only the checks
  // after the change can fail. The saves and the chessboard aid report real success.
  const Entry entries[] = {
      {"full save", [] { return save(room_file("S1-1280x720.json", {{"POB_ON", "1"}, {"AOI2_ON", "1"}, {"SCM", "1"}, {"XM", "2.4"}})); }},
      {"room file", [] { return save(room_file("S1-1280x720.json")); }},
      {"enable out of bed", [] { return parameter_io::enable_out_of_bed_detection(true), true; }},
      {"enable bed 1", [] { return parameter_io::enable_bed(1, true), true; }},
      {"enable bed 3", [] { return parameter_io::enable_bed(3, true), true; }},
      {"disable bed 1", [] { return parameter_io::enable_bed(1, false), true; }},
      {"enable fall detection", [] { return parameter_io::enable_fall_detection(true), true; }},
      {"disable fall detection", [] { return parameter_io::enable_fall_detection(false), true; }},
      {"chessboard aid", [&picture] {
         ostrel_test::PictureSource source(picture);
         return take_chessboard_rectangle(source);
       }},
      {"disable bed 3", [] { return parameter_io::enable_bed(3, false), true; }},
      {"enable bed 2", [] { return parameter_io::enable_bed(2, true), true; }},
      {"disable out of bed", [] { return parameter_io::enable_out_of_bed_detection(false), true; }},
  };
  for (const Entry& e : entries) {
    // Whatever was drawn and counted before, the change must set it.
    g_calibrator.setRender(!g_CalibrationParams.b_ShowCalibrationMarkers);
    // Sides of 9 by 9 make a skipped update visible: after the full save with XM 2.4 the
    // calibrator must report 2.4, not 9.
    g_calibrator.setSize(9.0f, 9.0f);
    // Beds are counted from 1, so index 0 is left alone. One occupant in each bed lets the check
    // below see whether the count was cleared.
    for (int bed = 1; bed <= 3; ++bed) DetectionProcessing::m_BedOccupants[bed] = 1;

    // Stops the whole test on failure, as the later entries build on this one.
    ASSERT_TRUE(e.change()) << e.name;

    EXPECT_EQ(differences(), "") << e.name;
    EXPECT_EQ(g_calibrator.shouldRender(), g_CalibrationParams.b_ShowCalibrationMarkers) << e.name;
    float w = 0, h = 0;
    g_calibrator.getSize(w, h);
    EXPECT_FLOAT_EQ(w, g_DetectionParams.f_WRectM) << e.name;
    EXPECT_FLOAT_EQ(h, g_DetectionParams.f_HRectM) << e.name;
    const DetectionParams& d = g_DetectionParams;
    const bool watched[3] = {d.b_Detection1Active, d.b_Detection2Active, d.b_Detection3Active};
    for (int bed = 1; bed <= 3; ++bed) {
      // A bed is watched only when the common switch and its own flag are both on. With the common
      // switch off, all three must be empty even if their flags are still set. Nothing is asked of
      // a watched bed, whose count may stay at 1.
      if (!d.b_DetectPatientOutOfBed || !watched[bed - 1]) {
        EXPECT_EQ(DetectionProcessing::m_BedOccupants[bed], 0) << e.name << ": bed " << bed << " is not watched";
      }
    }
  }
  // The aid's rectangle and its markers are what is stored now.
  EXPECT_TRUE(g_ParameterController.load_calibration().b_ShowCalibrationMarkers);
  // The first save stored a width of 2.4, so 1.2 shows that the aid's rectangle was stored and
  // that the three switches after it left it alone.
  EXPECT_FLOAT_EQ(g_ParameterController.load_detection_params().f_WRectM, 1.2f);
}

}  // namespace
