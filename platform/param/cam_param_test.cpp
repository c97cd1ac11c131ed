/*
 * Runs the parameter service through its public C functions on real database files in a temporary
 * directory. The fixture installs a device profile before each test, and that profile decides
 * where cam_param_new looks for its state and its declarations. Tests usually write through one
 * handle, free it and read through a new one, so that they see what reached the file. The later
 * tests disturb the storage itself, with foreign files, killed writers, a full disk and files
 * taken away or locked, then check the reported error and the values or bytes left behind.
 */
#include "platform/param/cam_param.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/small_disk.h"
#include "tests/support/test_support.h"

namespace {

// gtest makes a new fixture object for each test, so dir and profile start afresh. profile stays a
// member because tests build the database path from its state_dir, and the full disk test points
// it elsewhere.
struct ParamFixture : ::testing::Test {
  ostrel_test::TempDir dir{"param"};
  camplatform::DeviceProfile profile;

  // The member is a copy of the profile, so the changed fields count only once set_device_profile
  // has handed them back.
  void SetUp() override {
    profile = ostrel_test::use_test_profile(dir.file("state"));
    // The package directory is the test's own directory, so a parameters.json written with
    // dir.file is the one cam_param_new reads.
    profile.package_dir = dir.path() + "/";
    // This name and the rotation below are what the two camera parameters must return later.
    profile.product_name = "CX-F130";
    profile.rotation = 270;
    camplatform::set_device_profile(profile);
  }

  // Folds a failure into the result as "error: " and the message, so that a test can compare a
  // value or search for a reason in one expression. It reads e->message directly and so relies on
  // cam_param_get setting an error whenever it returns FALSE.
  std::string get(CamParam* h, const char* name) {
    gchar* v = nullptr;
    GError* e = nullptr;
    if (!cam_param_get(h, name, &v, &e)) {
      std::string msg = std::string("error: ") + e->message;
      g_error_free(e);
      return msg;
    }
    std::string out = v;
    g_free(v);
    return out;
  }

