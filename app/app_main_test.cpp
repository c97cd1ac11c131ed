// The application as a process: start-up, the main loop, and how it stops.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <gio/gio.h>

#include "tests/support/app_process.h"
#include "tests/support/notify_socket.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

struct AppFixture : ::testing::Test {
  ostrel_test::TempDir dir{"app"};
  std::string profile = dir.file("profile.json");
  std::string state = dir.file("state");
  const std::string exe = std::string(OSTREL_BINARY_DIR) + "/ostrel";

  void write_profile(const std::string& extra = "", int port = 0, bool lens = true) {
    std::ofstream out(profile);
    out << "{\"state_dir\": \"" << state << "\", \"package_dir\": \"" << ostrel_test::package_dir() << "\","
        << " \"http\": {\"port\": " << (port ? port : ostrel_test::free_loopback_port()) << "}," << extra
        << " \"product_name\": \"CX-D220-LE\", " << (lens ? "\"focal_length_um\": 4000, " : "")
        << "\"inference_threads\": 2,"
        << " \"video\": {\"kind\": \"file\", \"location\": \"/usr/share/doc/opencv-doc/examples/data/vtest.avi\"}}";
  }
};

// SIGTERM (a service manager) and SIGINT (Ctrl+C) stop it the same way.
TEST_F(AppFixture, StartsRunsAndStopsCleanlyOnSigtermAndSigint) {
  write_profile();
  for (int sig : {SIGTERM, SIGINT}) {
    ostrel_test::AppProcess app(exe, profile);
    ASSERT_TRUE(app.wait_for_line("cam_http: listening on", 120s)) << app.output();
    EXPECT_TRUE(app.wait_for_line("find_rotation_parameter: About to return rotation number: 0", 1s));
    EXPECT_TRUE(app.wait_for_line("OpenCV version: ", 1s));
    std::this_thread::sleep_for(1200ms);  // a few analysis ticks
    app.signal(sig);
    EXPECT_EQ(app.wait_exit(30s), 0) << strsignal(sig) << "\n" << app.output();
  }
}

// Under systemd (Type=notify): ready once it serves, the watchdog's ping at
// each cycle, none while the program is held, stopping on SIGTERM.
TEST_F(AppFixture, TellsTheServiceManagerReadyEachCycleAndStopping) {
  write_profile();
  ostrel_test::NotifySocket manager;
  ostrel_test::AppProcess app(exe, profile, {}, {manager.env(), "WATCHDOG_USEC=30000000"});
  ASSERT_TRUE(manager.wait_for("READY=1", 120s)) << app.output();
  EXPECT_NE(app.output().find("cam_http: listening on"), std::string::npos) << "ready before it serves";
  EXPECT_EQ(manager.count("WATCHDOG=1"), 0) << "a ping before the first cycle";
  for (int ping = 0; ping < 3; ++ping) ASSERT_TRUE(manager.wait_for("WATCHDOG=1", 30s)) << ping << app.output();
  app.signal(SIGSTOP);  // the cycle is held
  while (manager.next(300ms)) {
  }
  EXPECT_FALSE(manager.next(2s).has_value());
  app.signal(SIGCONT);
  EXPECT_TRUE(manager.wait_for("WATCHDOG=1", 30s));
  app.signal(SIGTERM);
  EXPECT_TRUE(manager.wait_for("STOPPING=1", 30s));
  EXPECT_EQ(app.wait_exit(30s), 0) << app.output();
}

TEST_F(AppFixture, APortInUseStopsStartUp) {
  // Another program holds the port.
  GError* error = nullptr;
  GSocket* holder = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  ASSERT_NE(holder, nullptr);
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* any_port = g_inet_socket_address_new(lo, 0);
  ASSERT_TRUE(g_socket_bind(holder, any_port, FALSE, &error));
  ASSERT_TRUE(g_socket_listen(holder, &error));
  GSocketAddress* bound = g_socket_get_local_address(holder, &error);
  const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  write_profile("", port);
  ostrel_test::AppProcess app(exe, profile);
  const int rc = app.wait_exit(120s);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -2000);
  EXPECT_NE(app.output().find(":" + std::to_string(port) + ": Address already in use"), std::string::npos)
      << app.output();
  EXPECT_NE(app.output().find("Failed to start the web server"), std::string::npos) << app.output();
  g_object_unref(bound);
  g_object_unref(any_port);
  g_object_unref(lo);
  g_object_unref(holder);
}

TEST_F(AppFixture, AProfileWithoutTheLensIsNamedBeforeAnythingLoads) {
  write_profile("", 0, false);
  ostrel_test::AppProcess app(exe, profile);
  const int rc = app.wait_exit(60s);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -2000);
  EXPECT_NE(app.output().find("focal_length_um"), std::string::npos) << app.output();
  EXPECT_EQ(app.output().find("Failed init_3D"), std::string::npos) << app.output();
  EXPECT_EQ(app.output().find("OpenCV version"), std::string::npos) << "stopped before the models load";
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
