/*
 * Exercises the settings side of the HTTP endpoint end to end: a request built as key and value
 * pairs goes through set_parameters, and the result is read from the records in memory, the area
 * polygons, the parameter store and the XML document. Small helpers build the request as a GLib
 * hash table and turn what a query writes into a string. The fixture opens one store for the whole
 * suite and loads the records from it before each test, so a save made by one test is the starting
 * point of the next. Tests that compare before and after therefore take their own baseline first.
 */
#include "settings/parameter_io.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/areas/area_of_interest.h"
#include "analysis/detection_processing.h"
#include "app/state/app_state.h"
#include "app/settings_effects.h"
#include "platform/log/cam_log.h"
#include "settings/parameter_controller.h"
#include "tests/support/test_support.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A full request of the web page, every key in its order, with neutral values.
Pairs full_request() {
  Pairs p = {{"SN", "0.5"}, {"POB_ON", "1"}, {"FP_ON", "1"},       {"POB_SECS", "60"}, {"DO", "0"},
             {"AO", "0"},   {"SDO", "0"},    {"SAO", "0"},         {"SCM", "0"},       {"WLC", "0"}};
  // Corners go up by 10 in x and 5 in y from a base that differs per area, so swapped areas or
  // corners show up as wrong numbers. Bed 2 has base 2, which makes its first corner 12, 7. The
  // largest values, 80 and 40 at floor point 8, stay within the percent range.
  auto corners = [&p](const std::string& prefix, int points, int base) {
    for (int i = 1; i <= points; ++i) {
      p.push_back({prefix + "_X" + std::to_string(i), std::to_string(base + 10 * i)});
      p.push_back({prefix + "_Y" + std::to_string(i), std::to_string(base + 5 * i)});
    }
  };
  for (int bed = 1; bed <= 3; ++bed) {
    corners("AOI" + std::to_string(bed), 4, bed);
    p.push_back({"AOI" + std::to_string(bed) + "_ON", "1"});
  }
  p.push_back({"FLR_CTRL", "8"});
  corners("FLR", 8, 0);
  for (int ex = 1; ex <= 3; ++ex) {
    corners("EX" + std::to_string(ex), 4, ex);
    p.push_back({"EX" + std::to_string(ex) + "_ON", "0"});
  }
  const Pairs cal = {{"XR", "0.2"}, {"YR", "0.3"}, {"XG", "0.4"}, {"YG", "0.3"}, {"XB", "0.35"},
                     {"YB", "0.45"}, {"XY", "0.1"}, {"YY", "0.4"}, {"XM", "1.8"}, {"YM", "1.37"}, {"EULA", "1"}};
  p.insert(p.end(), cal.begin(), cal.end());
  return p;
}

// Overwrites only: a key that is not in the request is not added, so a mistyped key leaves the
// request as it was.
void set(Pairs& p, const std::string& key, const std::string& value) {
  for (auto& kv : p)
    if (kv.first == key) kv.second = value;
}

void drop(Pairs& p, const std::string& key) {
  for (auto it = p.begin(); it != p.end(); ++it)
    if (it->first == key) {
      // The erase invalidates the iterator, so the loop has to end here; only the first pair with
      // the key goes.
      p.erase(it);
      return;
    }
}

// Owns a hash table of the request for one scope. Keys and values are duplicated because the table
// releases both with g_free. If a key occurs twice, the later pair wins.
struct Table {
  GHashTable* t;
  explicit Table(const Pairs& p) : t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    for (const auto& [k, v] : p) g_hash_table_replace(t, g_strdup(k.c_str()), g_strdup(v.c_str()));
  }
  ~Table() { g_hash_table_unref(t); }
};

// What a writer into a reply stream produced.
template <typename F>
std::string reply_of(F write) {
  GOutputStream* mem = g_memory_output_stream_new_resizable();
  GDataOutputStream* out = g_data_output_stream_new(mem);
  write(out);
  // Closing flushes the data stream into the memory stream, so it has to come before the bytes are
  // read.
  g_output_stream_close(G_OUTPUT_STREAM(out), nullptr, nullptr);
  // Copies by length, as the buffer belongs to the memory stream and goes away with it. The copy
  // must be made before the unrefs below.
  std::string text(static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(mem))),
                   g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(mem)));
  g_object_unref(out);
  g_object_unref(mem);
  return text;
}

