// The Debian packages as a site gets them: made by CPack from the install
// rules, with run-time dependencies only, unpacked into a fresh root, and
// the programs started from there (the smoke checks of each tool, a
// replayed fall, the camera and the station serving and telling systemd).
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/device/device_profile.h"
#include "platform/http/http_test_client.h"
#include "tests/support/app_process.h"
#include "tests/support/notify_socket.h"
#include "tests/support/test_support.h"
#include "ward/ward_config.h"

namespace {

using namespace std::chrono_literals;

// Builds the packages once with CPack, unpacks them into a temporary root and checks them from
// outside: control fields, file layout, units, and the programs run from that root. Commands that
// run to an end go through one helper that returns the exit status and both output streams, so a
// failed expectation can print what the command said. The suite setup fills static members with
// the build log, the package paths and the root; the per-test setup asserts on them before a test
// body runs. The tests share that one root and some add files to it, so it holds only package
// files just at the start.
struct Result {
  // Stays -1 when the program could not be started or did not exit by itself, so a comparison with
  // 0 fails in both cases.
  int status = -1;
  std::string out, err;
};

// Runs a program to its end; env: "NAME=VALUE" settings besides the test's own.
Result run(const std::vector<std::string>& args, const std::string& input = "",
           const std::vector<std::string>& env = {}) {
  Result r;
  // argv borrows the text of args, which outlives this call; the closing null pointer marks the
  // end of the list for the spawn.
  std::vector<const gchar*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // All three streams are pipes because the communicate call below can feed and collect only piped
  // streams.
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(GSubprocessFlags(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  for (const auto& setting : env) {
    // The cut is at the first '=', so a value may hold more of them: "A=b=c" sets A to "b=c". Each
    // entry needs at least one.
    const size_t eq = setting.find('=');
    g_subprocess_launcher_setenv(launcher, setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), TRUE);
  }
  GError* e = nullptr;
  GSubprocess* p = g_subprocess_launcher_spawnv(launcher, argv.data(), &e);
  // Released before the result is looked at, so the failure path and the normal path both leave no
  // launcher behind.
  g_object_unref(launcher);
  if (!p) {
    // A program that is missing or not executable ends here: status keeps its -1 and err carries
    // the reason.
    r.err = e->message;
    g_clear_error(&e);
    return r;
  }
  gchar *out = nullptr, *err = nullptr;
  // Writes the input, closes stdin and drains both output pipes together. Reading one pipe to its
  // end before the other could block for good once the child fills the second. Errors are not
  // collected, so out and err may stay null and are turned into empty strings below.
  g_subprocess_communicate_utf8(p, input.c_str(), nullptr, &out, &err, nullptr);
  r.out = out ? out : "";
  r.err = err ? err : "";
  g_free(out);
  g_free(err);
  // An exit status exists only after a normal exit; a program ended by a signal is reported as -1.
  r.status = g_subprocess_get_if_exited(p) ? g_subprocess_get_exit_status(p) : -1;
  g_object_unref(p);
  return r;
}

// Asks dpkg-deb for one control field and cuts the closing newlines, so "ostrel\n" compares equal
// to "ostrel".
std::string field(const std::string& deb, const std::string& name) {
  Result r = run({"dpkg-deb", "-f", deb, name});
  EXPECT_EQ(r.status, 0) << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// The packages, made once for every test of this program.
class Packages : public ::testing::Test {
 protected:
  // Runs once before the first test. Failures are kept in made_ and unpacked_ instead of being
  // asserted here; SetUp turns them into a failure of each test, with the log.
  static void SetUpTestSuite() {
    dir_ = new ostrel_test::TempDir("packages");
    const Result r = run({"cpack", "--config", std::string(OSTREL_BINARY_DIR) + "/CPackConfig.cmake", "-B",
                       dir_->file("out")});
    made_ = r.status == 0;
    log_ = r.out + r.err;
    root_ = dir_->file("root");
    // Without packages debs_ stays empty and no root is made; SetUp stops at made_ before anything
    // uses them.
    if (!made_) return;
    // This order fixes the indices the tests use: debs_[0] is ostrel, debs_[1] ostrel-ward,
    // debs_[2] ostrel-models. A directory listing has no such order, hence one pass for each name.
    for (const char* name : {"ostrel", "ostrel-ward", "ostrel-models"}) {
      // The underscore ends the package name, so "ostrel_" does not also match a file that begins
      // with "ostrel-ward_".
      gchar* pattern = g_strdup_printf("%s_", name);
      GDir* d = g_dir_open(dir_->file("out").c_str(), 0, nullptr);
      while (const gchar* f = d ? g_dir_read_name(d) : nullptr)
        if (g_str_has_prefix(f, pattern) && g_str_has_suffix(f, ".deb")) debs_.push_back(dir_->file("out/") + f);
      if (d) g_dir_close(d);
      g_free(pattern);
    }
    // The fresh root: nothing but what the packages hold.
    g_mkdir_with_parents(root_.c_str(), 0755);
    // run stands left of the &&, so the remaining packages are still unpacked after a failure,
    // while a single failure keeps unpacked_ false. With -x only the files are extracted; no
    // maintainer script runs.
    for (const auto& deb : debs_) unpacked_ = run({"dpkg-deb", "-x", deb, root_}).status == 0 && unpacked_;
  }
  // dir_ is a plain pointer so that the directory object ends here, after the last test, and not
  // at some point of static destruction.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The order matters: a failed build is reported with its log before the count is checked, and
  // exactly three packages make debs_[0] to debs_[2] valid in the tests.
  void SetUp() override {
    ASSERT_TRUE(ostrel_test::models_installed());
    ASSERT_TRUE(made_) << log_;
    ASSERT_EQ(debs_.size(), 3u) << log_;
    ASSERT_TRUE(unpacked_);
  }
  // Plain concatenation, so path has to begin with '/'.
  static std::string in_root(const std::string& path) { return root_ + path; }
  // The tools' camera: two inference threads (tests share the machine) and
  // no package_dir, so the package is the root's.
  // engine: the profile's inference_engine (none: the default).
  static std::vector<std::string> tool_env(const std::string& engine = "") {
    // The engine is part of the file name (tools.json, toolstorch.json), so the profile of one
    // engine does not overwrite that of another.
    const std::string profile = dir_->file("tools" + engine + ".json");
    // The stream is a temporary: it is closed at the end of the statement, so the file is complete
    // before a program reads it.
    std::ofstream(profile) << "{\"product_name\": \"CX-D210-LE\", \"focal_length_um\": 4950, \"inference_threads\": 2"
                           << (engine.empty() ? "" : ", \"inference_engine\": \"" + engine + "\"") << "}";
    return {"CAM_DEVICE_PROFILE=" + profile};
  }

  static inline ostrel_test::TempDir* dir_ = nullptr;
  // unpacked_ starts true because the results of the unpacking are and-ed into it; made_ has to be
  // earned.
  static inline bool made_ = false, unpacked_ = true;
  static inline std::string log_, root_;
  static inline std::vector<std::string> debs_;
};

TEST_F(Packages, DependOnWhatRunsOnlyAndInstallOnThisSystem) {
  // A name counts only as a whole word of the dependency list: "libfoo-dev (>= 1)" is found,
  // "gcc-12-base" is not, since a '-' follows "gcc".
  const std::regex build_only("(^|[ ,|])(\\S+-dev|cmake|ninja-build|build-essential|g\\+\\+|gcc|npm|nodejs|python3\\S*|"
                              "chromium|googletest|opencv-doc)( |,|$)");
  for (const auto& deb : debs_) {
    const std::string depends = field(deb, "Depends");
    EXPECT_FALSE(std::regex_search(depends, build_only)) << deb << ": " << depends;
  }
  EXPECT_EQ(field(debs_[0], "Package"), "ostrel");
  // "(= " asks for an exact version, which ties the program to the models packaged with it.
  EXPECT_NE(field(debs_[0], "Depends").find("ostrel-models (= "), std::string::npos);
  EXPECT_NE(field(debs_[0], "Depends").find("gstreamer1.0-plugins-good"), std::string::npos);
  EXPECT_NE(field(debs_[0], "Depends").find("libtorch"), std::string::npos) << "dpkg-shlibdeps found the libraries";
  EXPECT_EQ(field(debs_[2], "Architecture"), "all");
  // apt resolves every dependency against this system's archive.
  std::vector<std::string> apt = {"apt-get", "install", "--simulate", "-q", "--no-install-recommends"};
  // The paths hold a slash, by which apt-get tells a local package file from a package name. With
  // --simulate nothing is installed.
  for (const auto& deb : debs_) apt.push_back(deb);
  const Result r = run(apt);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The space after the name keeps the lines of ostrel-ward and ostrel-models from satisfying
  // this.
  EXPECT_NE(r.out.find("Inst ostrel "), std::string::npos) << r.out;
}

TEST_F(Packages, HoldTheLayoutOfASite) {
  for (const char* path : {"/usr/bin/ostrel", "/usr/bin/ostrel-http-passwd", "/usr/bin/ostrel-pose",
                           "/usr/bin/ostrel-replay", "/usr/bin/ostrel-ward", "/usr/lib/ostrel/torch-engine.so",
                           "/lib/systemd/system/ostrel@.service",
                           "/lib/systemd/system/ostrel-ward.service", "/etc/ostrel/ward.json",
                           "/etc/ostrel/room.json.example", "/usr/lib/sysusers.d/ostrel.conf",
                           "/usr/local/packages/ostrel/manifest.json", "/usr/local/packages/ostrel/html/index.html",
                           "/usr/share/ostrel-ward/web/index.html", "/usr/share/doc/ostrel/operations.md"})
    EXPECT_TRUE(g_file_test(in_root(path).c_str(), G_FILE_TEST_EXISTS)) << path;
  int models = 0;
  // A directory that cannot be opened leaves the count at 0, and the expectation below fails.
  GDir* d = g_dir_open(in_root("/usr/local/packages/ostrel").c_str(), 0, nullptr);
  while (const gchar* f = d ? g_dir_read_name(d) : nullptr) models += g_str_has_suffix(f, ".tflite");
  if (d) g_dir_close(d);
  EXPECT_EQ(models, 4) << "the package's two pose models, the single-person and the multi-person model";
  // The configuration shipped is one the programs take.
  std::ifstream example(in_root("/etc/ostrel/room.json.example"));
  std::stringstream text;
  text << example.rdbuf();
  // The base directory is the one the file has on a site, not its place under the root. Parsing
  // does not open the files that the profile names.
  EXPECT_NO_THROW(camplatform::parse_device_profile(text.str(), "room.json.example", "/etc/ostrel"));
  EXPECT_NO_THROW(ward::load_config(in_root("/etc/ostrel/ward.json")));
  EXPECT_NE(field(debs_[1], "Package").find("ostrel-ward"), std::string::npos);
}

// systemd reads the units as the fresh root holds them, beside the host's
// own units (the targets they name).
TEST_F(Packages, TheUnitsVerify) {
  if (!g_find_program_in_path("systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  // The "/." copies the contents of the host's directory, and --no-clobber keeps the unit from the
  // package where the host has one of the same name. The copies stay in the shared root for later
  // tests.
  ASSERT_EQ(run({"cp", "-r", "--no-clobber", "/lib/systemd/system/.", in_root("/lib/systemd/system/")}).status, 0);
  // The camera's unit file is the template ostrel@.service, so it is verified through an instance,
  // here room-12.
  for (const char* unit : {"ostrel@room-12.service", "ostrel-ward.service"}) {
    const Result r = run({"systemd-analyze", "verify", "--root=" + root_, unit});
    EXPECT_EQ(r.status, 0) << unit << "\n" << r.out << r.err;
    // Warnings can come with exit status 0, so stderr has to be empty as well.
    EXPECT_EQ(r.err, "") << unit;
  }
}

TEST_F(Packages, TheToolsRunFromTheRoot) {
  Result r = run({in_root("/usr/bin/ostrel-ward"), "--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("usage: ostrel-ward --config FILE"), std::string::npos) << r.out;
  r = run({in_root("/usr/bin/ostrel-replay"), "--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("usage: ostrel-replay"), std::string::npos) << r.out;
  const std::string logins = dir_->file("logins");
  // The password goes in twice, one line each, as entry and repetition.
  r = run({in_root("/usr/bin/ostrel-http-passwd"), "--file", logins, "nurse"}, "Ward-Test-4411\nWard-Test-4411\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::ifstream in(logins);
  std::string line;
  std::getline(in, line);
  // rfind with position 0 matches only at the start of the line; what follows the colon is not
  // checked.
  EXPECT_EQ(line.rfind("nurse:", 0), 0u) << line;
  // The people of a picture, with the installed models, on each engine:
  // the torch engine from the root's module.
  for (const char* engine : {"", "torch"}) {
    r = run({in_root("/usr/bin/ostrel-pose"), "/usr/share/doc/opencv-doc/examples/data/basketball1.png"}, "",
            tool_env(engine));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"people\""), std::string::npos) << r.out;
    // The profile gives no package_dir, so this path in the log shows that the default beside the
    // executable was taken.
    EXPECT_NE(r.err.find(in_root("/usr/local/packages/ostrel/")), std::string::npos) << "models of the root: " << r.err;
  }
  // r still holds the last pass of the loop, so "torch" has to stay the last engine in the list.
  EXPECT_NE(r.err.find("infer: engine module " + in_root("/usr/lib/ostrel/torch-engine.so")), std::string::npos)
      << r.err;
}

// One recording through the installed replay: the fall is raised.
TEST_F(Packages, AReplayedFallFromTheRoot) {
  const std::string events = dir_->file("events.jsonl");
  const Result r = run({in_root("/usr/bin/ostrel-replay"), ostrel_test::testdata("rooms/S3_Fall_01.mp4"), "--settings",
                     std::string(OSTREL_SOURCE_DIR) + "/tests/rooms/S3-1280x720.json", "--hold-last", "8", "--events",
                     events},
                        "", tool_env());
  // Prints at most the last 3000 characters of the log: with 5000 the text starts at 2000, with
  // 100 at 0.
  ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  std::ifstream in(events);
  std::stringstream ss;
  ss << in.rdbuf();
  // The text is matched without spaces and in this field order, so a change in how the events are
  // written shows up here.
  EXPECT_NE(ss.str().find("\"event\":\"Fall Detected\",\"active\":true"), std::string::npos) << ss.str();
}

// The camera and the station as their units start them: ready, pinging,
// serving their pages behind a login, stopping on SIGTERM.
TEST_F(Packages, TheCameraAndTheStationServeFromTheRoot) {
  // Takes the place of the folder that systemd would make for the service and hand over in
  // STATE_DIRECTORY.
  const std::string state = in_root("/var/lib/ostrel/room-12");
  g_mkdir_with_parents(state.c_str(), 0750);
  const int camera_port = ostrel_test::free_loopback_port();
  const std::string profile = dir_->file("room-12.json");
  // Neither state_dir nor package_dir is set, so the run depends on both defaults: STATE_DIRECTORY
  // and the package beside the executable.
  std::ofstream(profile) << "{\"camera_id\": \"room-12\", \"http\": {\"port\": " << camera_port
                         << "}, \"focal_length_um\": 4000, \"inference_threads\": 2, \"video\": {\"kind\": \"file\", "
                            "\"location\": \""
                         << ostrel_test::testdata("rooms/S1_ADL_10.mp4") << "\"}}";
  // Declared before the process, so the socket exists when the camera starts and, destruction
  // being in reverse order, outlasts it.
  ostrel_test::NotifySocket camera_manager;
  ostrel_test::AppProcess camera(in_root("/usr/bin/ostrel"), profile, {},
                                 {camera_manager.env(), "WATCHDOG_USEC=30000000", "STATE_DIRECTORY=" + state});

  const std::string ward_state = in_root("/var/lib/ostrel-ward");
  g_mkdir_with_parents(ward_state.c_str(), 0750);
  const int ward_port = ostrel_test::free_loopback_port();
  const std::string config = dir_->file("ward.json");
  // The MQTT port is merely a free one with no broker started on it: the station has to become
  // ready without a connection.
  std::ofstream(config) << "{\"mqtt\": {\"host\": \"127.0.0.1\", \"port\": " << ostrel_test::free_loopback_port()
                        << "}, \"http\": {\"address\": \"127.0.0.1\", \"port\": " << ward_port
                        << "}, \"state_dir\": \"" << ward_state << "\"}";
  ostrel_test::NotifySocket ward_manager;
  // The watchdog time is in microseconds: 2 seconds here, which is why a ping is expected within
  // 5; the camera above gets 30 seconds and a wait of 60.
  ostrel_test::AppProcess ward(in_root("/usr/bin/ostrel-ward"), "", {"--config", config},
                               {ward_manager.env(), "WATCHDOG_USEC=2000000"});

  ASSERT_TRUE(ward_manager.wait_for("READY=1", 60s)) << ward.output();
  ostrel_test::HttpRequest page;
  page.url = "http://127.0.0.1:" + std::to_string(ward_port) + "/";
  // The request carries no login, so 401 shows both that the server answers and that the page is
  // closed.
  EXPECT_EQ(ostrel_test::http_fetch(page).status, 401u);
  EXPECT_TRUE(ward_manager.wait_for("WATCHDOG=1", 5s));

  ASSERT_TRUE(camera_manager.wait_for("READY=1", 180s)) << camera.output();
  EXPECT_TRUE(camera_manager.wait_for("WATCHDOG=1", 60s)) << camera.output();
  EXPECT_NE(camera.output().find(in_root("/usr/local/packages/ostrel/")), std::string::npos)
      << "the models of the root: " << camera.output();
  EXPECT_TRUE(g_file_test((state + "/parameters.sqlite").c_str(), G_FILE_TEST_EXISTS)) << "state in STATE_DIRECTORY";
  page.url = "http://127.0.0.1:" + std::to_string(camera_port) + "/";
  EXPECT_EQ(ostrel_test::http_fetch(page).status, 401u);

  // Both are signalled before either is waited for, so the two shutdowns overlap. Each has to
  // announce the stop and then exit with 0.
  camera.signal(SIGTERM);
  ward.signal(SIGTERM);
  EXPECT_TRUE(camera_manager.wait_for("STOPPING=1", 30s));
  EXPECT_TRUE(ward_manager.wait_for("STOPPING=1", 30s));
  EXPECT_EQ(camera.wait_exit(60s), 0) << camera.output();
  EXPECT_EQ(ward.wait_exit(30s), 0) << ward.output();
}

}  // namespace
