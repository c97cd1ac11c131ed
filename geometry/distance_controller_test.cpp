/*
 * Checks the homography helpers on their own, then Distance_Controller as a whole. The Homography
 * tests use no device state. The others run on a fixture that sets the stream size, the
 * orientation and the device profile before each test, because calibrate takes these from global
 * state and not as arguments, and that captures the log for the tests to search. Expected
 * positions come from OpenCV's own projection through a synthetic camera, and expected focal
 * lengths from arithmetic in the test, so the model is held against an independent result.
 */
#include "geometry/distance_controller.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cmath>
#include <opencv2/calib3d.hpp>

#include "app/state/app_state.h"
#include "platform/log/cam_log.h"
#include "tests/support/test_support.h"

namespace {

using camplatform::log_contains;

class FloorModel : public ::testing::Test {
 protected:
  // The stream globals outlive a test and the portrait case of Intrinsics changes them, so each
  // test starts by setting landscape 1280 x 720 again.
  void SetUp() override {
    // The profile is kept as a member so that a test can alter it and install it again.
    profile = ostrel_test::use_test_profile(dir.path());  // focal length 4000 um
    g_StreamWidth = 1280;
    g_StreamHeight = 720;
    g_IsPortrait = false;
    camplatform::log_capture_start();
  }
  void TearDown() override { camplatform::log_capture_stop(); }

  // A camera 2.5 m above the floor point (1, 4), looking at the floor point
  // (1, 0); world y grows toward the camera, z into the floor.
  void synthetic_camera(float fx, float fy, cv::Mat& rvec, cv::Mat& tvec, cv::Mat& K) {
    // Negative z is above the floor, so -2.5 is a height of 2.5 m.
    const cv::Vec3d C(1, 4, -2.5);
    cv::Vec3d z = cv::normalize(cv::Vec3d(1, 0, 0) - C);
    cv::Vec3d x(1, 0, 0);
    // The viewing direction is (0, -4, 2.5) / 4.717, about (0, -0.85, 0.53). Crossed with x it
    // gives y = (0, 0.53, 0.85), which leans into the floor, so image y grows downward as OpenCV
    // expects.
    cv::Vec3d y = z.cross(x);
    // The rows are the camera's axes in world coordinates, so R turns world directions into camera
    // directions. The translation -(R * C) then puts the camera centre C at the camera's origin.
    cv::Matx33d R(x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]);
    cv::Rodrigues(cv::Mat(R), rvec);
    tvec = cv::Mat(-(R * C));
    // The principal point (640, 360) is the middle of the 1280 x 720 image from SetUp; the two
    // must change together.
    K = (cv::Mat_<double>(3, 3) << fx, 0, 640, 0, fy, 360, 0, 0, 1);
  }

  // No distortion is applied, in line with the all-zero coefficients calibrate is expected to set.
  cv::Point2f project(const cv::Mat& rvec, const cv::Mat& tvec, const cv::Mat& K, cv::Point3f p) {
    std::vector<cv::Point2f> out;
    cv::projectPoints(std::vector<cv::Point3f>{p}, rvec, tvec, K, cv::noArray(), out);
    return out[0];
  }

  ostrel_test::TempDir dir;
  camplatform::DeviceProfile profile;
};

TEST(Homography, TargetRectangleGivesTheIdentity) {
  const Quad q(0, 0, 0, 1.5f, 2.0f, 1.5f, 2.0f, 0);
  const Matrix3x3 T = CreatePerspectiveTransformMatrix(q, q);
  // A homography is defined only up to a common factor, so the elements are compared after
  // dividing by T(2, 2).
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(T(r, c) / T(2, 2), r == c ? 1.0f : 0.0f, 1e-5f) << r << c;
  // The mapping must hold on the whole plane: (0, 0) is a corner, the next two points lie inside
  // the 2 x 1.5 rectangle and (5, -7) far outside.
  const float pts[][2] = {{0, 0}, {1, 1}, {0.3f, 1.2f}, {5, -7}};
  for (auto& p : pts) {
    const Vector3 v = ApplyTransform(T, p[0], p[1]);
    EXPECT_NEAR(v(0), p[0], 1e-4f);
    EXPECT_NEAR(v(1), p[1], 1e-4f);
    EXPECT_EQ(v(2), 1.0f);
  }
}

