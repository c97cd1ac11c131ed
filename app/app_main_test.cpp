// The application as a process: start-up, the main loop, and how it stops.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <gio/gio.h>

#include "platform/param/cam_param.h"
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

// Only the engine the profile chooses is loaded: a room on oneDNN maps no
// libtorch (its libraries and registry are about 150 MB), one on torch
// opens the torch engine's module.
TEST_F(AppFixture, OnlyTheChosenEngineIsLoaded) {
  const struct {
    const char* engine;
    bool torch;
  } cases[] = {{"onednn", false}, {"torch", true}};
  for (const auto& c : cases) {
    write_profile(std::string("\"inference_engine\": \"") + c.engine + "\",");
    ostrel_test::AppProcess app(exe, profile);
    ASSERT_TRUE(app.wait_for_line(std::string("infer: ") + c.engine + " engine (fp32) with", 120s)) << app.output();
    std::ifstream in("/proc/" + std::to_string(app.pid()) + "/maps");
    std::stringstream maps;
    maps << in.rdbuf();
    ASSERT_TRUE(app.wait_for_line("cam_http: listening on", 120s)) << app.output();
    EXPECT_EQ(maps.str().find("/libtorch_cpu.so") != std::string::npos, c.torch) << c.engine;
    EXPECT_EQ(maps.str().find("/torch-engine.so") != std::string::npos, c.torch) << c.engine;
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(30s), 0) << c.engine << "\n" << app.output();
  }
}

// Under systemd (Type=notify): ready once it serves, the watchdog's ping at
// each cycle, none while the program is held, stopping on SIGTERM.
TEST_F(AppFixture, TellsTheServiceManagerReadyEachCycleAndStopping) {
  const int port = ostrel_test::free_loopback_port();
  write_profile("", port);
  ostrel_test::NotifySocket manager;
  ostrel_test::AppProcess app(exe, profile, {}, {manager.env(), "WATCHDOG_USEC=30000000"});
  ASSERT_TRUE(manager.wait_for("READY=1", 120s)) << app.output();
  {  // ready only once it serves: the port takes a connection at once
    GSocketClient* client = g_socket_client_new();
    GError* error = nullptr;
    GSocketConnection* connection =
        g_socket_client_connect_to_host(client, "127.0.0.1", static_cast<guint16>(port), nullptr, &error);
    EXPECT_NE(connection, nullptr) << "ready before it serves: " << (error ? error->message : "");
    g_clear_error(&error);
    if (connection) g_object_unref(connection);
    g_object_unref(client);
  }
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

// How often text occurs in the program's log so far.
int occurrences(ostrel_test::AppProcess& app, const std::string& text) {
  const std::string out = app.output();
  int n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

// Waits until text occurs more than `than` times.
bool wait_for_more(ostrel_test::AppProcess& app, const std::string& text, int than, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (occurrences(app, text) > than) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A room camera on RTSP that goes away (powered off) and comes back: the
// event "Video Stream Inaccessible" starts and stops, and the analysis has
// frames again after. (The camera serves a recording of some seconds from
// its start to each client, so the program may see it end and reconnect
// meanwhile; the counts below hold whatever happens in between.)
TEST_F(AppFixture, AnRtspCameraThatGoesAwayAndComesBack) {
  const std::string kStarted = "Starting event Video Stream Inaccessible";
  const std::string kStopped = "Stopping event Video Stream Inaccessible";
  const int camera_port = ostrel_test::free_loopback_port();
  const std::string server = std::string(OSTREL_BINARY_DIR) + "/ostrel-rtsp-test-server";
  const std::vector<std::string> serve = {std::to_string(camera_port), ostrel_test::testdata("rooms/S3_Fall_01.mp4")};
  {
    std::ofstream out(profile);
    out << "{\"state_dir\": \"" << state << "\", \"package_dir\": \"" << ostrel_test::package_dir() << "\","
        << " \"http\": {\"port\": " << ostrel_test::free_loopback_port() << "}, \"focal_length_um\": 4000,"
        << " \"inference_threads\": 2, \"video\": {\"kind\": \"uri\", \"location\": \"rtsp://nurse:S3cret@127.0.0.1:"
        << camera_port << "/room\", \"rtsp_transport\": \"tcp\", \"rtsp_latency_ms\": 200}}";
  }
  // The installer has accepted the licence: the cycle analyses frames.
  ostrel_test::use_test_profile(state);
  CamParam* params = cam_param_new("ostrel", nullptr);
  ASSERT_NE(params, nullptr);
  ASSERT_TRUE(cam_param_add(params, "EulaAccepted", "true", "bool", nullptr));
  cam_param_free(params);

  auto camera = std::make_unique<ostrel_test::AppProcess>(server, "", serve);
  ASSERT_TRUE(camera->wait_for_line("serving", 30s)) << camera->output();
  ostrel_test::AppProcess app(exe, profile);
  ASSERT_TRUE(app.wait_for_line("cam_http: listening on", 120s)) << app.output();
  ASSERT_TRUE(app.wait_for_line("RTSP source over tcp, latency 200 ms", 30s)) << app.output();
  std::this_thread::sleep_for(2s);

  // Powered off.
  const int started = occurrences(app, kStarted);
  const int back = occurrences(app, "video is back");
  camera->signal(SIGKILL);
  camera.reset();
  ASSERT_TRUE(wait_for_more(app, kStarted, started, 60s)) << app.output();
  const int stopped = occurrences(app, kStopped);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(occurrences(app, kStopped), stopped) << "no frames without the camera";

  // Back.
  camera = std::make_unique<ostrel_test::AppProcess>(server, "", serve);
  ASSERT_TRUE(camera->wait_for_line("serving", 30s)) << camera->output();
  ASSERT_TRUE(wait_for_more(app, kStopped, stopped, 90s)) << app.output();
  EXPECT_GT(occurrences(app, "vidstream: channel 1 video is back (uri rtsp://nurse@127.0.0.1:"), back) << app.output();
  EXPECT_EQ(app.output().find("S3cret"), std::string::npos) << "the password in the log";
  app.signal(SIGTERM);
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
