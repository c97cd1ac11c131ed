#include "ward/ward_history.h"

#include <json-glib/json-glib.h>
#include <syslog.h>

#include "ward/ward_rooms.h"

namespace ward {

bool History::open(const std::string& path, std::string& why) {
  if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    why = "cannot open " + path + ": " + (m_db ? sqlite3_errmsg(m_db) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(m_db, 2000);
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS history("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " time_us INTEGER NOT NULL,"
      " kind TEXT NOT NULL CHECK (kind IN ('start','end','ack')),"
      " camera_id TEXT NOT NULL, room TEXT NOT NULL, event TEXT NOT NULL, by TEXT);"
      "CREATE INDEX IF NOT EXISTS history_time ON history(time_us, id);"
      "CREATE TRIGGER IF NOT EXISTS history_no_update BEFORE UPDATE ON history"
      " BEGIN SELECT RAISE(ABORT, 'the history is append-only'); END;"
      "CREATE TRIGGER IF NOT EXISTS history_no_delete BEFORE DELETE ON history"
      " BEGIN SELECT RAISE(ABORT, 'the history is append-only'); END;";
  char* err = nullptr;
  if (sqlite3_exec(m_db, schema, nullptr, nullptr, &err) != SQLITE_OK) {
    why = path + ": " + (err ? err : "schema not usable");
    sqlite3_free(err);
    return false;
  }
  if (sqlite3_prepare_v2(m_db,
                         "INSERT INTO history(time_us, kind, camera_id, room, event, by) VALUES (?,?,?,?,?,?)", -1,
                         &m_insert, nullptr) != SQLITE_OK) {
    why = path + ": " + sqlite3_errmsg(m_db);
    return false;
  }
  return true;
}

History::~History() {
  sqlite3_finalize(m_insert);
  sqlite3_close(m_db);
}

void History::append(gint64 time_us, const char* kind, const std::string& camera_id, const std::string& room,
                     const std::string& event, const std::string& by) {
  if (!m_insert) return;
  sqlite3_reset(m_insert);
  sqlite3_bind_int64(m_insert, 1, time_us);
  sqlite3_bind_text(m_insert, 2, kind, -1, SQLITE_STATIC);
  sqlite3_bind_text(m_insert, 3, camera_id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(m_insert, 4, room.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(m_insert, 5, event.c_str(), -1, SQLITE_TRANSIENT);
  if (by.empty())
    sqlite3_bind_null(m_insert, 6);
  else
    sqlite3_bind_text(m_insert, 6, by.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(m_insert) != SQLITE_DONE) {
    syslog(m_failed_once ? LOG_DEBUG : LOG_ERR, "ward: history entry (%s %s %s) not stored: %s", kind,
           camera_id.c_str(), event.c_str(), sqlite3_errmsg(m_db));
    m_failed_once = true;
  } else {
    m_failed_once = false;
  }
  sqlite3_reset(m_insert);
}

std::string History::page_json(int limit, std::optional<gint64> before_us) const {
  std::string out = "{\"entries\":[";
  bool more = false;
  if (m_db) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(m_db,
                       "SELECT id, time_us, kind, camera_id, room, event, by FROM history WHERE time_us < ?"
                       " ORDER BY time_us DESC, id DESC LIMIT ?",
                       -1, &q, nullptr);
    sqlite3_bind_int64(q, 1, before_us ? *before_us : G_MAXINT64);
    sqlite3_bind_int(q, 2, limit + 1);
    int n = 0;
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
      const char* names[] = {"kind", "camera_id", "room", "event", "by"};
      for (int c = 2; c <= 6; ++c) {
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

}  // namespace ward
