// Hostile and damaged files given to the programs: each stops with a clear
// message and a non-zero exit, and leaves the file as it was.
#include <glib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/app_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

struct ProgramRun {
  int exit_code = -1;
  std::string output;
};

// Runs a program of the build with CAM_DEVICE_PROFILE set (when given).
ProgramRun run(const std::vector<std::string>& args, const std::string& profile) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  gchar** env = g_get_environ();
  env = g_environ_unsetenv(env, "CAM_DEVICE_PROFILE");
  if (!profile.empty()) env = g_environ_setenv(env, "CAM_DEVICE_PROFILE", profile.c_str(), TRUE);
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  ProgramRun r;
  if (g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error)) {
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
    r.output = std::string(out ? out : "") + (err ? err : "");
  } else {
    r.output = error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(env);
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string nested(const std::string& key) {
  return "{\"" + key + "\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
}

struct BadFiles : ::testing::Test {
  ostrel_test::TempDir dir{"bad"};
  const std::string bin = std::string(OSTREL_BINARY_DIR);
};

TEST_F(BadFiles, JsonNestedDeeplyStopsTheProgramsWithExit2) {
  const std::string deep_profile = dir.file("deep-profile.json");
  const std::string deep_settings = dir.file("deep-room.json");
  std::ofstream(deep_profile) << nested("video");
  std::ofstream(deep_settings) << nested("SN");
  const std::string video = ostrel_test::testdata("rooms/S1_ADL_10.mp4");
  const std::string room = std::string(OSTREL_SOURCE_DIR) + "/tests/rooms/S1-1280x720.json";
  const std::string picture = "/usr/share/doc/opencv-doc/examples/data/HappyFish.jpg";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string profile;
    std::string message;
  };
  const Case cases[] = {
      {"replay, settings", {bin + "/ostrel-replay", video, "--settings", deep_settings}, "",
       "the settings are nested more than 64 levels deep"},
      {"replay, profile", {bin + "/ostrel-replay", video, "--settings", room}, deep_profile,
       "nested more than 64 levels deep"},
      {"pose tool, profile", {bin + "/ostrel-pose", picture}, deep_profile, "nested more than 64 levels deep"},
      {"program, profile", {bin + "/ostrel"}, deep_profile, "nested more than 64 levels deep"},
  };
  for (const Case& c : cases) {
    const ProgramRun r = run(c.args, c.profile);
    EXPECT_EQ(r.exit_code, 2) << c.name << ": " << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
  }
}

TEST_F(BadFiles, AProfileWithAMistakeStopsTheProgramWithExit2NamingTheField) {
  struct Case {
    const char* profile;
    const char* message;
  };
  const Case cases[] = {
      {R"({"inference_thread": 2})", "field \"inference_thread\" is not a known field"},
      {R"({"http": {"adress": "0.0.0.0"}})", "field \"http.adress\" is not a known field"},
      {R"({"mqtt": {"host": "127.0.0.1", "topic_prefix": "ward/#"}})",
       "field \"mqtt.topic_prefix\" must be a topic without '+' or '#'"},
  };
  for (const Case& c : cases) {
    const std::string profile = dir.file("profile.json");
    std::ofstream(profile) << c.profile;
    const ProgramRun r = run({bin + "/ostrel"}, profile);
    EXPECT_EQ(r.exit_code, 2) << c.profile << ": " << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.profile << ": " << r.output;
  }
}