std::string document() { return reply_of([](GDataOutputStream* o) { parameter_io::get_parameters(o); }); }

// The text of element name in the document.
std::string value_in(const std::string& doc, const std::string& name) {
  // The brackets make the match exact, so Floor_1 does not find Floor_10. The first such element
  // counts and its text comes back raw, with entities such as &lt; still escaped.
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  const size_t a = doc.find(open);
  if (a == std::string::npos) return "(missing)";
  const size_t b = doc.find(close, a);
  return doc.substr(a + open.size(), b - a - open.size());
}

// The element names of a document, in order; fails on text that is not XML.
std::vector<std::string> element_names(const std::string& doc, std::string& error) {
  std::vector<std::string> names;
  // Callbacks left null are skipped, so only start tags are reported. The lambda captures nothing
  // because GLib takes a plain function pointer; the vector reaches it through the user pointer.
  GMarkupParser parser = {};
  parser.start_element = [](GMarkupParseContext*, const gchar* name, const gchar**, const gchar**, gpointer user,
                            GError**) { static_cast<std::vector<std::string>*>(user)->push_back(name); };
  GMarkupParseContext* ctx = g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, &names, nullptr);
  GError* err = nullptr;
  // The second call runs only if the first succeeded, so err is set at most once. It is needed to
  // catch text that ends with an element still open. On success the caller's error string is left
  // untouched.
  if (!g_markup_parse_context_parse(ctx, doc.data(), static_cast<gssize>(doc.size()), &err) ||
      !g_markup_parse_context_end_parse(ctx, &err)) {
    error = err->message;
    g_error_free(err);
  }
  g_markup_parse_context_free(ctx);
  return names;
}

// A pixel as the document writes it: a fraction with six decimals.
std::string printf_fraction(int pixel, int size) {
  gchar* t = g_strdup_printf("%f", static_cast<double>(static_cast<float>(pixel) / static_cast<float>(size)));
  std::string out = t;
  g_free(t);
  return out;
}

// Shares one directory and one opened controller among the tests. Only the globals set in SetUp
// are renewed for each test; the area polygons, bed occupants and status values keep what an
// earlier test left.
class ParameterIoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the profile needs the directory's path, and the controller is opened only
    // once the profile is set.
    s_dir = std::make_unique<ostrel_test::TempDir>("pio");
    ostrel_test::use_test_profile(s_dir->path());
    g_ParameterController.init_controller(g_app_name);
    ASSERT_TRUE(g_ParameterController.is_open());
    // The application's effects of a saved set, as start-up installs them.
    install_settings_effects();
  }
  static void TearDownTestSuite() { s_dir.reset(); }
  void SetUp() override {
    // The pixel numbers expected in the tests are worked out for 1280x720 landscape. One test
    // changes the size, so it is set again each time.
    g_StreamWidth = 1280;
    g_StreamHeight = 720;
    g_IsPortrait = false;
    g_CalibrationParams = g_ParameterController.load_calibration();
    g_InitialParams = g_ParameterController.load_initial_params();
    g_DetectionParams = g_ParameterController.load_detection_params();
  }
  static std::unique_ptr<ostrel_test::TempDir> s_dir;
};
std::unique_ptr<ostrel_test::TempDir> ParameterIoTest::s_dir;