TEST(Homography, MapsEachSourceCornerToItsDestCorner) {
  // No two opposite sides of this quadrilateral are parallel, so an affine map could not pass; the
  // perspective terms have to be right.
  const Quad src(412, 180, 300, 600, 1000, 620, 900, 170);
  const Quad dst(0, 0, 0, 3, 4, 3, 4, 0);
  const Matrix3x3 T = CreatePerspectiveTransformMatrix(src, dst);
  const float s[4][2] = {{src.x0, src.y0}, {src.x1, src.y1}, {src.x2, src.y2}, {src.x3, src.y3}};
  const float d[4][2] = {{dst.x0, dst.y0}, {dst.x1, dst.y1}, {dst.x2, dst.y2}, {dst.x3, dst.y3}};
  for (int i = 0; i < 4; ++i) {
    const Vector3 v = ApplyTransform(T, s[i][0], s[i][1]);
    EXPECT_NEAR(v(0), d[i][0], 1e-3f) << i;
    EXPECT_NEAR(v(1), d[i][1], 1e-3f) << i;
    EXPECT_EQ(v(2), 1.0f);
  }
}

TEST(Homography, InverseTimesMatrixIsIdentity) {
  Matrix3x3 A;
  const float v[9] = {2, 1, 0, 0, 3, 1, 1, 0, 4};
  for (int i = 0; i < 9; ++i) A.p[i] = v[i];
  // Expansion along the first row: 2 * (3*4 - 1*0) - 1 * (0*4 - 1*1) + 0 = 24 + 1 = 25, well away
  // from the zero that inverse cannot take.
  EXPECT_FLOAT_EQ(A.determinant(), 2 * 12 - 1 * (0 - 1) + 0);
  const Matrix3x3 I = Matrix3x3Multiply(A, A.inverse());
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(I(r, c), r == c ? 1.0f : 0.0f, 1e-6f);
}

TEST_F(FloorModel, StartsUncalibrated) {
  Distance_Controller dc;
  EXPECT_FALSE(dc.isCalibrated());
  // This pins the size of the sensor table, so adding or dropping a camera model means changing
  // the number here.
  EXPECT_EQ(dc.m_sensorDimensions.size(), 18u);
  EXPECT_EQ(dc.m_boardSize, cv::Size(9, 6));
  EXPECT_FLOAT_EQ(dc.m_squareSize, 0.15f);
  // Nothing to project with yet: a plain origin, no exception.
  EXPECT_EQ(dc.world_to_screen_point(cv::Point3f(1, 1, 0)), cv::Point2f(0, 0));
}

