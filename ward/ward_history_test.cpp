/*
 * Checks ward::History against real SQLite files in a temporary directory. Two tests write a table
 * in an older layout with plain SQL, open it through History and check that the rows survive the
 * move, one of them also that both tables refuse changes. The third closes a history and feeds
 * open_alarms() of a new one into ward::Rooms, as a restart would. The last makes the files
 * immutable in a child process and reads the outcome back in the parent.
 */
#include "ward/ward_history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "ward/ward_rooms.h"

namespace {

constexpr gint64 kS = G_USEC_PER_SEC;
// In microseconds this is 1797580800000000, the literal in the SQL of the older layouts, so a
// carried row can be compared with kT0.
constexpr gint64 kT0 = 1797580800LL * kS;

// A history database as an earlier station left it: `sql` makes its layout
// and rows.
void write_earlier_history(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT leaves only this helper and not the test, so callers check HasFatalFailure()
  // right after it.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The older table brings its own history_no_delete trigger, so this also covers freeing that name
// for the new table.
TEST(WardHistory, AnOlderHistoryIsCarriedOverAndStaysAppendOnly) {
  ostrel_test::TempDir dir{"ward-history"};
  const std::string path = dir.file("h.sqlite");
  // The layout of an earlier station, with one alarm in it.
  write_earlier_history(path,
                        "CREATE TABLE history(id INTEGER PRIMARY KEY AUTOINCREMENT, time_us INTEGER NOT NULL,"
                        " kind TEXT NOT NULL CHECK (kind IN ('start','end','ack')), camera_id TEXT NOT NULL,"
                        " room TEXT NOT NULL, event TEXT NOT NULL, by TEXT);"
                        "CREATE TRIGGER history_no_delete BEFORE DELETE ON history"
                        " BEGIN SELECT RAISE(ABORT, 'the history is append-only'); END;"
                        "INSERT INTO history(time_us, kind, camera_id, room, event) VALUES"
                        " (1797580800000000, 'start', 'cam1', 'Room 1', 'Fall Detected');");
  ASSERT_FALSE(HasFatalFailure());
  ward::History h;
  std::string why;
  ASSERT_TRUE(h.open(path, why)) << why;
  // No "end" is written for cam2, so the ack does not close the alarm and the undo merely clears
  // it; the escalation leaves both as they are.
  h.append(kT0 + 5 * kS, "start", "cam2", "Room 2", "Fall Detected", "", "cam2:FallDetected:5");
  h.append(kT0 + 6 * kS, "ack", "cam2", "Room 2", "Fall Detected", "nurse", "cam2:FallDetected:5");
  h.append(kT0 + 7 * kS, "undo", "cam2", "Room 2", "Fall Detected", "nurse", "cam2:FallDetected:5");
  h.append(kT0 + 8 * kS, "escalate", "cam2", "Room 2", "Fall Detected", "", "cam2:FallDetected:5");
  const std::string page = h.page_json(10, std::nullopt);
  EXPECT_NE(page.find("\"camera_id\":\"cam1\""), std::string::npos) << "the older rows are kept: " << page;
  EXPECT_NE(page.find("\"kind\":\"undo\""), std::string::npos) << page;
  // Undone: the alarm is open again after a restart.
  const auto open = h.open_alarms();
  // One and not two: the carried row of cam1 has no alarm id, and open_alarms() leaves such rows
  // out.
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].alarm_id, "cam2:FallDetected:5");
  EXPECT_FALSE(open[0].ack);
  EXPECT_EQ(open[0].since_us, kT0 + 5 * kS);

