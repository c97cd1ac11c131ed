// The application as a process: start-up, the main loop, and how it stops.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>

#include <fstream>

#include "tests/support/app_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

struct AppFixture : ::testing::Test {
  ostrel_test::TempDir dir{"app"};
  std::string profile = dir.file("profile.json");
  std::string state = dir.file("state");
  const std::string exe = std::string(OSTREL_BINARY_DIR) + "/ostrel";

  void write_profile(const std::string& extra = "") {
    std::ofstream out(profile);
    out << "{\"state_dir\": \"" << state << "\", \"package_dir\": \"" << ostrel_test::package_dir() << "\","
        << " \"http\": {\"port\": " << ostrel_test::free_loopback_port() << "}," << extra
        << " \"product_name\": \"CX-D220-LE\", \"focal_length_um\": 4000, \"inference_threads\": 2,"
        << " \"video\": {\"kind\": \"file\", \"location\": \"/usr/share/doc/opencv-doc/examples/data/vtest.avi\"}}";
  }
};

TEST_F(AppFixture, StartsRunsAndStopsCleanlyOnSigterm) {
  write_profile();
  ostrel_test::AppProcess app(exe, profile);
  ASSERT_TRUE(app.wait_for_line("cam_http: listening on", 120s)) << app.output();
  EXPECT_TRUE(app.wait_for_line("find_rotation_parameter: About to return rotation number: 0", 1s));
  EXPECT_TRUE(app.wait_for_line("OpenCV version: ", 1s));
  std::this_thread::sleep_for(1200ms);  // a few analysis ticks
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(30s), 0) << app.output();
}

TEST_F(AppFixture, SettingsSurviveARestart) {
  write_profile();
  for (int run = 0; run < 2; ++run) {
    ostrel_test::AppProcess app(exe, profile);
    ASSERT_TRUE(app.wait_for_line("cam_http: listening on", 120s)) << app.output();
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait_exit(30s), 0) << app.output();
    // A second start finds every parameter in place and complains of none.
    EXPECT_EQ(app.output().find("Failed to add parameter"), std::string::npos) << app.output();
  }
}

TEST_F(AppFixture, ADamagedSettingsDatabaseStopsStartUpAndIsKept) {
  write_profile();
  g_mkdir_with_parents(state.c_str(), 0700);
  {
    std::ofstream out(state + "/parameters.sqlite");
    out << std::string(4096, 'z');
  }
  ostrel_test::AppProcess app(exe, profile);
  int rc = app.wait_exit(60s);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -2000);
  EXPECT_NE(app.output().find("damaged or not a database"), std::string::npos) << app.output();
  EXPECT_NE(app.output().find("Failed init_parameter_controller"), std::string::npos) << app.output();
  std::ifstream in(state + "/parameters.sqlite");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string(4096, 'z'));
}

TEST_F(AppFixture, AWrongProfileFieldIsNamed) {
  {
    std::ofstream out(profile);
    out << R"({"rotation": 45})";
  }
  ostrel_test::AppProcess app(exe, profile);
  EXPECT_EQ(app.wait_exit(30s), 2);
  EXPECT_NE(app.output().find("\"rotation\""), std::string::npos) << app.output();
}

}  // namespace
