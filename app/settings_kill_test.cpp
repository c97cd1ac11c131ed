// The program killed (SIGKILL) while the web page saves settings, again and
// again: each time the stored settings are one whole save, never a mix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/http_credentials.h"
#include "platform/http/http_test_client.h"
#include "tests/support/app_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Stored = std::map<std::string, std::string>;

constexpr const char kUser[] = "installer";
constexpr const char kPassword[] = "Ward-7-Password";

// A full save; variant 0 and 1 differ in every record.
Pairs save(int variant) {
  const bool b = variant == 1;
  Pairs p = {{"action", "set_all_parameters"}, {"SN", b ? "0.75" : "0.25"}, {"POB_ON", "1"}, {"FP_ON", "1"},
             {"POB_SECS", b ? "90" : "30"},    {"DO", "0"}, {"AO", "0"}, {"SDO", "0"}, {"SAO", "0"},
             {"SCM", "0"},                     {"WLC", b ? "1" : "0"}};
  // Corner i lies at (10 + 5i, 20 + 4i) in variant 0 and at (50 + 5i, 40 + 4i) in variant 1, so
  // the same corner differs by 40 and 20 between them. With at most eight points the largest value
  // is 90.
  auto corners = [&](const std::string& prefix, int points) {
    for (int i = 1; i <= points; ++i) {
      p.push_back({prefix + "_X" + std::to_string(i), std::to_string((b ? 50 : 10) + 5 * i)});
      p.push_back({prefix + "_Y" + std::to_string(i), std::to_string((b ? 40 : 20) + 4 * i)});
    }
  };
  for (int bed = 1; bed <= 3; ++bed) {
    corners("AOI" + std::to_string(bed), 4);
    p.push_back({"AOI" + std::to_string(bed) + "_ON", b ? "0" : "1"});
  }
  // Both variants send all eight floor points, whichever count they name, so the two saves carry
  // the same set of keys.
  p.push_back({"FLR_CTRL", b ? "8" : "4"});
  corners("FLR", 8);
  for (int ex = 1; ex <= 3; ++ex) {
    corners("EX" + std::to_string(ex), 4);
    p.push_back({"EX" + std::to_string(ex) + "_ON", b ? "1" : "0"});
  }
  // Several of these values are equal in both variants. They cannot tell which save they came
  // from, and mixed_names leaves them out.
  const Pairs cal = {{"XR", b ? "0.25" : "0.2"}, {"YR", "0.3"},  {"XG", "0.4"},  {"YG", "0.3"},
                     {"XB", "0.35"},             {"YB", "0.45"}, {"XY", "0.1"},  {"YY", "0.4"},
                     {"XM", b ? "2.5" : "1.8"},  {"YM", "1.37"}, {"EULA", b ? "0" : "1"}};
  p.insert(p.end(), cal.begin(), cal.end());
  return p;
}

// Every stored parameter, read beside the program (or after it).
Stored read_store(const std::string& db_path) {
  Stored out;
  sqlite3* db = nullptr;
  // Without the create flag a missing database is an error and gives an empty map, not a new file.
  // Write access lets SQLite roll back a journal that a killed writer left behind.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    // The program may hold a lock while it saves, so a read waits up to 5 s for it instead of
    // failing at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, value FROM parameters ORDER BY name", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      sqlite3_finalize(st);
    }
  }
  // A handle can exist even when opening failed, so it is closed on both paths; closing a null
  // handle does nothing.
  sqlite3_close(db);
  return out;
}

// The names whose values are neither those of a nor those of b.
std::string mixed_names(const Stored& s, const Stored& a, const Stored& b) {
  // Whole maps are compared, so a missing or extra name also counts as a mix. Otherwise the text
  // is never empty, even when a value matches neither save and no name is listed for it.
  const bool all_a = s == a, all_b = s == b;
  if (all_a || all_b) return "";
  std::string from_a, from_b;
  for (const auto& [name, value] : s) {
    // The count check comes first because at throws for a name the map does not have.
    const bool in_a = a.count(name) && a.at(name) == value, in_b = b.count(name) && b.at(name) == value;
    if (in_a && !in_b) from_a += name + " ";
    if (in_b && !in_a) from_b += name + " ";
  }
  return "from the first save: " + from_a + "; from the second: " + from_b;
}