TEST_F(BadFiles, ADatabaseOfAnotherLayoutOrNoBytesStopsStartUpAndIsKept) {
  const std::string state = dir.file("state");
  const std::string db = state + "/parameters.sqlite";
  const std::string profile = dir.file("profile.json");
  std::ofstream(profile) << "{\"state_dir\": \"" << state << "\", \"package_dir\": \"" << ostrel_test::package_dir()
                         << "\", \"http\": {\"port\": " << ostrel_test::free_loopback_port()
                         << "}, \"focal_length_um\": 4000, \"inference_threads\": 2, \"video\": {\"kind\": \"file\", \"location\": \""
                         << ostrel_test::testdata("rooms/S1_ADL_10.mp4") << "\"}}";
  for (const char* sql : {static_cast<const char*>(nullptr), "CREATE TABLE parameters(name TEXT, value TEXT)"}) {
    g_mkdir_with_parents(state.c_str(), 0700);
    std::remove(db.c_str());
    if (sql) {
      sqlite3* s = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &s), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(s, sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(s);
    } else {
      std::ofstream(db).close();
    }
    const std::string before = read_file(db);
    ostrel_test::AppProcess app(bin + "/ostrel", profile);
    const int rc = app.wait_exit(60s);
    const char* name = sql ? "another layout" : "no bytes";
    EXPECT_NE(rc, 0) << name;
    EXPECT_NE(rc, -2000) << name << ": still running";
    EXPECT_NE(app.output().find("damaged or not a database"), std::string::npos) << name << ": " << app.output();
    EXPECT_NE(app.output().find("Failed init_parameter_controller"), std::string::npos) << name;
    EXPECT_EQ(read_file(db), before) << name << ": the file was changed";
  }
}

// The value a stored setting holds, or "(none)".
std::string stored_value(const std::string& db, const std::string& name) {
  sqlite3* s = nullptr;
  std::string value = "(none)";
  if (sqlite3_open_v2(db.c_str(), &s, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(s, "SELECT value FROM parameters WHERE app = 'ostrel' AND name = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(s);
  return value;
}

// A value written into the settings database by hand or by an attacker is
// never taken as something else (0 seconds, sensitivity nan, a stream the
// camera does not offer, a corner at -391 %): start-up stops naming it.
TEST_F(BadFiles, AHostileStoredValueStopsStartUpNamedAndIsKept) {
  const std::string state = dir.file("state");
  const std::string db = state + "/parameters.sqlite";
  const std::string profile = dir.file("profile.json");
  std::ofstream(profile) << "{\"state_dir\": \"" << state << "\", \"package_dir\": \"" << ostrel_test::package_dir()
                         << "\", \"http\": {\"port\": " << ostrel_test::free_loopback_port()
                         << "}, \"focal_length_um\": 4000, \"inference_threads\": 2, \"video\": {\"kind\": \"file\", \"location\": \""
                         << ostrel_test::testdata("rooms/S1_ADL_10.mp4") << "\"}}";
  struct Case {
    const char* name;
    const char* value;
    const char* message;  // names the parameter or the settings key
  };
  const Case cases[] = {
      {"OutOfBedSeconds", "abc", "OutOfBedSeconds: must be a whole number from 0 to 2147483647 (got \"abc\")"},
      {"Sensitivity", "NaN", "Sensitivity: must be a finite decimal number (got \"NaN\")"},
      {"SelectedDetectionOverlay", "9999x9999", "SDO: "},
      {"Detection10x", "-5000", "Detection10x: must be a whole number from 0 to 2147483647 (got \"-5000\")"},
      {"Detection10x", "5000", "AOI1_X1: "},
      {"OutOfBedSeconds", "99999", "POB_SECS: "},
      {"DetectFallenPersons", "yes", "DetectFallenPersons: must be \"true\" or \"false\" (got \"yes\")"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.name) + " = " + c.value;
    g_mkdir_with_parents(state.c_str(), 0700);
    std::remove(db.c_str());
    {
      sqlite3* s = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &s), SQLITE_OK);
      const std::string sql =
          "CREATE TABLE parameters(app TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(app, name));"
          "INSERT INTO parameters VALUES('ostrel', '" + std::string(c.name) + "', '" + c.value + "');";
      ASSERT_EQ(sqlite3_exec(s, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(s);
    }
    ostrel_test::AppProcess app(bin + "/ostrel", profile);
    const int rc = app.wait_exit(120s);
    EXPECT_NE(rc, 0) << what;
    EXPECT_NE(rc, -2000) << what << ": still running";
    EXPECT_NE(app.output().find(c.message), std::string::npos) << what << ": " << app.output();
    EXPECT_EQ(app.output().find("cam_http: listening on"), std::string::npos) << what;
    EXPECT_EQ(stored_value(db, c.name), c.value) << what << ": the value was changed";
  }
}

}  // namespace