TEST_F(ParameterIoTest, DocumentHasEveryElementInOrder) {
  std::vector<std::string> expected = {"app", "Sensitivity", "PatientOutOfBed_Active", "PatientOutOfBed_Secs",
                                       "FallenPersons_Active", "ShowCalibrationMarkers", "Wheelchairs",
                                       "DetectionOverlaysOn", "AnonOverlaysOn", "SelectedDetectionOverlay",
                                       "SelectedAnonOverlay", "CamsResAsCsv"};
  for (const char* area : {"Detection1", "Detection2", "Detection3", "Exclusion1", "Exclusion2", "Exclusion3"}) {
    // Eight numbers are four corners, x and y in turn; the floor's sixteen further down are eight
    // points in the same layout.
    for (int k = 0; k < 8; ++k) expected.push_back(std::string(area) + "_" + std::to_string(k));
    expected.push_back(std::string(area) + "_Active");
  }
  expected.push_back("FloorControlPoints");
  for (int k = 0; k < 16; ++k) expected.push_back("Floor_" + std::to_string(k));
  for (int k = 0; k < 8; ++k) expected.push_back("FallCalibration_" + std::to_string(k));
  for (const char* e : {"HRectM", "WRectM", "Eula"}) expected.push_back(e);

  const std::string doc = document();
  std::string error;
  EXPECT_EQ(element_names(doc, error), expected);
  EXPECT_EQ(error, "");
  // Searching backwards from position 0 can match only at the very start of the document.
  EXPECT_EQ(doc.rfind("<app><Sensitivity>", 0), 0u);
  EXPECT_TRUE(doc.ends_with("</Eula></app>"));
  EXPECT_EQ(doc.find_first_of(" \n\t"), std::string::npos) << "no blanks between elements";
  // The camera's resolutions, each followed by a comma.
  EXPECT_EQ(value_in(doc, "CamsResAsCsv"), parameter_io::CameraResolutionsAsCsv());
  EXPECT_NE(value_in(doc, "CamsResAsCsv").find("1920x1080,"), std::string::npos);
}

TEST_F(ParameterIoTest, NumberFormatsOfTheDocument) {
  struct Case {
    float sensitivity, width, height;
    const char *sn, *wm, *hm;
  };
  // The text is cut, not rounded: 1.375 must give 1.37, where rounding to two decimals would give
  // 1.38. Yet 1.8f, stored as slightly less than 1.8, must give 1.80 and not 1.79.
  for (const Case& c : {Case{0.35f, 12.5f, 1.8f, "0.35", "12.5", "1.80"}, Case{0.5f, 1.375f, 1.37f, "0.50", "1.37", "1.37"}}) {
    // The records are changed in memory without a save, so the document must come from the records
    // in effect and not from the store.
    g_CalibrationParams.f_Sensitivity = c.sensitivity;
    g_DetectionParams.f_WRectM = c.width;
    g_DetectionParams.f_HRectM = c.height;
    const std::string doc = document();
    EXPECT_EQ(value_in(doc, "Sensitivity"), c.sn);
    EXPECT_EQ(value_in(doc, "WRectM"), c.wm);
    EXPECT_EQ(value_in(doc, "HRectM"), c.hm);
  }
}

TEST_F(ParameterIoTest, PercentagesAndFractionsBothWays) {
  Pairs p = full_request();
  set(p, "AOI1_X1", "50");
  set(p, "AOI1_Y1", "33");
  set(p, "XR", "0.5");
  Table t(p);
  EXPECT_EQ(parameter_io::set_parameters(t.t), 0);
  // 50 percent of 1280 is 640. 33 percent of 720 is 237.6, and the fraction of a pixel is dropped,
  // giving 237.
  EXPECT_EQ(g_DetectionParams.i_Detection1[0], 640);
  EXPECT_EQ(g_DetectionParams.i_Detection1[1], 237);
  EXPECT_EQ(g_DetectionParams.i_FallCalibration[0], 640);
  const std::string doc = document();
  EXPECT_EQ(value_in(doc, "Detection1_0"), "50");
  // 237 px of 720 is 32.9 %: the document shows the percentage that was sent.
  EXPECT_EQ(value_in(doc, "Detection1_1"), "33");
  EXPECT_EQ(value_in(doc, "FallCalibration_0"), "0.500000");
  // And the same numbers are what the parameter service now holds.
  DetectionParams stored = g_ParameterController.load_detection_params();
  EXPECT_EQ(stored.i_Detection1[0], 640);
  EXPECT_EQ(stored.i_Detection1[1], 237);
  EXPECT_EQ(stored.i_FallCalibration[0], 640);
  EXPECT_TRUE(g_ParameterController.load_initial_params().b_EulaAccepted);
}

