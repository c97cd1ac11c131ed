/*
 * Checks the settings store from the text form of single values up to whole records and the
 * camera's own data. The encoding cases call static functions and need no store, while the others
 * run on a fixture that points the platform at a temporary state directory. Records are saved
 * through one controller and read back through it or through a later one on the same directory, so
 * only the store can carry values across. Behaviour that return values do not show, such as a
 * failed write, is checked through captured log lines, so a capture has to start before the calls
 * it judges.
 */
#include "settings/parameter_controller.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include "app/state/app_state.h"
#include "platform/log/cam_log.h"
#include "tests/support/test_support.h"

namespace {

using pc = parameter_controller;

// Writing has one fixed form per kind, while reading is lenient for numbers and strict for bools.
TEST(TextEncodings, WrittenAndReadForms) {
  EXPECT_EQ(pc::encode_float(1.37f), "1.370000");
  EXPECT_EQ(pc::encode_float(0.0f), "0.000000");
  EXPECT_EQ(pc::encode_bool(true), "true");
  EXPECT_EQ(pc::encode_bool(false), "false");
  EXPECT_EQ(pc::encode_uint(2147483647u), "2147483647");
  // The cast wraps -1 to 4294967295, which is above 2147483647, the largest value a gint can hold.
  EXPECT_EQ(pc::encode_uint(static_cast<guint>(-1)), "4294967295");

  // Leading blanks and a sign are accepted and digits are read up to the first other character, so
  // "12abc" gives 12. Text without digits gives 0, which a caller cannot tell from a stored 0.
  const std::pair<const char*, gint> ints[] = {{"42", 42}, {"  17", 17}, {"+5", 5}, {"-3", -3},
                                               {"12abc", 12}, {"abc", 0}, {"", 0}, {"2147483647", 2147483647}};
  for (const auto& [text, v] : ints) EXPECT_EQ(pc::decode_int(text), v) << text;

  // Only the exact lower-case text "true" counts as true; "1", "TRUE" and "true " with a trailing
  // blank all read as false.
  const std::pair<const char*, bool> bools[] = {{"true", true}, {"false", false}, {"1", false},
                                                {"TRUE", false}, {"0", false}, {"true ", false}};
  for (const auto& [text, v] : bools) EXPECT_EQ(pc::decode_bool(text), v) << text;

  EXPECT_FLOAT_EQ(pc::decode_float(pc::encode_float(1.37f).c_str()), 1.37f);
  EXPECT_FLOAT_EQ(pc::decode_float("0"), 0.0f);
  EXPECT_FLOAT_EQ(pc::decode_float("junk"), 0.0f);
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own directory
// and sees nothing that another test stored.
struct StoreFixture : ::testing::Test {
  ostrel_test::TempDir dir{"store"};
  void SetUp() override {
    ostrel_test::use_test_profile(dir.file("state"));
    g_IsDevMode = false;
  }
  // The flag is a global that outlives the fixture, so it is reset here even when a test ended
  // early on a failed assertion.
  void TearDown() override { g_IsDevMode = false; }
};

TEST_F(StoreFixture, NothingStoredGivesTheInitialSettings) {
  parameter_controller c;
  c.init_controller("ostrel");
  ASSERT_TRUE(c.is_open());
  CalibrationParams cal = c.load_calibration();
  InitialParams ini = c.load_initial_params();
  DetectionParams det = c.load_detection_params();
  EXPECT_FALSE(det.b_DetectPatientOutOfBed);
  EXPECT_FALSE(det.b_DetectFallenPersons);
  EXPECT_FALSE(ini.b_EulaAccepted);
  EXPECT_FALSE(cal.b_DetectionOverlaysOn);
  EXPECT_FALSE(cal.b_AnonOverlaysOn);
  EXPECT_EQ(cal.str_DetectionOverlay, "0");
  EXPECT_EQ(cal.str_AnonOverlay, "0");
  for (int v : det.i_Exclusion2) EXPECT_EQ(v, 0);
  for (int v : det.i_Floor) EXPECT_EQ(v, 0);
  // The points are x, y pairs, (210,180), (410,180), (360,290) and (95,280). None of the defaults
  // is zero, which lets a stored zero mean that the calibration is not set.
  const int expected[8] = {210, 180, 410, 180, 360, 290, 95, 280};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(det.i_FallCalibration[i], expected[i]);
  EXPECT_FLOAT_EQ(det.f_HRectM, 1.37f);
  EXPECT_FLOAT_EQ(det.f_WRectM, 1.8f);
  EXPECT_EQ(ini.l_InferChipType, INFER_CHIP_TFLITE_NPU);
  EXPECT_EQ(ini.s_LandscapeModelFileName, "bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite");
  EXPECT_EQ(ini.s_PortraitModelFileName, "bodypix_mobilenet_v1_075_720_1280_16_per_tensor_quant.tflite");
  EXPECT_EQ(ini.s_validatorModelFileName, "movenet_single_pose_thunder_ptq.tflite");
  EXPECT_EQ(ini.l_validatorChipType, INFER_CHIP_TFLITE_NPU);
}

TEST_F(StoreFixture, RecordsSurviveARestartAndASecondStartIsSilent) {
  {
    parameter_controller c;
    c.init_controller("ostrel");
    CalibrationParams cal;
    cal.f_Sensitivity = 0.37f;
    cal.i_MaxDisappeared = 4;
    cal.b_DetectionOverlaysOn = true;
    cal.str_DetectionOverlay = "1920x1080";
    cal.str_AnonOverlay = "640x480";
    cal.b_Wheelchairs = true;
    c.save_calibration(cal);
    InitialParams ini;
    ini.b_EulaAccepted = true;
    c.save_initial_params(ini);
    DetectionParams det;
    // An index splits into corner and axis: 3 / 2 is corner 1 and the odd remainder means y, hence
    // "1y" after the area's name. In the same way floor index 10 is "5x".
    det.i_Detection2[3] = 480;  // "Detection21y"
    det.b_Detection3Active = true;
    det.b_DetectFallenPersons = true;
    det.i_OutOfBedSeconds = 60;
    det.i_Exclusion3[4] = 77;  // "Exclusion32x"
    const int cal_pts[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    std::copy(cal_pts, cal_pts + 8, det.i_FallCalibration);
    det.f_WRectM = 2.5f;
    det.f_HRectM = 1.25f;
    det.i_Floor[10] = 333;  // "Floor5x"
    det.i_FloorControlPoints = 6;
    c.save_detection(det);
    // Reading by parameter name checks the naming itself; a wrong name shared by save and load
    // would still survive a round trip.
    EXPECT_EQ(c.get_gint_parameter("Detection21y"), 480);
    EXPECT_EQ(c.get_gint_parameter("Exclusion32x"), 77);
    EXPECT_EQ(c.get_gint_parameter("FallCalibration2y"), 60);
    EXPECT_EQ(c.get_gint_parameter("Floor5x"), 333);
    EXPECT_EQ(c.get_string_parameter("HRectM"), "1.250000");
    EXPECT_EQ(c.get_string_parameter("Detection3Active"), "true");
  }
  camplatform::log_capture_start();
  parameter_controller c;
  c.init_controller("ostrel");
  auto lines = camplatform::log_capture_stop();
  // The capture covers init_controller alone, and only lines of priority LOG_ERR fail the test.
  for (const auto& l : lines) EXPECT_NE(l.priority, LOG_ERR) << l.text;
  CalibrationParams cal = c.load_calibration();
  EXPECT_FLOAT_EQ(cal.f_Sensitivity, 0.37f);
  EXPECT_EQ(cal.i_MaxDisappeared, 4);
  EXPECT_TRUE(cal.b_DetectionOverlaysOn);
  EXPECT_EQ(cal.str_DetectionOverlay, "1920x1080");
  EXPECT_EQ(cal.str_AnonOverlay, "640x480");
  EXPECT_TRUE(cal.b_Wheelchairs);
  EXPECT_TRUE(c.load_initial_params().b_EulaAccepted);
  DetectionParams det = c.load_detection_params();
  EXPECT_EQ(det.i_Detection2[3], 480);
  EXPECT_TRUE(det.b_Detection3Active);
  EXPECT_TRUE(det.b_DetectFallenPersons);
  EXPECT_EQ(det.i_OutOfBedSeconds, 60);
  EXPECT_EQ(det.i_Exclusion3[4], 77);
  EXPECT_EQ(det.i_FallCalibration[5], 60);
  EXPECT_FLOAT_EQ(det.f_WRectM, 2.5f);
  EXPECT_FLOAT_EQ(det.f_HRectM, 1.25f);
  EXPECT_EQ(det.i_Floor[10], 333);
  EXPECT_EQ(det.i_FloorControlPoints, 6);
}

TEST_F(StoreFixture, ASingleZeroCalibrationCoordinateBringsBackTheWholeDefault) {
  parameter_controller c;
  c.init_controller("ostrel");
  DetectionParams det;
  const int pts[8] = {11, 12, 13, 14, 15, 16, 17, 18};
  std::copy(pts, pts + 8, det.i_FallCalibration);
  det.f_WRectM = 3.0f;
  det.f_HRectM = 2.0f;
  c.save_detection(det);
  // This overwrites index 4, saved as 15, behind the record's back and leaves the other seven
  // coordinates nonzero.
  c.set_guint_parameter("FallCalibration2x", 0);
  DetectionParams loaded = c.load_detection_params();
  const int expected[8] = {210, 180, 410, 180, 360, 290, 95, 280};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(loaded.i_FallCalibration[i], expected[i]) << i;
  // The height and width fall back as well, although 2.0 and 3.0 were stored, because they belong
  // to the same calibration as the points.
  EXPECT_FLOAT_EQ(loaded.f_HRectM, 1.37f);
  EXPECT_FLOAT_EQ(loaded.f_WRectM, 1.8f);
  EXPECT_EQ(c.get_gint_parameter("FallCalibration0x"), 11);  // not written back
}

TEST_F(StoreFixture, DeveloperModeLogsReadsAndFloatAndBoolWrites) {
  parameter_controller c;
  c.init_controller("ostrel");
  g_IsDevMode = true;
  camplatform::log_capture_start();
  c.set_gfloat_parameter("Sensitivity", 0.5f);
  c.set_boolean_parameter("Wheelchairs", true);
  c.set_guint_parameter("MaxDisappeared", 3);
  c.set_string_parameter("SelectedAnonOverlay", "800x450");
  c.get_gint_parameter("MaxDisappeared");
  auto lines = camplatform::log_capture_stop();
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.text);
  // The whole list is compared in order. Five calls give three lines, since the integer and string
  // writes log nothing on success.
  const std::vector<std::string> expected = {
      "set_gfloat_parameter: Sensitivity saved with 0.500000",
      "set_boolean_parameter: Wheelchairs saved with true",
      "Retrieving MaxDisappeared: 3.",
  };
  EXPECT_EQ(texts, expected);

  g_IsDevMode = false;
  camplatform::log_capture_start();
  c.set_gfloat_parameter("Sensitivity", 0.6f);
  c.get_gint_parameter("MaxDisappeared");
  EXPECT_TRUE(camplatform::log_capture_stop().empty());
}

// A failed read returns 0 or false, the same as a stored value would, so the log line is the only
// sign of the failure.
TEST_F(StoreFixture, FailuresAreLoggedWithTheirOwnMessages) {
  parameter_controller c;
  c.init_controller("ostrel");
  camplatform::log_capture_start();
  c.set_boolean_parameter("NoSuchBool", true);
  c.set_guint_parameter("NoSuchInt", 1);
  EXPECT_EQ(c.get_gint_parameter("NoSuchInt"), 0);
  EXPECT_FALSE(c.get_boolean_parameter("NoSuchBool"));
  EXPECT_TRUE(camplatform::log_contains(LOG_EMERG, "set_boolean_parameter Failed to save NoSuchBool"));
  EXPECT_TRUE(camplatform::log_contains(LOG_EMERG, "set_guint_parameter: Failed to save NoSuchInt"));
  EXPECT_TRUE(camplatform::log_contains(LOG_EMERG, "get_gint_parameter: failed to load NoSuchInt -> "));
  EXPECT_TRUE(camplatform::log_contains(LOG_EMERG, "get_boolean_parameter: Failed to get NoSuchBool"));
  camplatform::log_capture_stop();
}

TEST_F(StoreFixture, CameraRotationAndProductName) {
  auto p = camplatform::device_profile();
  p.rotation = 90;
  p.product_name = "CX-F140";
  // The profile has to be in place before init_controller, which reads the rotation and keeps it
  // for get_rotation.
  camplatform::set_device_profile(p);
  parameter_controller c;
  camplatform::log_capture_start();
  c.init_controller("ostrel");
  EXPECT_EQ(c.get_rotation(), 90);
  EXPECT_TRUE(camplatform::log_contains(LOG_INFO, "find_rotation_parameter: The value of rotation is 90"));
  EXPECT_TRUE(camplatform::log_contains(LOG_INFO, "find_rotation_parameter: About to return rotation number: 90"));
  EXPECT_EQ(c.findProductName(), "CX-F140");
  EXPECT_TRUE(camplatform::log_contains(LOG_INFO, "findProductName: About to return ModelName: CX-F140"));
  camplatform::log_capture_stop();
}

}  // namespace