  // A second connection with plain SQL shows that the triggers are kept in the file and do not
  // depend on History.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'history_before_%'",
                               -1, &q, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  const std::string moved = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
  sqlite3_finalize(q);
  // The triggers run for each row touched, so an empty table would accept both statements. Here
  // history holds five rows, one carried and four appended, and the moved table holds one.
  for (const std::string& table : {std::string("history"), moved}) {
    EXPECT_NE(sqlite3_exec(db, ("DELETE FROM " + table).c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << table;
    EXPECT_NE(sqlite3_exec(db, ("UPDATE " + table + " SET room = 'x'").c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << table;
  }
  sqlite3_close(db);
}

TEST(WardHistory, AHistoryWithAlarmIdsKeepsThemWhenDeliveriesAreAdded) {
  ostrel_test::TempDir dir{"ward-history"};
  const std::string path = dir.file("h.sqlite");
  // The layout before deliveries were recorded: alarm ids, five kinds.
  write_earlier_history(path,
                        "CREATE TABLE history(id INTEGER PRIMARY KEY AUTOINCREMENT, time_us INTEGER NOT NULL,"
                        " kind TEXT NOT NULL CHECK (kind IN ('start','end','ack','undo','escalate')),"
                        " camera_id TEXT NOT NULL, room TEXT NOT NULL, event TEXT NOT NULL, by TEXT, alarm_id TEXT);"
                        "INSERT INTO history(time_us, kind, camera_id, room, event, alarm_id) VALUES"
                        " (1797580800000000, 'start', 'cam1', 'Room 1', 'Fall Detected', 'cam1:FallDetected:1');");
  ASSERT_FALSE(HasFatalFailure());
  ward::History h;
  std::string why;
  ASSERT_TRUE(h.open(path, why)) << why;
  // The older CHECK list would refuse both kinds, so success here shows that the new table is in
  // use.
  ASSERT_TRUE(h.record(kT0 + kS, "delivered", "cam1", "Room 1", "Fall Detected", "http://pager/", "cam1:FallDetected:1"));
  ASSERT_TRUE(h.record(kT0 + kS, "undelivered", "cam1", "Room 1", "Fall Detected", "http://b/: HTTP 500",
                       "cam1:FallDetected:1"));
  const auto open = h.open_alarms();
  // Deliveries do not close an alarm, and its start time comes from the carried row.
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].alarm_id, "cam1:FallDetected:1");
  EXPECT_EQ(open[0].since_us, kT0);
  // Opened again: nothing more to carry over.
  ward::History again;
  // h still has the same file open. The table text now contains 'undelivered', so open() finds no
  // old layout.
  ASSERT_TRUE(again.open(path, why)) << why;
  EXPECT_NE(again.page_json(10, std::nullopt).find("\"kind\":\"undelivered\""), std::string::npos);
}

// An alarm that escalated before the station stopped comes back escalated:
// the next tick neither records nor sends its escalation again, while one
// that had not escalated yet still does.
TEST(WardHistory, AnEscalationIsRecordedOnceAcrossARestart) {
  ostrel_test::TempDir dir{"ward-history"};
  const std::string path = dir.file("h.sqlite");
  std::string why;
  {
    // The inner scope closes the first history before the second one opens the file, as a stop and
    // a restart would.
    ward::History h;
    ASSERT_TRUE(h.open(path, why)) << why;
    h.append(kT0, "start", "cam1", "Room 1", "Fall Detected", "", "cam1:FallDetected:1");
    h.append(kT0 + 60 * kS, "escalate", "cam1", "Room 1", "Fall Detected", "", "cam1:FallDetected:1");
    h.append(kT0 + 70 * kS, "start", "cam2", "Room 2", "Fall Detected", "", "cam2:FallDetected:1");
  }
  ward::History h;
  ASSERT_TRUE(h.open(path, why)) << why;
  ward::Rooms rooms{"w3"};
  rooms.restore(h.open_alarms(), kT0 + 200 * kS, true);
  std::vector<ward::Change> changes;
  // At this tick cam1 has been open for 200 s and cam2 for 130 s, both longer than the 60 s passed
  // in, so only the restored escalated flag keeps cam1 out of the changes.
  rooms.tick(kT0 + 200 * kS, 60 * kS, changes);
  std::vector<std::string> escalated;
  for (const auto& c : changes)
    if (c.kind == ward::Change::kEscalate) escalated.push_back(c.alarm_id);
  EXPECT_EQ(escalated, std::vector<std::string>{"cam2:FallDetected:1"});
  EXPECT_NE(ward::Rooms::room_json(*rooms.find("cam1")).find("\"escalated\":true"), std::string::npos)
      << "still shown as unanswered for long";
}

// History files that stop taking writes while the station runs (made
// immutable, as a full or failing disk would): the entries wait in memory
// and are written once the files take them again; the station lives on
// (a database whose index is mapped into memory would end it with SIGBUS).
TEST(WardHistory, FilesThatStopTakingWritesKeepTheEntriesAndTheStationRuns) {
  ostrel_test::TempDir dir{"ward-history"};
  const std::string path = dir.file("h.sqlite");
  // Lists the files that exist at the moment of the call: the database itself, and those SQLite
  // puts beside it in WAL mode (-wal, -shm) or with a rollback journal (-journal).
  auto files = [&] {
    std::vector<std::string> out;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      if (g_file_test((path + suffix).c_str(), G_FILE_TEST_EXISTS)) out.push_back(path + suffix);
    return out;
  };
  {
    ward::History probe;
    std::string why;
    ASSERT_TRUE(probe.open(path, why)) << why;
    probe.append(kT0, "start", "cam1", "Room 1", "Fall Detected", "", "cam1:FallDetected:1");
    // Tried on the database file itself and undone at once, because an immutable file can be
    // neither written nor deleted afterwards.
    const bool can = ostrel_test::set_immutable(path, true);
    ostrel_test::set_immutable(path, false);
    if (!can) GTEST_SKIP() << "cannot make files immutable here (needs root and a file system that has the attribute)";
  }
  // Runs in a child process, so a SIGBUS fails this check instead of ending the test program. Exit
  // code 3 means that open() failed, 4 that the ack did not wait or that something still waited at
  // the end. The last append() flushes the ack first and then writes its own start, which takes
  // waiting() from 1 to 0.
  EXPECT_EXIT(
      {
        ward::History h;
        std::string why;
        if (!h.open(path, why)) std::exit(3);
        h.append(kT0 + kS, "end", "cam1", "Room 1", "Fall Detected", "", "cam1:FallDetected:1");
        const auto held = files();
        for (const auto& f : held) ostrel_test::set_immutable(f, true);
        h.append(kT0 + 2 * kS, "ack", "cam1", "Room 1", "Fall Detected", "nurse", "cam1:FallDetected:1");
        const bool waited = h.waiting() == 1;
        for (const auto& f : held) ostrel_test::set_immutable(f, false);
        h.append(kT0 + 3 * kS, "start", "cam1", "Room 1", "Fall Detected", "", "cam1:FallDetected:2");
        std::exit(waited && h.waiting() == 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  // The child may have ended before it cleared the attribute.
  for (const auto& f : files()) ostrel_test::set_immutable(f, false);
  // A new History has nothing waiting in memory, so what its page shows was read from the file.
  ward::History h;
  std::string why;
  ASSERT_TRUE(h.open(path, why)) << why;
  const std::string page = h.page_json(10, std::nullopt);
  EXPECT_NE(page.find("\"kind\":\"ack\""), std::string::npos) << page;
  EXPECT_NE(page.find("cam1:FallDetected:2"), std::string::npos) << page;
}

}  // namespace