TEST_F(FloorModel, CalibrationCornerProjectsOntoItself) {
  // Pixels times focal length over sensor side, both in mm: about 807.6 horizontally and 638.6
  // vertically. The synthetic camera needs the same values calibrate derives for this model, or
  // the solved pose would not match it.
  const float fx = 1280 * 4.0f / 6.34f, fy = 720 * 4.0f / 4.51f;  // CX-D220-LE, 4 mm
  cv::Mat rvec, tvec, K;
  synthetic_camera(fx, fy, rvec, tvec, K);
  const float w = 2.0f, h = 1.5f;
  // The corners run origin, along y, opposite, along x. This is the order calibrate pairs with its
  // world corners; another order would give a different floor.
  const cv::Point2f c0 = project(rvec, tvec, K, {0, 0, 0}), c1 = project(rvec, tvec, K, {0, h, 0}),
                    c2 = project(rvec, tvec, K, {w, h, 0}), c3 = project(rvec, tvec, K, {w, 0, 0});
  Distance_Controller dc;
  ASSERT_TRUE(dc.calibrate("CX-D220-LE", Quad(c0.x, c0.y, c1.x, c1.y, c2.x, c2.y, c3.x, c3.y), w, h));
  EXPECT_TRUE(dc.isCalibrated());
  EXPECT_TRUE(log_contains(LOG_INFO, "Distance_Controller::calibrate focalLength 4000"));
  EXPECT_TRUE(log_contains(LOG_INFO, "FocalLengthInMicrons : 4000"));
  EXPECT_TRUE(log_contains(LOG_INFO, "calculate_camera_matrix: sensorDimensions found for CX-D220-LE, width=6.34"));

  const cv::Point3f world[4] = {{0, 0, 0}, {0, h, 0}, {w, h, 0}, {w, 0, 0}};
  const cv::Point2f screen[4] = {c0, c1, c2, c3};
  // Each corner goes both ways: world to screen through the pose, within half a pixel, and screen
  // to floor through the homography, within a millimetre. The z of 1 is the homogeneous
  // coordinate, not a height.
  for (int i = 0; i < 4; ++i) {
    const cv::Point2f s = dc.world_to_screen_point(world[i]);
    EXPECT_NEAR(s.x, screen[i].x, 0.5f) << i;
    EXPECT_NEAR(s.y, screen[i].y, 0.5f) << i;
    const cv::Point3f f = dc.screen_point_to_world_floor(screen[i]);
    EXPECT_NEAR(f.x, world[i].x, 1e-3f) << i;
    EXPECT_NEAR(f.y, world[i].y, 1e-3f) << i;
    EXPECT_EQ(f.z, 1.0f);
  }
  // A point above the floor lands where the real camera sees it, and above
  // its foot in the image.
  const cv::Point3f head(0.7f, 0.6f, -1.4f);
  // All calibration corners lie on the floor, so a point 1.4 m up tests the pose and the focal
  // lengths together, which the homography alone could not place.
  const cv::Point2f expected = project(rvec, tvec, K, head);
  const cv::Point2f got = dc.world_to_screen_point(head);
  EXPECT_NEAR(got.x, expected.x, 1.0f);
  EXPECT_NEAR(got.y, expected.y, 1.0f);
  // Image y grows downward, so higher up means a smaller y.
  EXPECT_LT(got.y, dc.world_to_screen_point({0.7f, 0.6f, 0}).y);
}

// A first good calibration provides a model that the failed second one could damage.
TEST_F(FloorModel, DegenerateQuadIsRejectedAndKeepsTheModel) {
  Distance_Controller dc;
  ASSERT_TRUE(dc.calibrate("CX-D220-LE", Quad(400, 200, 300, 600, 1000, 620, 900, 170), 2, 1.5f));
  const Matrix3x3 before = dc.homography;
  const cv::Point2f proj = dc.world_to_screen_point({1, 1, 0});
  // Corners 0, 1, 2 on one line.
  EXPECT_FALSE(dc.calibrate("CX-D220-LE", Quad(0, 0, 100, 100, 200, 200, 0, 300), 2, 1.5f));
  EXPECT_TRUE(log_contains(LOG_ERR, "Degenerate Matrix"));
  // The flag drops although the old matrices stay and still project, so callers have to ask
  // isCalibrated and not judge by the output.
  EXPECT_FALSE(dc.isCalibrated());
  for (int i = 0; i < 9; ++i) EXPECT_EQ(dc.homography.p[i], before.p[i]);
  EXPECT_EQ(dc.world_to_screen_point({1, 1, 0}), proj);
}

// One camera model with the sensor size expected for it, in millimetres. The size is given as for
// landscape, long side first, in the portrait case too.
struct IntrinsicsCase {
  const char* model;
  bool portrait;
  float sensorW, sensorH;
};

class Intrinsics : public FloorModel, public ::testing::WithParamInterface<IntrinsicsCase> {};