  // Returns the raw bytes for before and after comparisons. A file that cannot be opened gives an
  // empty string, just as an empty file does.
  std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(ParamFixture, AddKeepsAnExistingValueAndSaysSo) {
  CamParam* h = cam_param_new("ostrel", nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(cam_param_add(h, "Sensitivity", "0", nullptr, nullptr));
  // The value is moved away from "0" first; otherwise a second add that overwrote it with "0"
  // would go unnoticed.
  ASSERT_TRUE(cam_param_set(h, "Sensitivity", "0.500000", TRUE, nullptr));
  GError* e = nullptr;
  EXPECT_FALSE(cam_param_add(h, "Sensitivity", "0", nullptr, &e));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->domain, CAM_PARAM_ERROR);
  EXPECT_EQ(e->code, CAM_PARAM_ADDED_ERROR);
  // Pins the number itself: the comparison above would still hold if the enumerator were given
  // another value.
  EXPECT_EQ(e->code, 13);
  g_clear_error(&e);
  EXPECT_EQ(get(h, "Sensitivity"), "0.500000");
  cam_param_free(h);
}

TEST_F(ParamFixture, ValuesSurviveReopeningAndStayPerApplication) {
  CamParam* h = cam_param_new("ostrel", nullptr);
  // The quote would end a text literal if the name were pasted into an SQL statement. Reading "x"
  // back under the same name, with WRectM intact beside it, shows that the name is handled as
  // data.
  ASSERT_TRUE(cam_param_add(h, "Name'; DROP TABLE parameters; --", "x", nullptr, nullptr));
  ASSERT_TRUE(cam_param_add(h, "WRectM", "0", nullptr, nullptr));
  ASSERT_TRUE(cam_param_set(h, "WRectM", "1.800000", TRUE, nullptr));
  cam_param_free(h);

  h = cam_param_new("ostrel", nullptr);
  EXPECT_EQ(get(h, "WRectM"), "1.800000");
  EXPECT_EQ(get(h, "Name'; DROP TABLE parameters; --"), "x");
  cam_param_free(h);

  // Same profile, hence the same database; only the application name differs, and it must be
  // enough to hide WRectM.
  CamParam* other = cam_param_new("another", nullptr);
  EXPECT_NE(get(other, "WRectM").find("error: no parameter WRectM"), std::string::npos);
  cam_param_free(other);
}

TEST_F(ParamFixture, UnknownParametersAndCameraParameters) {
  CamParam* h = cam_param_new("ostrel", nullptr);
  EXPECT_EQ(get(h, "root.Video.Rotation"), "270");
  EXPECT_EQ(get(h, "root.Device.ModelName"), "CX-F130");
  GError* e = nullptr;
  EXPECT_FALSE(cam_param_set(h, "root.Video.Rotation", "0", TRUE, &e));
  EXPECT_EQ(e->code, CAM_PARAM_READ_ONLY_ERROR);
  g_clear_error(&e);
  // A set does not create a parameter: a name that was not added first is refused with its own
  // code, distinct from the read-only one above.
  EXPECT_FALSE(cam_param_set(h, "NeverAdded", "1", TRUE, &e));
  EXPECT_EQ(e->code, CAM_PARAM_NOT_FOUND_ERROR);
  g_clear_error(&e);
  EXPECT_FALSE(cam_param_add(h, "", "0", nullptr, &e));
  EXPECT_EQ(e->code, CAM_PARAM_INVALID_ERROR);
  g_clear_error(&e);
  cam_param_free(h);
}

TEST_F(ParamFixture, PackageDeclarationsAreCreatedOnceWithTheirValues) {
  {
    // The inner block closes the stream, so the declarations are completely written before
    // cam_param_new reads them.
    std::ofstream decl(dir.file("parameters.json"));
    decl << R"({"parameters": [{"name": "Detection10x", "value": "0"}, {"name": "Detection1Active", "value": "false"}]})";
  }
  CamParam* h = cam_param_new("ostrel", nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(get(h, "Detection1Active"), "false");
  ASSERT_TRUE(cam_param_set(h, "Detection10x", "640", TRUE, nullptr));
  cam_param_free(h);
  h = cam_param_new("ostrel", nullptr);  // declarations again: values kept
  EXPECT_EQ(get(h, "Detection10x"), "640");
  cam_param_free(h);
}

TEST_F(ParamFixture, MalformedDeclarationsAreRefused) {
  {
    std::ofstream decl(dir.file("parameters.json"));
    // The entry has a value but no name. The whole opening must fail, rather than skip the entry
    // and return a handle.
    decl << R"({"parameters": [{"value": "0"}]})";
  }
  GError* e = nullptr;
  EXPECT_EQ(cam_param_new("ostrel", &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(std::string(e->message).find("parameters.json"), std::string::npos) << e->message;
  g_clear_error(&e);
}

TEST_F(ParamFixture, ADamagedDatabaseIsReportedAndLeftAlone) {
  // No handle has been opened yet in this test, so the state directory is made here before the
  // file is put in it.
  g_mkdir_with_parents(profile.state_dir.c_str(), 0700);
  const std::string db = profile.state_dir + "/parameters.sqlite";
  // An SQLite database begins with a fixed header text, which a run of 'x' does not have, so the
  // file cannot be taken for one.
  const std::string garbage(8192, 'x');
  {
    std::ofstream out(db, std::ios::binary);
    out << garbage;
  }
  GError* e = nullptr;
  EXPECT_EQ(cam_param_new("ostrel", &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(std::string(e->message).find(db), std::string::npos) << e->message;
  EXPECT_NE(std::string(e->message).find("left as it is"), std::string::npos) << e->message;
  g_clear_error(&e);
  EXPECT_EQ(read_file(db), garbage);
}

// Databases that are not ours are damaged files too: reported and left
// byte for byte as they are, never "repaired" or started over.
TEST_F(ParamFixture, AnEmptyFileOrAnotherLayoutIsADamagedDatabase) {
  const std::string db = profile.state_dir + "/parameters.sqlite";
  struct Case {
    const char* name;
    const char* sql;  // nullptr: a file of no bytes
    const char* why;
  };
  // The table layouts each depart from the expected one in a different way: no app column, all
  // three columns but no primary key, and the right key but INTEGER values. A check of the column
  // names alone would let the last two through.
  const Case cases[] = {
      {"empty file", nullptr, "it is empty"},
      {"another program's tables", "CREATE TABLE visits(room TEXT, time INTEGER)", "no parameters table"},
      {"two columns", "CREATE TABLE parameters(name TEXT PRIMARY KEY, value TEXT)", "another layout"},
      {"other key", "CREATE TABLE parameters(app TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL)",
       "another layout"},
      {"numbers for values",
       "CREATE TABLE parameters(app TEXT NOT NULL, name TEXT NOT NULL, value INTEGER NOT NULL, PRIMARY KEY(app, name))",
       "another layout"},
  };
  for (const Case& c : cases) {
    g_mkdir_with_parents(profile.state_dir.c_str(), 0700);
    // Clears the file of the previous case; in the first round there is nothing to remove and the
    // result is ignored.
    g_unlink(db.c_str());
    if (c.sql) {
      sqlite3* s = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &s), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(s, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << c.name;
      sqlite3_close(s);
    } else {
      // Opening and closing the stream leaves a file of zero bytes. SQLite itself accepts such a
      // file as a new database, so the refusal has to come from the service.
      std::ofstream(db, std::ios::binary).close();
    }
    // Taken after sqlite3_close, when the prepared file has its final content.
    const std::string before = read_file(db);
    GError* e = nullptr;
    EXPECT_EQ(cam_param_new("ostrel", &e), nullptr) << c.name;
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_NE(std::string(e->message).find("left as it is"), std::string::npos) << e->message;
    EXPECT_NE(std::string(e->message).find(c.why), std::string::npos) << e->message;
    g_clear_error(&e);
    EXPECT_EQ(read_file(db), before) << c.name << ": changed";
    // A write-ahead log beside the file would be a trace of the refused opening, even with the
    // main file unchanged.
    EXPECT_FALSE(g_file_test((db + "-wal").c_str(), G_FILE_TEST_EXISTS)) << c.name;
  }
  // Our own layout, made by an earlier start, opens.
  g_unlink(db.c_str());
  CamParam* h = cam_param_new("ostrel", nullptr);
  ASSERT_NE(h, nullptr);
  cam_param_free(h);
  h = cam_param_new("ostrel", nullptr);
  EXPECT_NE(h, nullptr);
  cam_param_free(h);
}

TEST_F(ParamFixture, AnUnreadableDatabaseIsReported) {
  g_mkdir_with_parents((profile.state_dir + "/parameters.sqlite").c_str(), 0700);  // a folder in its place
  GError* e = nullptr;
  EXPECT_EQ(cam_param_new("ostrel", &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(std::string(e->message).find("parameters.sqlite"), std::string::npos) << e->message;
  g_clear_error(&e);
}

// A writer killed at any moment loses no acknowledged value and leaves a
// database that opens cleanly.
TEST_F(ParamFixture, KillDuringSavesLosesNothingAcknowledged) {
  {
    // This handle is freed before the fork because an SQLite connection must not be carried into a
    // child process; parent and child each open their own.
    CamParam* h = cam_param_new("ostrel", nullptr);
    for (int i = 0; i < 20; ++i) cam_param_add(h, ("P" + std::to_string(i)).c_str(), "0", nullptr, nullptr);
    cam_param_free(h);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    CamParam* h = cam_param_new("ostrel", nullptr);
    for (int round = 1;; ++round) {
      for (int i = 0; i < 20; ++i) {
        std::string v = std::to_string(round);
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // inherited from the test process.
        if (!cam_param_set(h, ("P" + std::to_string(i)).c_str(), v.c_str(), TRUE, nullptr)) _exit(3);
      }
      // A round is reported only after all 20 synced sets have returned, so a number in the pipe
      // is a promise that the round is stored. A write this small goes into a pipe whole, so the
      // parent cannot read half a number.
      if (write(fds[1], &round, sizeof round) != sizeof round) _exit(4);
    }
  }
  // The parent must give up its own write end: while it is open, the read loop after the kill
  // would wait for more data instead of seeing the end of the pipe.
  close(fds[1]);
  int acknowledged = 0, round = 0;
  while (acknowledged < 40 && read(fds[0], &round, sizeof round) == sizeof round) acknowledged = round;
  kill(child, SIGKILL);
  int status = 0;
  // Once the child is reaped it can report nothing more, and the loop below collects the rounds
  // still in the pipe. Without them acknowledged would be too low and the upper bound further down
  // could fail.
  waitpid(child, &status, 0);
  while (read(fds[0], &round, sizeof round) == sizeof round) acknowledged = round;
  close(fds[0]);
  ASSERT_GE(acknowledged, 40);

  CamParam* h = cam_param_new("ostrel", nullptr);
  ASSERT_NE(h, nullptr) << "database damaged by the kill";
  // These sets are separate, so the kill may fall inside a round. If round 42 was acknowledged and
  // the kill came after P7 in round 43, P0 to P7 hold 43 and the others 42; both lie within
  // acknowledged and acknowledged + 1.
  for (int i = 0; i < 20; ++i) {
    int stored = std::stoi(get(h, ("P" + std::to_string(i)).c_str()));
    EXPECT_GE(stored, acknowledged) << "P" << i;
    EXPECT_LE(stored, acknowledged + 1) << "P" << i;
  }
  cam_param_free(h);
}

TEST_F(ParamFixture, AGroupOfSetsIsStoredWholeOrNotAtAll) {
  CamParam* h = cam_param_new("ostrel", nullptr);
  ASSERT_NE(h, nullptr);
  for (const char* n : {"A", "B", "C"}) ASSERT_TRUE(cam_param_add(h, n, "0", nullptr, nullptr));

  ASSERT_TRUE(cam_param_begin(h, nullptr));
  GError* e = nullptr;
  // The refused second begin must leave the first group open, since the set and the rollback below
  // still work on it.
  EXPECT_FALSE(cam_param_begin(h, &e)) << "one group at a time";
  g_clear_error(&e);
  ASSERT_TRUE(cam_param_set(h, "A", "1", TRUE, nullptr));
  EXPECT_EQ(get(h, "A"), "1") << "the group's own sets are seen";
  cam_param_rollback(h);
  EXPECT_EQ(get(h, "A"), "0") << "dropped";

  ASSERT_TRUE(cam_param_begin(h, nullptr));
  ASSERT_TRUE(cam_param_set(h, "A", "2", TRUE, nullptr));
  // The failed set spoils the whole group: the set of B after it still returns TRUE, but the
  // commit must refuse A and B as well.
  EXPECT_FALSE(cam_param_set(h, "nope", "2", TRUE, nullptr));
  ASSERT_TRUE(cam_param_set(h, "B", "2", TRUE, nullptr));
  EXPECT_FALSE(cam_param_commit(h, &e)) << "one set failed";
  ASSERT_NE(e, nullptr);
  // The failed set was given no error pointer, so the commit has to remember which name failed and
  // report it.
  EXPECT_NE(std::string(e->message).find("nope"), std::string::npos) << e->message;
  g_clear_error(&e);
  EXPECT_EQ(get(h, "A"), "0");
  EXPECT_EQ(get(h, "B"), "0");

  // This begin succeeds without a rollback, which shows that the failed commit closed its group.
  ASSERT_TRUE(cam_param_begin(h, nullptr));
  for (const char* n : {"A", "B", "C"}) ASSERT_TRUE(cam_param_set(h, n, "3", TRUE, nullptr));
  ASSERT_TRUE(cam_param_commit(h, nullptr));
  EXPECT_FALSE(cam_param_commit(h, &e)) << "no group open";
  g_clear_error(&e);
  cam_param_free(h);

  h = cam_param_new("ostrel", nullptr);
  for (const char* n : {"A", "B", "C"}) EXPECT_EQ(get(h, n), "3") << n;
  // A handle closed with an open group stores nothing of it.
  ASSERT_TRUE(cam_param_begin(h, nullptr));
  ASSERT_TRUE(cam_param_set(h, "A", "4", TRUE, nullptr));
  cam_param_free(h);
  h = cam_param_new("ostrel", nullptr);
  EXPECT_EQ(get(h, "A"), "3");
  cam_param_free(h);
}

// A writer of groups killed at any moment leaves one whole group: every
// value of the same round, none lost that was acknowledged.
TEST_F(ParamFixture, KillDuringGroupsLeavesOneWholeGroup) {
  constexpr int kValues = 90;
  {
    CamParam* h = cam_param_new("ostrel", nullptr);
    for (int i = 0; i < kValues; ++i) cam_param_add(h, ("P" + std::to_string(i)).c_str(), "0", nullptr, nullptr);
    cam_param_free(h);
  }
  // The fixed seed repeats the same delays in every run, though where the kill lands still depends
  // on scheduling.
  std::mt19937 random(17);
  for (int kill_round = 0; kill_round < 12; ++kill_round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      CamParam* h = cam_param_new("ostrel", nullptr);
      for (int round = 1;; ++round) {
        if (!cam_param_begin(h, nullptr)) _exit(3);
        // The value carries both counters: round 7 of kill round 3 is stored as 3000007, and
        // taking off 3000000 below gives 7 again. A leftover of the previous kill round, say
        // 2000009, would give -999991 and fail the lower bound.
        const std::string v = std::to_string(kill_round * 1000000 + round);
        for (int i = 0; i < kValues; ++i)
          if (!cam_param_set(h, ("P" + std::to_string(i)).c_str(), v.c_str(), TRUE, nullptr)) _exit(3);
        if (!cam_param_commit(h, nullptr)) _exit(4);
        if (write(fds[1], &round, sizeof round) != sizeof round) _exit(5);
      }
    }
    close(fds[1]);
    int round = 0, acknowledged = 0;
    // Wait for a first group, then kill at a moment of no relation to it.
    ASSERT_EQ(read(fds[0], &round, sizeof round), static_cast<ssize_t>(sizeof round));
    usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 20000)(random)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Starts from the round read before the delay, because the loop below may find nothing more in
    // the pipe.
    acknowledged = round;
    while (read(fds[0], &round, sizeof round) == sizeof round) acknowledged = round;
    close(fds[0]);

    CamParam* h = cam_param_new("ostrel", nullptr);
    ASSERT_NE(h, nullptr) << "database damaged by the kill";
    const std::string first = get(h, "P0");
    for (int i = 1; i < kValues; ++i) ASSERT_EQ(get(h, ("P" + std::to_string(i)).c_str()), first) << "kill " << kill_round;
    const int stored = std::stoi(first) - kill_round * 1000000;
    // One more than acknowledged is allowed because the kill can fall between a commit and the
    // report of it.
    EXPECT_GE(stored, acknowledged) << "kill " << kill_round;
    EXPECT_LE(stored, acknowledged + 1) << "kill " << kill_round;
    cam_param_free(h);
  }
}

// With the disk full, a group is refused whole and the values before it stay.
TEST_F(ParamFixture, AFullDiskStoresNothingOfAGroup) {
  ostrel_test::SmallDisk disk(dir.file("small"), 1024);
  if (!disk.available()) GTEST_SKIP() << disk.why();
  // The state directory moves to the small disk, and the profile must be installed again before
  // the handle is opened.
  profile.state_dir = disk.path() + "/state";
  camplatform::set_device_profile(profile);
  CamParam* h = cam_param_new("ostrel", nullptr);
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(cam_param_add(h, ("P" + std::to_string(i)).c_str(), "old", nullptr, nullptr));
  // Filled only now, so that the parameters and their "old" values are stored while there is room.
  ASSERT_TRUE(disk.fill());
  // Forty of these make 80000 bytes, far more than the short values they replace, so the group
  // needs new space.
  const std::string big(2000, 'n');
  GError* e = nullptr;
  // The refusal may come here or at the commit, and e is filled by whichever fails. The results of
  // the sets are ignored because a failed set makes the commit fail.
  bool stored = cam_param_begin(h, &e);
  for (int i = 0; stored && i < 40; ++i) cam_param_set(h, ("P" + std::to_string(i)).c_str(), big.c_str(), TRUE, nullptr);
  if (stored) stored = cam_param_commit(h, &e);
  EXPECT_FALSE(stored) << "a full disk takes nothing";
  ASSERT_NE(e, nullptr);
  EXPECT_NE(std::string(e->message).find("full"), std::string::npos) << e->message;
  g_clear_error(&e);
  cam_param_free(h);
  // Space is given back first, so that the reopening tests what was stored and not whether a full
  // disk can be opened.
  disk.release();
  h = cam_param_new("ostrel", nullptr);
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(get(h, ("P" + std::to_string(i)).c_str()), "old") << i;
  cam_param_free(h);
}

// The database removed (or another file put in its place) while the handle
// is open: sqlite would write on into the removed file, and what it took
// would be gone at the next start. Every store fails from then on, saying so.
TEST_F(ParamFixture, ADatabaseRemovedOrReplacedWhileOpenStoresNothingMore) {
  const std::string db = profile.state_dir + "/parameters.sqlite";
  for (const bool replaced : {false, true}) {
    const char* what = replaced ? "replaced" : "removed";
    CamParam* h = cam_param_new("ostrel", nullptr);
    ASSERT_NE(h, nullptr);
    cam_param_add(h, "P", "old", nullptr, nullptr);
    ASSERT_TRUE(cam_param_set(h, "P", "one", TRUE, nullptr));
    // The log and shared memory files go too, so that a new database does not meet the log of the
    // old one.
    for (const char* suffix : {"", "-wal", "-shm"}) g_remove((db + suffix).c_str());
    if (replaced) {
      // A file now exists at the path again, so looking for its presence would not be enough: the
      // service must notice that it is a different file, and say "replaced" rather than "removed".
      CamParam* other = cam_param_new("ostrel", nullptr);  // a new database in its place
      ASSERT_NE(other, nullptr);
      cam_param_free(other);
    }
    GError* e = nullptr;
    EXPECT_FALSE(cam_param_set(h, "P", "two", TRUE, &e)) << what;
    ASSERT_NE(e, nullptr) << what;
    EXPECT_EQ(e->code, CAM_PARAM_STORE_ERROR) << what;
    EXPECT_NE(std::string(e->message).find(std::string("parameters.sqlite was ") + what), std::string::npos)
        << e->message;
    g_clear_error(&e);
    EXPECT_FALSE(cam_param_begin(h, &e)) << what << ": a group is refused too";
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->message).find(what), std::string::npos) << e->message;
    g_clear_error(&e);
    // A removed file stays readable through descriptors already open on it, so the handle still
    // sees the last stored value.
    EXPECT_EQ(get(h, "P"), "one") << what << ": reads go on";
    cam_param_free(h);
    // The next round must begin without a database, so that its add creates P anew.
    for (const char* suffix : {"", "-wal", "-shm"}) g_remove((db + suffix).c_str());
  }
}

// Database files that cannot be written, found so at the start or made so
// while the handle is open (chattr +i): a clear error naming the file and
// the reason, never a crash, and the stored values stay.
TEST_F(ParamFixture, ImmutableDatabaseFilesAreAnErrorNotACrash) {
  const std::string db = profile.state_dir + "/parameters.sqlite";
  for (const bool at_open : {false, true}) {
    const char* when = at_open ? "at open" : "while open";
    CamParam* h = cam_param_new("ostrel", nullptr);
    ASSERT_NE(h, nullptr);
    // In the second round P is still there from the first and this add is refused; the result is
    // ignored because the set below gives P its known value.
    cam_param_add(h, "P", "old", nullptr, nullptr);
    ASSERT_TRUE(cam_param_set(h, "P", "one", TRUE, nullptr));
    // Closing comes before the files are listed, because SQLite may remove its log and shared
    // memory files when the last connection closes.
    if (at_open) cam_param_free(h);
    std::vector<std::string> files;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      if (g_file_test((db + suffix).c_str(), G_FILE_TEST_EXISTS)) files.push_back(db + suffix);
    bool immutable = true;
    // The call stands left of && so that each file is tried even after one has failed.
    for (const auto& f : files) immutable = ostrel_test::set_immutable(f, true) && immutable;
    if (!immutable) {
      // Some files may have been locked before another failed; the attribute is taken off all of
      // them, or the directory could not be cleaned up.
      for (const auto& f : files) ostrel_test::set_immutable(f, false);
      if (!at_open) cam_param_free(h);
      GTEST_SKIP() << "cannot make files immutable here (needs root and a file system that has the attribute)";
    }
    GError* e = nullptr;
    if (at_open) {
      h = cam_param_new("ostrel", &e);
      EXPECT_EQ(h, nullptr) << when << ": a database that takes nothing is not opened as if it did";
    } else {
      EXPECT_FALSE(cam_param_set(h, "P", "two", TRUE, &e)) << when;
      GError* g = nullptr;
      // The group may be refused at any of its three steps; the chain stops at the first refusal,
      // and only a group that passes all three fails the test.
      EXPECT_FALSE(cam_param_begin(h, &g) && cam_param_set(h, "P", "two", TRUE, nullptr) && cam_param_commit(h, &g))
          << when << ": a group";
      g_clear_error(&g);
    }
    ASSERT_NE(e, nullptr) << when;
    EXPECT_EQ(e->code, CAM_PARAM_STORE_ERROR) << when;
    EXPECT_NE(std::string(e->message).find("parameters.sqlite"), std::string::npos) << e->message;
    // This is the system's text for EPERM, which Linux returns for an immutable file; missing
    // permission bits would give "Permission denied" instead.
    EXPECT_NE(std::string(e->message).find("cannot be written (Operation not permitted)"),
              std::string::npos)
        << when << ": " << e->message;
    g_clear_error(&e);
    cam_param_free(h);
    // The attribute must be off before the reopening below, which needs a writable database.
    for (const auto& f : files) ostrel_test::set_immutable(f, false);
    h = cam_param_new("ostrel", nullptr);
    ASSERT_NE(h, nullptr) << when;
    EXPECT_EQ(get(h, "P"), "one") << when;
    cam_param_free(h);
  }
}

}  // namespace