// Members are initialized in the order they are declared: dir has to stay ahead of the paths built
// from it, and state ahead of db.
struct SettingsKillTest : ::testing::Test {
  ostrel_test::TempDir dir{"kill"};
  std::string profile = dir.file("profile.json");
  std::string state = dir.file("state");
  std::string db = state + "/parameters.sqlite";
  std::string logins = dir.file("logins");
  const std::string exe = std::string(OSTREL_BINARY_DIR) + "/ostrel";
  int port = 0;

  void SetUp() override {
    // The same port goes into the profile the program reads and into the address that post builds.
    port = ostrel_test::free_loopback_port();
    const camplatform::DeviceProfile p = ostrel_test::use_test_profile(state);
    std::string error;
    // The login is stored under the realm of the test profile, with the user and password that
    // post sends.
    ASSERT_TRUE(camplatform::HttpCredentials::store_login(logins, kUser, p.http.realm, kPassword, error)) << error;
    std::ofstream out(profile);
    out << "{\"state_dir\": \"" << state << "\", \"package_dir\": \"" << ostrel_test::package_dir() << "\","
        << " \"http\": {\"port\": " << port << ", \"credentials_file\": \"" << logins << "\"},"
        << " \"product_name\": \"CX-D220-LE\", \"focal_length_um\": 4000, \"inference_threads\": 2,"
        << " \"video\": {\"kind\": \"file\", \"location\": \"/usr/share/doc/opencv-doc/examples/data/vtest.avi\"}}";
  }

  ostrel_test::HttpRequest post(int variant) const {
    ostrel_test::HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/app/ostrel/control.cgi";
    r.method = "POST";
    r.body = ostrel_test::form_encode(save(variant));
    r.user = kUser;
    r.password = kPassword;
    return r;
  }
};

TEST_F(SettingsKillTest, AKilledSaveLeavesOneWholeSave) {
  // The store as it looks after each complete save, taken from an undisturbed run; the killed
  // rounds are measured against these two.
  Stored stored[2];
  {
    ostrel_test::AppProcess app(exe, profile);
    ASSERT_TRUE(app.wait_for_line("cam_http: listening on", 120s)) << app.output();
    for (int v = 0; v < 2; ++v) {
      const ostrel_test::HttpResponse r = ostrel_test::http_fetch(post(v));
      ASSERT_EQ(r.status, 200u) << r.body << r.error;
      // The store is read after the answer with status 200 and before the next post, so it holds
      // this variant alone.
      stored[v] = read_store(db);
    }
    // This run must end normally before the rounds start, since they use the same port and
    // database.
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait_exit(30s), 0) << app.output();
  }
  // Were the two stores equal, no mixture of them could be noticed.
  ASSERT_NE(stored[0], stored[1]);

  // The fixed seed repeats the same series of delays on every run, though where a kill falls
  // within a save still varies.
  std::mt19937 random(29);
  int saves = 0;
  for (int kill_round = 0; kill_round < 12; ++kill_round) {
    ostrel_test::AppProcess app(exe, profile);
    ASSERT_TRUE(app.wait_for_line("cam_http: listening on", 120s)) << app.output();
    std::atomic<bool> stop{false};
    // The client thread counts while this thread reads, hence the atomic. The wait below ends at
    // two answers or after 400 steps of 10 ms, about 4 s.
    std::atomic<int> answered{0};
    // The variants alternate, so successive saves replace one set of values with the other.
    // Requests that fail once the program is gone are not counted.
    std::thread client([&] {
      for (int i = 0; !stop && i < 10000; ++i)
        if (ostrel_test::http_fetch(post(i % 2)).status == 200u) ++answered;
    });
    // Kill at a moment of no relation to the saves, once some went through.
    for (int i = 0; answered < 2 && i < 400; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(random)));
    app.signal(SIGKILL);
    // The process has to be gone before the store is read, or the reading could catch a program
    // still at work.
    app.wait_exit(30s);
    // The client is stopped after the kill, so that it is still posting when the signal arrives.
    // It is joined before the round ends because it uses this round's variables by reference.
    stop = true;
    client.join();
    saves += answered;
    const Stored now = read_store(db);
    ASSERT_FALSE(now.empty()) << "kill " << kill_round << ": the database cannot be read";
    EXPECT_EQ(mixed_names(now, stored[0], stored[1]), "") << "kill " << kill_round;
  }
  // Twelve rounds that each waited for two answers make 24; a higher total means that saves went
  // on beyond that wait.
  EXPECT_GT(saves, 24) << "the saves ran while the program was killed";
}

}  // namespace