// In portrait the image width lies along the short side of the sensor, so the sides swap. For
// CX-D230-L this gives fx = 720 * 4 / 3.34 = 862.3 and fy = 1280 * 4 / 5.8 = 882.8.
TEST_P(Intrinsics, FocalLengthInPixelsFromTheSensor) {
  const IntrinsicsCase c = GetParam();
  g_IsPortrait = c.portrait;
  g_StreamWidth = c.portrait ? 720 : 1280;
  g_StreamHeight = c.portrait ? 1280 : 720;
  Distance_Controller dc;
  const Quad q = c.portrait ? Quad(200, 500, 100, 1100, 620, 1100, 520, 500) : Quad(400, 200, 300, 600, 1000, 620, 900, 170);
  // The result is not checked, since only the camera matrix matters here and these quads were not
  // projected from a real pose.
  dc.calibrate(c.model, q, 2, 1.5f);
  ASSERT_FALSE(dc.m_cameraMatrix.empty());
  // at<float> does not convert, so the element type has to be settled before the values are read.
  ASSERT_EQ(dc.m_cameraMatrix.type(), CV_32F);
  const float W = static_cast<float>(g_StreamWidth), H = static_cast<float>(g_StreamHeight);
  const float fx = c.portrait ? W * 4 / c.sensorH : W * 4 / c.sensorW;
  const float fy = c.portrait ? H * 4 / c.sensorW : H * 4 / c.sensorH;
  EXPECT_NEAR(dc.m_cameraMatrix.at<float>(0, 0), fx, 1e-2f);
  EXPECT_NEAR(dc.m_cameraMatrix.at<float>(1, 1), fy, 1e-2f);
  EXPECT_EQ(dc.m_cameraMatrix.at<float>(0, 2), W / 2);
  EXPECT_EQ(dc.m_cameraMatrix.at<float>(1, 2), H / 2);
  EXPECT_EQ(dc.m_cameraMatrix.at<float>(2, 2), 1.0f);
  EXPECT_EQ(cv::countNonZero(dc.m_distCoeffs), 0);
  EXPECT_EQ(dc.m_distCoeffs.cols, 5);
  char line[160];
  snprintf(line, sizeof line, "calculate_camera_matrix: sensorDimensions found for %s, width=%f, height=%f", c.model,
           c.sensorW, c.sensorH);
  EXPECT_TRUE(log_contains(LOG_INFO, line)) << line;
}

// The lookup needs the exact name: wrong case, an extra suffix or an empty name all expect the
// fallback of 6.2 x 3.5 mm.
INSTANTIATE_TEST_SUITE_P(Models, Intrinsics,
                         ::testing::Values(IntrinsicsCase{"CX-D220-V", false, 6.34f, 4.51f},
                                           IntrinsicsCase{"CX-F160-LE", false, 8.84f, 4.86f},
                                           IntrinsicsCase{"CX-F120 Mk III", false, 6.34f, 3.53f},
                                           IntrinsicsCase{"cx-d220-v", false, 6.2f, 3.5f},
                                           IntrinsicsCase{"CX-D220-LE-X", false, 6.2f, 3.5f},
                                           IntrinsicsCase{"", false, 6.2f, 3.5f},
                                           IntrinsicsCase{"CX-D230-L", true, 5.8f, 3.34f}));

TEST_F(FloorModel, MissingFocalLengthFailsTheCameraMatrix) {
  Distance_Controller dc;
  const Quad q(400, 200, 300, 600, 1000, 620, 900, 170);
  ASSERT_TRUE(dc.calibrate("CX-D220-LE", q, 2, 1.5f));
  // A plain cv::Mat copy shares its data and would follow a write into the matrix, so the
  // comparison below needs a clone.
  const cv::Mat K = dc.m_cameraMatrix.clone();
  profile.focal_length_um.reset();
  // Changing the member alone reaches nobody; the profile has to be installed again.
  camplatform::set_device_profile(profile);
  EXPECT_FALSE(dc.calibrate("CX-D220-LE", q, 2, 1.5f));
  EXPECT_TRUE(log_contains(LOG_ERR, "Failed to calculate camera matrix"));
  EXPECT_TRUE(log_contains(LOG_ERR, "focal_length_um"));
  EXPECT_TRUE(dc.isCalibrated());  // left as it was
  EXPECT_EQ(cv::norm(K, dc.m_cameraMatrix), 0.0);

  // On a new controller the same failure leaves the flag false, which shows that it is kept and
  // not set.
  Distance_Controller fresh;
  EXPECT_FALSE(fresh.calibrate("CX-D220-LE", q, 2, 1.5f));
  EXPECT_FALSE(fresh.isCalibrated());
}

}  // namespace
