// The defaults the package declares for the parameters the program creates
// (docs/rooms.md gives the reasons), and that a stored value outlives them.
#include <gtest/gtest.h>

#include "app/state/app_state.h"
#include "settings/parameter_controller.h"
#include "tests/support/test_support.h"

namespace {

TEST(PackageDefaults, AFreshInstallGetsThemAndAStoredValueIsKept) {
  ostrel_test::TempDir dir("defaults");
  ostrel_test::use_test_profile(dir.path());
  parameter_controller c;
  c.init_controller("ostrel");
  EXPECT_FLOAT_EQ(c.get_gfloat_parameter("Sensitivity"), 0.15f);
  EXPECT_EQ(c.get_gint_parameter("MaxDisappeared"), 2);
  EXPECT_EQ(c.get_gint_parameter("OutOfBedSeconds"), 8);

  c.set_guint_parameter("MaxDisappeared", 5);
  c.set_gfloat_parameter("Sensitivity", 0.4f);
  c.set_guint_parameter("OutOfBedSeconds", 0);
  parameter_controller again;
  again.init_controller("ostrel");
  EXPECT_EQ(again.get_gint_parameter("MaxDisappeared"), 5);
  EXPECT_FLOAT_EQ(again.get_gfloat_parameter("Sensitivity"), 0.4f);
  EXPECT_EQ(again.get_gint_parameter("OutOfBedSeconds"), 0);
}

}  // namespace
