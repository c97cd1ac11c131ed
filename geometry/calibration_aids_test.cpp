/*
 * Exercises floor calibration from a chessboard, the virtual stakes drawn from the resulting floor
 * model, and the intrinsic matrix estimate. Pictures go in through PictureSource, and results come
 * back as return values, output arguments and captured syslog lines. The code under test works on
 * shared globals such as g_StreamWidth and g_DistanceController, so the fixture puts them back to
 * a known state before each of its tests. The floor test follows the order the application needs:
 * find the board, calibrate from the rectangle found, set the stake size, then ask for screen
 * positions.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <cmath>
#include <cstring>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "app/state/app_state.h"
#include "geometry/Calibrator.h"
#include "geometry/distance_controller.h"
#include "platform/log/cam_log.h"
#include "settings/parameter_controller.h"
#include "tests/support/test_support.h"
#include "geometry/test_board/test_board.h"
#include "video/ImageFrameSource.h"

namespace {

using ostrel_test::drawBoard;
using ostrel_test::PictureSource;
using ostrel_test::roomFrame;


// Substring search over the lines captured since SetUp, so a message logged earlier in the same
// test still matches.
bool logged(const std::string& text) {
  for (const auto& l : camplatform::log_captured())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

float distance(float x, float y, const cv::Point2f& p) { return std::hypot(x - p.x, y - p.y); }

// Shares one temporary directory and one opened parameter store across the suite, while SetUp
// renews the parameters, stream size, floor model and stakes for each test.
class CalibrationAidsTest : public ::testing::Test {
 protected:
  // One parameter store for the suite: the controller is opened once.
  static void SetUpTestSuite() {
    dir = new ostrel_test::TempDir("calib");
    // The profile has to point into the temporary directory before init_controller opens the
    // store.
    ostrel_test::use_test_profile(dir->path());
    g_ParameterController.init_controller(g_app_name);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(g_ParameterController.is_open());
    g_DetectionParams = g_ParameterController.load_detection_params();
    g_CalibrationParams = g_ParameterController.load_calibration();
    g_StreamWidth = 1280;
    g_StreamHeight = 720;
    g_IsPortrait = false;
    // A fresh controller has no calibration and no board views kept for the intrinsic estimate,
    // which the expected view count of 2 below depends on.
    g_DistanceController = Distance_Controller();
    g_calibrator = Calibrator();
    // Capture starts last, so messages from loading the parameters stay out of the lines the tests
    // search.
    camplatform::log_capture_start();
  }
  void TearDown() override { camplatform::log_capture_stop(); }

  static ostrel_test::TempDir* dir;
};

ostrel_test::TempDir* CalibrationAidsTest::dir = nullptr;

// Walks through the conditions in turn: first no size, then a size but no calibrated floor model,
// then a corner number outside the enum, which ends at 3.
TEST_F(CalibrationAidsTest, NoStakesBeforeTheSizeOrWithoutAFloorModel) {
  int x0, y0, x1, y1;
  EXPECT_FALSE(g_calibrator.getStakeScreenCoordinates(Calibrator::TopLeft, x0, y0, x1, y1));
  g_calibrator.setSize(1.2f, 0.75f);
  EXPECT_TRUE(g_calibrator.isInitialized());
  EXPECT_FALSE(g_calibrator.getStakeScreenCoordinates(Calibrator::TopLeft, x0, y0, x1, y1))
      << "the floor model is not calibrated";
  EXPECT_FALSE(g_calibrator.getStakeScreenCoordinates(static_cast<Calibrator::Corner>(4), x0, y0, x1, y1));
  float w, h;
  g_calibrator.getSize(w, h);
  EXPECT_EQ(w, 1.2f);
  EXPECT_EQ(h, 0.75f);
}

// Draws a board with known corners into a room picture, so the detected rectangle and the
// projected stakes can be compared with exact positions.
TEST_F(CalibrationAidsTest, FindPatternCalibratesTheFloorFromABoardOnARealFloor) {
  cv::Mat picture = roomFrame();
  ASSERT_FALSE(picture.empty()) << "the room recording cannot be read";
  ASSERT_EQ(picture.cols, 1280);
  ASSERT_EQ(picture.rows, 720);
  // On the floor in front of the door, seen in perspective.
  const std::vector<cv::Point2f> known = drawBoard(picture, {{470, 520}, {900, 520}, {1010, 700}, {350, 700}});
  PictureSource source(picture);

  const DetectionParams before = g_DetectionParams;
  DetectionParams found = g_DetectionParams;
  ASSERT_TRUE(g_DistanceController.find_pattern(source, found));

  // The board may be found from either end; the four pairs are the
  // outermost inner corners 53, 45, 0, 8 in the order found.
  const int* p = found.i_FallCalibration;
  // Pair 2 holds detected corner 0. If it lies nearer to known[53] than to known[0], the detector
  // counted from the opposite end, and detected corner k is known corner 53 - k.
  const bool reversed = distance(p[4], p[5], known[0]) > distance(p[4], p[5], known[53]);
  const int pick[4] = {53, 45, 0, 8};
  for (int i = 0; i < 4; ++i) {
    // For a reversed board the picks 53, 45, 0, 8 become 0, 8, 53, 45.
    const int k = reversed ? 53 - pick[i] : pick[i];
    // Two pixels leave room for find_pattern cutting both coordinates to whole pixels, up to about
    // 1.4 pixels diagonally, plus the detector's own error.
    EXPECT_LT(distance(p[2 * i], p[2 * i + 1], known[k]), 2.0f) << "pair " << i;
  }
  // Nine by six inner corners span 8 by 5 squares, so 1.2 m by 0.75 m means squares of 0.15 m.
  EXPECT_FLOAT_EQ(found.f_WRectM, 1.2f);
  EXPECT_FLOAT_EQ(found.f_HRectM, 0.75f);
  // Only the rectangle found: storing it and putting it into effect is the
  // application's change of settings (app/settings_effects_test.cpp).
  EXPECT_EQ(0, std::memcmp(before.i_FallCalibration, g_DetectionParams.i_FallCalibration,
                           sizeof before.i_FallCalibration));
  // Finding the board leaves the floor model alone; it takes a separate call to calibrate.
  EXPECT_FALSE(g_DistanceController.isCalibrated());

  // The floor model takes the board, and a stake on a corner stands on it.
  ASSERT_TRUE(g_DistanceController.calibrate(g_ParameterController.findProductName(), floor_quad(found),
                                             found.f_WRectM, found.f_HRectM));
  g_calibrator.setSize(found.f_WRectM, found.f_HRectM);
  int x0, y0, x1, y1;
  // TopLeft is expected on pair 0, the vertex that calibrate places at the world origin.
  ASSERT_TRUE(g_calibrator.getStakeScreenCoordinates(Calibrator::TopLeft, x0, y0, x1, y1));
  EXPECT_LE(std::abs(x0 - p[0]), 2);
  EXPECT_LE(std::abs(y0 - p[1]), 2);
  // Image y grows downwards, so the higher point has the smaller value.
  EXPECT_LT(y1, y0) << "the stake's top is above its foot";
  ASSERT_TRUE(g_calibrator.getStakeScreenCoordinates(Calibrator::BottomRight, x0, y0, x1, y1));
  // BottomRight is world (1.2, 0.75): the quad's third vertex, pair 2.
  EXPECT_LE(std::abs(x0 - p[4]), 2);
  EXPECT_LE(std::abs(y0 - p[5]), 2);
}

// Covers both ways to get no board: a readable picture without one, and a source that delivers no
// picture.
TEST_F(CalibrationAidsTest, FindPatternWithoutABoardChangesNothing) {
  PictureSource room(roomFrame());
  const DetectionParams before = g_DetectionParams;
  DetectionParams found = g_DetectionParams;
  EXPECT_FALSE(g_DistanceController.find_pattern(room, found));
  EXPECT_TRUE(logged("Could not find chessboard corners, size is"));
  EXPECT_EQ(0, std::memcmp(before.i_FallCalibration, found.i_FallCalibration, sizeof before.i_FallCalibration));
  EXPECT_FALSE(g_DistanceController.isCalibrated());

  PictureSource none{cv::Mat()};
  EXPECT_FALSE(g_DistanceController.find_pattern(none, found));
  EXPECT_TRUE(logged("Distance_Controller::detect_chessboard Unable to getFrame"));
  EXPECT_TRUE(logged("Could not find chessboard corners, size is 0"));
  // Starts with one point in the list so that the check below can tell an emptied list from an
  // untouched one.
  std::vector<cv::Point2f> corners = {cv::Point2f(1, 1)};
  EXPECT_FALSE(g_DistanceController.log_intrinsic_matrix(none, corners));
  EXPECT_TRUE(corners.empty()) << "no corners are handed back from no picture";
}

TEST_F(CalibrationAidsTest, IntrinsicMatrixFromTheHandHeldSeries) {
  // The detector requests a frame of the global stream size, so this is set to the size of the
  // sample pictures.
  g_StreamWidth = 640;
  g_StreamHeight = 480;
  const std::string dirData = "/usr/share/doc/opencv-doc/examples/data/";
  std::vector<cv::Point2f> corners;
  for (const char* name : {"left01.jpg", "left02.jpg"}) {
    cv::Mat bgr = cv::imread(dirData + name, cv::IMREAD_COLOR), rgb;
    ASSERT_FALSE(bgr.empty()) << name << " (package opencv-doc)";
    // imread delivers BGR, while the frame sources hand out RGB.
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    PictureSource source(rgb);
    EXPECT_TRUE(g_DistanceController.log_intrinsic_matrix(source, corners)) << name;
    EXPECT_EQ(corners.size(), 54u) << "the corners of this view replace the earlier ones";
  }
  EXPECT_TRUE(logged("The chessboard corners size is 54"));
  // Both views were complete and were kept, so the second call estimates from two.
  EXPECT_TRUE(logged("m_imagePoints.size 2 "));
  EXPECT_TRUE(logged("[initCameraMatrix2D with] logMatrixf Size=3 rows x 3 cols"));
  EXPECT_TRUE(logged("[initCameraMatrix2D with] Row 2: 0 0 1 "));
  EXPECT_TRUE(logged("sensorWidthInMM "));
  // log_intrinsic_matrix still returns true when the estimate throws, so the log is where a
  // failure shows.
  EXPECT_FALSE(logged("initCameraMatrix2D Exception"));
  // The corners of the last view, in analysis pixels.
  EXPECT_GT(corners[0].x, 0);
  EXPECT_LT(corners[0].x, 640);
}

// Runs without the fixture and therefore starts and stops the capture itself.
TEST(LogMatrix, LogsSizeAndRows) {
  camplatform::log_capture_start();
  // The elements must be float, because logMatrixf2 reads them with at<float>.
  cv::Mat m = (cv::Mat_<float>(2, 3) << 1.5f, 0, -2, 3, 4.25f, 100);
  logMatrixf2("K", m);
  auto lines = camplatform::log_capture_stop();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "[K] logMatrixf Size=2 rows x 3 cols");
  // The trailing space belongs to the format: a space follows each element.
  EXPECT_EQ(lines[1].text, "[K] Row 0: 1.5 0 -2 ");
  EXPECT_EQ(lines[2].text, "[K] Row 1: 3 4.25 100 ");
  EXPECT_EQ(lines[1].priority, LOG_INFO);
}

}  // namespace
