/*
 * Checks cam_optics_get_focal_length against an installed device profile: a focal length that is
 * set comes back unchanged with no error, and an absent one gives FALSE, an error of the optics
 * domain that names the field, and an untouched output.
 */
#include "platform/optics/cam_optics.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

TEST(CamOptics, ReportsTheProfileFocalLength) {
  ostrel_test::TempDir dir;
  camplatform::DeviceProfile p = ostrel_test::use_test_profile(dir.path());
  p.focal_length_um = 2800;
  camplatform::set_device_profile(p);
  gint f = 0;
  GError* error = nullptr;
  ASSERT_TRUE(cam_optics_get_focal_length(&f, &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(f, 2800);
}

TEST(CamOptics, MissingFocalLengthIsAnError) {
  ostrel_test::TempDir dir;
  camplatform::DeviceProfile p = ostrel_test::use_test_profile(dir.path());
  p.focal_length_um.reset();
  camplatform::set_device_profile(p);
  // A start value that tells an untouched output from one overwritten with zero.
  gint f = -7;
  GError* error = nullptr;
  EXPECT_FALSE(cam_optics_get_focal_length(&f, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, CAM_OPTICS_ERROR, CAM_OPTICS_UNAVAILABLE_ERROR));
  EXPECT_NE(std::string(error->message).find("focal_length_um"), std::string::npos);
  g_clear_error(&error);
  EXPECT_EQ(f, -7);
}