// Saving what the document shows keeps every corner where it is, however
// often the page saves.
TEST_F(ParameterIoTest, SavingTheDocumentAgainMovesNothing) {
  // Landscape and portrait, because rounding differs with the size. For example, 1 percent of 720
  // is pixel 7, which is 0.97 percent and must still be shown as 1.
  for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{720, 1280}}) {
    g_StreamWidth = w;
    g_StreamHeight = h;
    for (int percent = 0; percent <= 100; ++percent) {
      Pairs p = full_request();
      set(p, "AOI1_X1", std::to_string(percent));
      set(p, "AOI1_Y1", std::to_string(percent));
      // Pixel 210 of 1280 is 0.164062...; its fraction is 0.1640625.
      set(p, "XR", printf_fraction(210, w));
      set(p, "YR", printf_fraction(percent, h));
      // The first save takes the test's own text, the second the fractions the document gave back,
      // so a drift shows in the second round. For instance 0.164062 of 1280 is 209.999, which must
      // become 210 again and not 209.
      for (int save = 0; save < 2; ++save) {
        Table t(p);
        parameter_io::set_parameters(t.t);
        const std::string doc = document();
        ASSERT_EQ(value_in(doc, "Detection1_0"), std::to_string(percent)) << w << "x" << h << " save " << save;
        ASSERT_EQ(value_in(doc, "Detection1_1"), std::to_string(percent)) << w << "x" << h << " save " << save;
        ASSERT_EQ(g_DetectionParams.i_FallCalibration[0], 210) << "save " << save;
        ASSERT_EQ(g_DetectionParams.i_FallCalibration[1], percent) << "save " << save;
        set(p, "XR", value_in(doc, "FallCalibration_0"));
        set(p, "YR", value_in(doc, "FallCalibration_1"));
      }
    }
  }
}

TEST_F(ParameterIoTest, FullRequestReachesRecordsAreasAndStore) {
  Pairs p = full_request();
  set(p, "SN", "0.35");
  set(p, "POB_SECS", "45");
  set(p, "WLC", "1");
  set(p, "FLR_CTRL", "6");
  set(p, "EX2_ON", "1");
  set(p, "XM", "2.5");
  Table t(p);
  parameter_io::set_parameters(t.t);
  EXPECT_FLOAT_EQ(g_CalibrationParams.f_Sensitivity, 0.35f);
  EXPECT_TRUE(g_CalibrationParams.b_Wheelchairs);
  EXPECT_EQ(g_DetectionParams.i_OutOfBedSeconds, 45);
  EXPECT_EQ(g_DetectionParams.i_FloorControlPoints, 6);
  EXPECT_EQ(g_AreaofInterest.get_floor().size(), 6u) << "six points although eight were sent";
  // Index 14 is the x of the eighth point, sent as 80 percent, so pixel 1024.
  EXPECT_EQ(g_DetectionParams.i_Floor[14], 80 * 1280 / 100) << "all eight points are stored";
  const t_Polygon bed2 = g_AreaofInterest.get_detection(2);
  ASSERT_EQ(bed2.size(), 4u);
  // Integer division matches the dropped fraction: 12 percent of 1280 is 153.6, giving 153, and 7
  // percent of 720 is 50.4, giving 50.
  EXPECT_EQ(bed2[0].x, 12 * 1280 / 100);
  EXPECT_EQ(bed2[0].y, 7 * 720 / 100);
  EXPECT_TRUE(g_AreaofInterest.get_exclusion_active(2));
  EXPECT_FALSE(g_AreaofInterest.get_exclusion_active(1));
  CalibrationParams cal = g_ParameterController.load_calibration();
  EXPECT_FLOAT_EQ(cal.f_Sensitivity, 0.35f);
  EXPECT_TRUE(cal.b_Wheelchairs);
  DetectionParams det = g_ParameterController.load_detection_params();
  EXPECT_FLOAT_EQ(det.f_WRectM, 2.5f);
  EXPECT_TRUE(det.b_Exclusion2Active);
}

