/*
 * Stores alarm events in an append-only SQLite table and reads them back, as JSON pages or as the
 * alarms to restore after a restart. open() must succeed first: it sets the journal mode, carries
 * an older table over and prepares the insert statement that the writers share. append() and
 * record() both flush what waits in m_pending before writing their own entry, so rows keep the
 * order of the calls. On failure append() hands its entry to keep(), while record() returns false
 * and keeps nothing. page_json() merges the waiting entries with the table; open_alarms() replays
 * the table alone.
 */
#include "ward/ward_history.h"

#include <json-glib/json-glib.h>
#include <syslog.h>

#include <cstring>
#include <map>
#include <utility>

#include "ward/ward_rooms.h"

namespace ward {

bool History::open(const std::string& path, std::string& why) {
  m_path = path;
  // SQLite usually sets the handle even when opening fails, which is why its message can be read
  // here; a null m_db means there was no memory for one. The destructor closes the handle in both
  // cases.
  if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    why = "cannot open " + path + ": " + (m_db ? sqlite3_errmsg(m_db) : "out of memory");
    return false;
  }
  // A lock held by another connection is waited for up to 2000 ms before a statement fails as
  // busy.
  sqlite3_busy_timeout(m_db, 2000);
  // A rollback journal, not WAL: WAL maps its index file into memory, and a
  // write into that mapping once the file cannot be written (made
  // immutable, its disk gone) ends the station with SIGBUS; with plain
  // writes it is an error, and the entries wait in memory. A history of an
  // earlier station in WAL is turned back to a rollback journal here.
  if (sqlite3_exec(m_db, "PRAGMA journal_mode=DELETE;PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    why = path + ": " + sqlite3_errmsg(m_db);
    return false;
  }
  const char* schema =
      "CREATE TABLE IF NOT EXISTS history("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " time_us INTEGER NOT NULL,"
      " kind TEXT NOT NULL CHECK (kind IN ('start','end','ack','undo','escalate','delivered','undelivered')),"
      " camera_id TEXT NOT NULL, room TEXT NOT NULL, event TEXT NOT NULL, by TEXT, alarm_id TEXT);"
      "CREATE INDEX IF NOT EXISTS history_time ON history(time_us, id);"
      "CREATE TRIGGER IF NOT EXISTS history_no_update BEFORE UPDATE ON history"
      " BEGIN SELECT RAISE(ABORT, 'the history is append-only'); END;"
      "CREATE TRIGGER IF NOT EXISTS history_no_delete BEFORE DELETE ON history"
      " BEGIN SELECT RAISE(ABORT, 'the history is append-only'); END;";
  // A history of an older station (no alarm ids, or fewer kinds): its rows
  // are carried into the new table, the old table is kept as it was.
  bool old_layout = false, had_ids = false;
  {
    // sqlite_master keeps the CREATE TABLE text, so columns and CHECK list can be read from it.
    // Without a history table there is no row, both flags stay false and the schema below creates
    // everything.
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='history'", -1, &q,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW) {
      const unsigned char* sql = sqlite3_column_text(q, 0);
      const char* text = reinterpret_cast<const char*>(sql);
      had_ids = text && strstr(text, "alarm_id");
      // 'undelivered' marks the newest layout: a table with alarm_id but without that kind still
      // counts as old. A further kind needs the CHECK list and this test changed together, or
      // existing tables go on refusing it.
      old_layout = text && (!had_ids || !strstr(text, "'undelivered'"));
    }
    sqlite3_finalize(q);
  }
  char* err = nullptr;
  if (old_layout) {
    // The suffix is the time in whole seconds: 1797580800000000 us gives
    // history_before_1797580800.
    const std::string moved = "history_before_" + std::to_string(g_get_real_time() / G_USEC_PER_SEC);
    // The rename takes the index and triggers along under their old names. They are dropped first,
    // or the IF NOT EXISTS clauses of the schema would find the names taken and leave the new
    // table without them. Ids are copied unchanged, and rows from a layout without alarm_id get
    // NULL there. sqlite3_exec() stops at the first error, so COMMIT is reached only when every
    // step worked.
    const std::string move = "BEGIN;ALTER TABLE history RENAME TO " + moved +
                             ";DROP INDEX IF EXISTS history_time;DROP TRIGGER IF EXISTS history_no_update;"
                             "DROP TRIGGER IF EXISTS history_no_delete;CREATE TRIGGER " + moved +
                             "_no_update BEFORE UPDATE ON " + moved +
                             " BEGIN SELECT RAISE(ABORT, 'the history is append-only'); END;CREATE TRIGGER " + moved +
                             "_no_delete BEFORE DELETE ON " + moved +
                             " BEGIN SELECT RAISE(ABORT, 'the history is append-only'); END;" + schema +
                             "INSERT INTO history(id, time_us, kind, camera_id, room, event, by" +
                             (had_ids ? ", alarm_id" : "") + ") SELECT id, time_us, kind, camera_id, room, event, by" +
                             (had_ids ? ", alarm_id" : "") + " FROM " + moved + " ORDER BY id;COMMIT;";
    if (sqlite3_exec(m_db, move.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      why = path + ": the older history cannot be carried over: " + (err ? err : "?");
      sqlite3_free(err);
      return false;
    }
  }
  // Fills a new database; on a current or just carried-over table IF NOT EXISTS turns it into a
  // check that creates only what is missing.
  if (sqlite3_exec(m_db, schema, nullptr, nullptr, &err) != SQLITE_OK) {
    why = path + ": " + (err ? err : "schema not usable");
    sqlite3_free(err);
    return false;
  }
  if (sqlite3_prepare_v2(m_db,
                         "INSERT INTO history(time_us, kind, camera_id, room, event, by, alarm_id) VALUES (?,?,?,?,?,?,?)", -1,
                         &m_insert, nullptr) != SQLITE_OK) {
    why = path + ": " + sqlite3_errmsg(m_db);
    return false;
  }
  return true;
}

History::~History() {
  // The statement goes first, because sqlite3_close() refuses to close while a prepared statement
  // is left. Both calls accept null, so a History whose open() failed can be destroyed too.
  sqlite3_finalize(m_insert);
  sqlite3_close(m_db);
}

bool History::insert(const Entry& e) {
  // No statement means that open() did not succeed.
  if (!m_insert) return false;
  sqlite3_reset(m_insert);
  sqlite3_bind_int64(m_insert, 1, e.time_us);
  sqlite3_bind_text(m_insert, 2, e.kind.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(m_insert, 3, e.camera_id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(m_insert, 4, e.room.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(m_insert, 5, e.event.c_str(), -1, SQLITE_TRANSIENT);
  // Empty by and alarm_id are stored as NULL. For alarm_id this matters beyond the page:
  // open_alarms() skips rows where it is NULL.
  if (e.by.empty())
    sqlite3_bind_null(m_insert, 6);
  else
    sqlite3_bind_text(m_insert, 6, e.by.c_str(), -1, SQLITE_TRANSIENT);
  if (e.alarm_id.empty())
    sqlite3_bind_null(m_insert, 7);
  else
    sqlite3_bind_text(m_insert, 7, e.alarm_id.c_str(), -1, SQLITE_TRANSIENT);
  const bool ok = sqlite3_step(m_insert) == SQLITE_DONE;
  // Taken at once, since a ROLLBACK in flush() would replace the message.
  if (!ok) m_error = sqlite3_errmsg(m_db);
  sqlite3_reset(m_insert);
  return ok;
}

void History::keep(Entry e) {
  // Logged only when the first entry starts to wait, so an outage gives one message and not one
  // for each entry.
  if (m_pending.empty())
    syslog(LOG_ERR,
           "ward: the history %s cannot be written (%s): its entries are kept in memory and written when it can be; "
           "acknowledgements are refused meanwhile",
           m_path.c_str(), m_error.c_str());
  // At the cap the oldest entry makes room: with 100000 waiting, the first is dropped and the new
  // one brings the count back to 100000. lost refers into the deque, so it is logged before
  // pop_front().
  if (m_pending.size() >= kMaxPending) {
    const Entry& lost = m_pending.front();
    syslog(LOG_ERR, "ward: more than %zu history entries wait to be written: %s %s of %s at %s is lost", kMaxPending,
           lost.event.c_str(), lost.kind.c_str(), lost.camera_id.c_str(), iso_time(lost.time_us).c_str());
    m_pending.pop_front();
  }
  m_pending.push_back(std::move(e));
}

// When flush() fails the insert is not tried, so a new entry cannot overtake older ones;
// open_alarms() replays by id and depends on that order. Trying the flush on each call also ends
// an outage without a separate retry.
void History::append(gint64 time_us, const char* kind, const std::string& camera_id, const std::string& room,
                     const std::string& event, const std::string& by, const std::string& alarm_id) {
  Entry e{time_us, kind, camera_id, room, event, by, alarm_id};
  // In order: what waits goes first.
  if (!flush() || !insert(e)) keep(std::move(e));
}

bool History::record(gint64 time_us, const char* kind, const std::string& camera_id, const std::string& room,
                     const std::string& event, const std::string& by, const std::string& alarm_id) {
  return flush() && insert(Entry{time_us, kind, camera_id, room, event, by, alarm_id});
}

// All or nothing: m_pending is cleared only after COMMIT, so a failure halfway leaves the whole
// queue for the next try and no row is stored twice.
bool History::flush() {
  if (m_pending.empty()) return true;
  // IMMEDIATE asks for the write lock at once, so a locked database shows before the first insert.
  if (!m_db || sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  for (const Entry& e : m_pending) {
    if (!insert(e)) {
      sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
  }
  if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    m_error = sqlite3_errmsg(m_db);
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  syslog(LOG_NOTICE, "ward: the history %s is written again: %zu entries kept meanwhile are stored", m_path.c_str(),
         m_pending.size());
  m_pending.clear();
  return true;
}

std::string History::page_json(int limit, std::optional<gint64> before_us) const {
  std::string out = "{\"entries\":[";
  bool more = false;
  int n = 0;
  // Entries still waiting to be written are the newest.
  for (auto it = m_pending.rbegin(); it != m_pending.rend() && !more; ++it) {
    // The bound is strict, here and in the query below: an entry at exactly before_us is left out.
    if (before_us && it->time_us >= *before_us) continue;
    if (n == limit) {
      more = true;
      break;
    }
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "id");
    json_builder_add_null_value(b);
    json_builder_set_member_name(b, "time");
    json_builder_add_string_value(b, iso_time(it->time_us).c_str());
    const std::pair<const char*, const std::string*> fields[] = {{"kind", &it->kind}, {"camera_id", &it->camera_id},
                                                                 {"room", &it->room}, {"event", &it->event},
                                                                 {"by", &it->by}, {"alarm_id", &it->alarm_id}};
    for (const auto& [name, value] : fields) {
      json_builder_set_member_name(b, name);
      if (value->empty()) json_builder_add_null_value(b);
      else json_builder_add_string_value(b, value->c_str());
    }
    json_builder_end_object(b);
    g_autoptr(JsonNode) root = json_builder_get_root(b);
    g_autofree gchar* text = json_to_string(root, FALSE);
    if (n > 0) out += ",";
    out += text;
    ++n;
  }
  if (m_db && !more) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(m_db,
                       "SELECT id, time_us, kind, camera_id, room, event, by, alarm_id FROM history WHERE time_us < ?"
                       " ORDER BY time_us DESC, id DESC LIMIT ?",
                       -1, &q, nullptr);
    // G_MAXINT64 stands for no bound. If the prepare failed, q is null: the bind calls only return
    // an error and the loop does not run.
    sqlite3_bind_int64(q, 1, before_us ? *before_us : G_MAXINT64);
    // One row beyond the limit tells whether more is left. With limit 10 and 3 waiting entries
    // already in the page, seven rows are added and the eighth sets more.
    sqlite3_bind_int(q, 2, limit + 1);
    while (q && sqlite3_step(q) == SQLITE_ROW) {
      if (n == limit) {
        more = true;
        break;
      }
      g_autoptr(JsonBuilder) b = json_builder_new();
      json_builder_begin_object(b);
      json_builder_set_member_name(b, "id");
      json_builder_add_int_value(b, sqlite3_column_int64(q, 0));
      json_builder_set_member_name(b, "time");
      json_builder_add_string_value(b, iso_time(sqlite3_column_int64(q, 1)).c_str());
      const char* names[] = {"kind", "camera_id", "room", "event", "by", "alarm_id"};
      // Columns 2 to 7 pair with names[0] to names[5], so the SELECT list and names must change
      // together.
      for (int c = 2; c <= 7; ++c) {
        json_builder_set_member_name(b, names[c - 2]);
        const unsigned char* t = sqlite3_column_text(q, c);
        if (t)
          json_builder_add_string_value(b, reinterpret_cast<const char*>(t));
        else
          json_builder_add_null_value(b);
      }
      json_builder_end_object(b);
      g_autoptr(JsonNode) root = json_builder_get_root(b);
      g_autoptr(JsonGenerator) gen = json_generator_new();
      json_generator_set_root(gen, root);
      g_autofree gchar* text = json_generator_to_data(gen, nullptr);
      if (n > 0) out += ",";
      out += text;
      ++n;
    }
    sqlite3_finalize(q);
  }
  return out + "],\"more\":" + (more ? "true" : "false") + "}";
}

std::vector<RestoredAlarm> History::open_alarms() const {
  // Every occurrence in order; those still open, and the last acknowledged
  // one of each room, are what the station held when it stopped.
  std::map<std::string, RestoredAlarm> open;
  std::map<std::string, RestoredAlarm> last_acked;  // by camera
  if (!m_db) return {};
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(m_db,
                     "SELECT time_us, kind, camera_id, room, event, by, alarm_id FROM history"
                     " WHERE alarm_id IS NOT NULL ORDER BY id",
                     -1, &q, nullptr);
  auto text = [&](int c) {
    const unsigned char* t = sqlite3_column_text(q, c);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  while (q && sqlite3_step(q) == SQLITE_ROW) {
    const gint64 t = sqlite3_column_int64(q, 0);
    const std::string kind = text(1), id = text(6);
    auto it = open.find(id);
    if (kind == "start") {
      // A repeated start of an occurrence still open is ignored, so the first start time stands.
      if (it == open.end()) open[id] = RestoredAlarm{id, text(2), text(3), text(4), t, 0, std::nullopt};
      continue;
    }
    if (it == open.end()) {
      // An undo after the occurrence was closed opens it again.
      auto l = last_acked.find(text(2));
      // Only the last closed occurrence of a camera can be reopened. Its ended_us stays set, so a
      // following ack closes it again at once.
      if (kind == "undo" && l != last_acked.end() && l->second.alarm_id == id) {
        l->second.ack.reset();
        open[id] = l->second;
        last_acked.erase(l);
      }
      continue;
    }
    RestoredAlarm& a = it->second;
    // Every later row refreshes the room; "delivered" and "undelivered" change nothing else.
    a.room = text(3);
    if (kind == "end") a.ended_us = t;
    if (kind == "ack") a.ack = Ack{a.event, text(5), t};
    if (kind == "undo") a.ack.reset();
    if (kind == "escalate") a.escalated = true;
    // Closed once it is both ended and acknowledged, in either order; an ack alone leaves it open.
    // The copy comes before the erase because a refers to the erased element.
    if (a.ended_us && a.ack) {
      last_acked[a.camera_id] = a;
      open.erase(it);
    }
  }
  sqlite3_finalize(q);
  std::vector<RestoredAlarm> out;
  // A camera can appear twice, its last acknowledged occurrence ahead of an open one.
  for (auto& [id, a] : last_acked) out.push_back(a);
  for (auto& [id, a] : open) out.push_back(a);
  return out;
}

}  // namespace ward
