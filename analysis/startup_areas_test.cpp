// Start-up of the scene analysis: the stored corners become the area
// polygons, and the stored floor calibration the floor model.
#include <gtest/gtest.h>
#include <syslog.h>

#include "analysis/areas/area_of_interest.h"
#include "app/app_main.h"
#include "app/state/app_state.h"
#include "geometry/distance_controller.h"
#include "platform/log/cam_log.h"
#include "settings/parameter_controller.h"
#include "tests/support/test_support.h"

namespace {

using camplatform::log_contains;

// Runs the parameter and floor model start-up on a temporary device profile and checks the
// process-wide objects it fills. SetUp puts new area and distance objects into the globals, so a
// polygon or calibration from an earlier test can't satisfy a check, and starts the log capture
// that log_contains reads. Each test loads the stored parameters first; a test that needs other
// calibration values overwrites them afterwards and before init_3D.
class StartupAreas : public ::testing::Test {
 protected:
  void SetUp() override {
    profile = ostrel_test::use_test_profile(dir.path());
    g_AreaofInterest = area_of_interest();
    g_DistanceController = Distance_Controller();
    g_StreamWidth = 1280;
    g_StreamHeight = 720;
    g_IsPortrait = false;
    camplatform::log_capture_start();
  }
  void TearDown() override { camplatform::log_capture_stop(); }

  // Copies without a length check, so the list must fit the array. The tests pass eight values: x,
  // y pairs for P0 to P3.
  void set_calibration(std::initializer_list<int> c) { std::copy(c.begin(), c.end(), g_DetectionParams.i_FallCalibration); }

  ostrel_test::TempDir dir;
  // Kept so that a test can change one field and install the profile again.
  camplatform::DeviceProfile profile;
};

TEST_F(StartupAreas, StoredCornersBecomeThePolygonsAndTheFloorModel) {
  init_parameter_controller();
  ASSERT_TRUE(g_ParameterController.is_open());
  const DetectionParams& d = g_DetectionParams;
  const int* beds[] = {d.i_Detection1, d.i_Detection2, d.i_Detection3};
  const bool active[] = {d.b_Detection1Active, d.b_Detection2Active, d.b_Detection3Active};
  for (int n = 1; n <= 3; ++n) {
    const t_Polygon bed = g_AreaofInterest.get_detection(n);
    // Must stop the test on a mismatch, because the loop below indexes corners 0 to 3.
    ASSERT_EQ(bed.size(), 4u);
    for (int k = 0; k < 4; ++k) {
      // Corners are stored flat: corner 2 of a bed is at indexes 4 (x) and 5 (y).
      EXPECT_EQ(bed[k].x, beds[n - 1][2 * k]);
      EXPECT_EQ(bed[k].y, beds[n - 1][2 * k + 1]);
    }
    EXPECT_EQ(g_AreaofInterest.get_detection_active(n), active[n - 1]);
  }
  // 8 gives eight points, 5 to 7 give six, and 4 or fewer give four.
  const size_t floorPoints = d.i_FloorControlPoints == 8 ? 8 : d.i_FloorControlPoints > 4 ? 6 : 4;
  EXPECT_EQ(g_AreaofInterest.get_floor().size(), floorPoints);

  // The stored calibration, whatever it is, calibrates a first start.
  EXPECT_TRUE(init_3D());
  EXPECT_TRUE(g_DistanceController.isCalibrated());
}

TEST_F(StartupAreas, FloorQuadTakesThePointsAsP0P3P2P1) {
  init_parameter_controller();
  set_calibration({210, 180, 410, 180, 360, 290, 95, 280});
  g_DetectionParams.f_WRectM = 2.0f;
  g_DetectionParams.f_HRectM = 1.5f;
  ASSERT_TRUE(init_3D());
  EXPECT_TRUE(log_contains(LOG_INFO, "Calibrating... source(210, 180, 95, 280, 360, 290, 410, 180) target(0, 0, 0, 1, 2, 1, 2, 0)"));
  EXPECT_TRUE(log_contains(LOG_INFO, "calculate_camera_matrix: sensorDimensions found for CX-D220-LE"));
  // P0 is the rectangle's origin, P1 its far end along the width.
  const cv::Point3f p0 = g_DistanceController.screen_point_to_world_floor({210, 180});
  const cv::Point3f p1 = g_DistanceController.screen_point_to_world_floor({410, 180});
  EXPECT_NEAR(p0.x, 0, 1e-3);
  EXPECT_NEAR(p0.y, 0, 1e-3);
  EXPECT_NEAR(p1.x, 2, 1e-3);
  EXPECT_NEAR(p1.y, 0, 1e-3);
}

TEST_F(StartupAreas, UnusableCalibrationFailsStartUp) {
  init_parameter_controller();
  // (10, 20), (70, 80), (50, 60): the first three corners of the quad on one line.
  set_calibration({10, 20, 30, 40, 50, 60, 70, 80});
  EXPECT_FALSE(init_3D());
  EXPECT_TRUE(log_contains(LOG_ERR, "Degenerate Matrix"));

  // A usable quad again, so the failure below comes from the missing focal length alone.
  set_calibration({210, 180, 410, 180, 360, 290, 95, 280});
  profile.focal_length_um.reset();
  camplatform::set_device_profile(profile);
  EXPECT_FALSE(init_3D());
  EXPECT_TRUE(log_contains(LOG_ERR, "Failed to calculate camera matrix"));
}

}  // namespace