TEST_F(ParameterIoTest, SwitchedOffBedsLoseTheirOccupants) {
  struct Case {
    const char* key;
    std::vector<int> emptied;
  };
  // Switching off the whole out-of-bed detection empties the three beds; switching off one bed
  // empties that one and leaves its neighbours' occupants alone.
  for (const Case& c : {Case{"POB_ON", {1, 2, 3}}, Case{"AOI2_ON", {2}}}) {
    // Filled again for each case, since the occupants are static and the case before has emptied
    // some. The emptying relies on the effects installed by the fixture.
    DetectionProcessing::m_BedOccupants = {{1, 1}, {2, 1}, {3, 1}};
    Pairs p = full_request();
    set(p, c.key, "0");
    Table t(p);
    parameter_io::set_parameters(t.t);
    for (int bed = 1; bed <= 3; ++bed) {
      const bool emptied = std::find(c.emptied.begin(), c.emptied.end(), bed) != c.emptied.end();
      EXPECT_EQ(DetectionProcessing::m_BedOccupants[bed], emptied ? 0 : 1) << c.key << " bed " << bed;
    }
  }
}

TEST_F(ParameterIoTest, MissingKeyChangesNothing) {
  Pairs first = full_request();
  Table t1(first);
  // A good save first gives memory and store a known state: sensitivity 0.5, no wheelchairs, EULA
  // accepted.
  parameter_io::set_parameters(t1.t);
  const float sensitivityBefore = g_CalibrationParams.f_Sensitivity;
  const int bed1Before = g_DetectionParams.i_Detection1[0];

  // One key from the middle of the request, the last one and the first one, so a request applied
  // key by key would be caught wherever it stopped.
  for (const char* missing : {"AOI1_Y1", "EULA", "SN"}) {
    Pairs p = full_request();
    set(p, "SN", "0.8");
    set(p, "WLC", "1");
    set(p, "AOI1_X1", "90");
    drop(p, missing);
    Table t(p);
    try {
      parameter_io::set_parameters(t.t);
      FAIL() << "a missing key must raise: " << missing;
    } catch (const parameter_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string(missing) + ": missing from the request");
    }
    EXPECT_FLOAT_EQ(g_CalibrationParams.f_Sensitivity, sensitivityBefore) << missing;
    EXPECT_FLOAT_EQ(g_ParameterController.load_calibration().f_Sensitivity, sensitivityBefore) << missing;
    EXPECT_FALSE(g_CalibrationParams.b_Wheelchairs) << missing;
    EXPECT_EQ(g_DetectionParams.i_Detection1[0], bed1Before) << missing;
    EXPECT_EQ(g_ParameterController.load_detection_params().i_Detection1[0], bed1Before) << missing;
    EXPECT_TRUE(g_InitialParams.b_EulaAccepted) << missing;
  }
}

TEST_F(ParameterIoTest, RefusedValuesChangeNothing) {
  // Several values would pass a lenient reading: 12abc and 1e9 start with a whole number, and
  // 0800x450 names the same size as 800x450. They must be refused as text, before any conversion.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"SDO", "1920x1080<b>"}, {"SDO", "abc"},     {"SAO", "1234x567"}, {"SDO", "0800x450"}, {"AOI2_X3", "-5"},
      {"FLR_Y8", "101"},       {"XR", "1.5"},      {"YY", "nan"},       {"SN", "-0.1"},      {"POB_SECS", "-1"},
      {"FLR_CTRL", "-4"},      {"XM", "inf"},      {"POB_SECS", "abc"}, {"POB_SECS", ""},    {"POB_SECS", "12abc"},
      {"POB_SECS", "1e9"},     {"XM", "123456"},   {"EULA", "yes"},     {"FP_ON", "2"},      {"AOI1_ON", ""}};
  CalibrationParams before = g_CalibrationParams;
  DetectionParams stored_before = g_ParameterController.load_detection_params();
  for (const auto& [key, value] : refused) {
    Pairs p = full_request();
    set(p, "SN", "0.9");
    set(p, key, value);
    Table t(p);
    EXPECT_THROW(parameter_io::set_parameters(t.t), parameter_error) << key << "=" << value;
    EXPECT_FLOAT_EQ(g_CalibrationParams.f_Sensitivity, before.f_Sensitivity) << key << "=" << value;
    EXPECT_EQ(g_CalibrationParams.str_DetectionOverlay, before.str_DetectionOverlay);
  }
  EXPECT_EQ(g_ParameterController.load_calibration().str_DetectionOverlay, before.str_DetectionOverlay);
  // Index 4 is the x of bed 2's third corner, the one for which -5 was sent above.
  EXPECT_EQ(g_ParameterController.load_detection_params().i_Detection2[4], stored_before.i_Detection2[4]);
}

TEST_F(ParameterIoTest, OfferedResolutionsAreTaken) {
  Pairs p = full_request();
  set(p, "DO", "1");
  set(p, "SDO", "1920x1080");
  set(p, "SAO", "800x450");
  Table t(p);
  parameter_io::set_parameters(t.t);
  EXPECT_EQ(g_CalibrationParams.str_DetectionOverlay, "1920x1080");
  EXPECT_EQ(g_ParameterController.load_calibration().str_AnonOverlay, "800x450");
}

TEST_F(ParameterIoTest, TextValuesAreEscapedInTheDocument) {
  // Put straight into memory, as a request with such a text would be refused. Unescaped, it would
  // close its element early and add a second Eula.
  g_CalibrationParams.str_DetectionOverlay = "</SelectedDetectionOverlay><Eula>1</Eula>&";
  const std::string doc = document();
  std::string error;
  std::vector<std::string> names = element_names(doc, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(std::count(names.begin(), names.end(), "Eula"), 1);
  EXPECT_NE(doc.find("&lt;/SelectedDetectionOverlay&gt;&lt;Eula&gt;1&lt;/Eula&gt;&amp;"), std::string::npos);
}

TEST_F(ParameterIoTest, StatusQueries) {
  struct Case {
    int status;
    bool portrait;
    int time;
    const char *code, *text, *is_portrait, *ms;
  };
  // Code 42 stands for one without a text of its own, so the code is still reported while the text
  // falls back to the default.
  for (const Case& c : {Case{408, false, 12, "408", "EULA has not been accepted (if EULA is not shown, press Ctrl+F5)", "0", "12"},
                        Case{42, true, 0, "42", "Unknown default status", "1", "0"},
                        Case{200, false, 1500, "200", "AI", "0", "1500"}}) {
    g_StatusCode = c.status;
    g_IsPortrait = c.portrait;
    g_ExecutionTime = c.time;
    EXPECT_EQ(reply_of([](GDataOutputStream* o) { parameter_io::get_status_code(o); }), c.code);
    EXPECT_EQ(reply_of([](GDataOutputStream* o) { parameter_io::get_status_string(o); }), c.text);
    EXPECT_EQ(reply_of([](GDataOutputStream* o) { parameter_io::get_is_portrait(o); }), c.is_portrait);
    EXPECT_EQ(reply_of([](GDataOutputStream* o) { parameter_io::get_execution_time(o); }), c.ms);
  }
  g_IsPortrait = false;
}

TEST_F(ParameterIoTest, SingleSwitchesStoreTheRecord) {
  // On and then off, so at least one of the two calls is a real change whatever the store held
  // before.
  parameter_io::enable_bed(2, true);
  EXPECT_TRUE(g_DetectionParams.b_Detection2Active);
  EXPECT_TRUE(g_AreaofInterest.get_detection_active(2));
  EXPECT_TRUE(g_ParameterController.load_detection_params().b_Detection2Active);
  parameter_io::enable_bed(2, false);
  EXPECT_FALSE(g_ParameterController.load_detection_params().b_Detection2Active);
  EXPECT_FALSE(g_AreaofInterest.get_detection_active(2));

  parameter_io::enable_fall_detection(true);
  parameter_io::enable_out_of_bed_detection(true);
  // Loaded after both switches, which shows that the second one kept the first.
  DetectionParams stored = g_ParameterController.load_detection_params();
  EXPECT_TRUE(stored.b_DetectFallenPersons);
  EXPECT_TRUE(stored.b_DetectPatientOutOfBed);
  parameter_io::enable_fall_detection(false);
  EXPECT_FALSE(g_ParameterController.load_detection_params().b_DetectFallenPersons);
}

}  // namespace
