// The station's history: every alarm start and end and every
// acknowledgement, appended to SQLite in the state directory
// (ward-history.sqlite). Rows are never changed or removed (triggers refuse
// it). A database that cannot be written is logged; the station goes on
// showing the live state.
#pragma once

#include <glib.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "ward/ward_rooms.h"

namespace ward {

class History {
 public:
  // Opens or creates the database; false with why on failure.
  bool open(const std::string& path, std::string& why);
  ~History();

  // kind: "start", "end", "ack", "undo" or "escalate"; by for "ack" and
  // "undo".
  void append(gint64 time_us, const char* kind, const std::string& camera_id, const std::string& room,
              const std::string& event, const std::string& by = "", const std::string& alarm_id = "");
  // The occurrences open when the station stopped, and each room's last
  // acknowledged one.
  std::vector<RestoredAlarm> open_alarms() const;

  // {"entries":[{"id","time","kind","camera_id","room","event","by","alarm_id"}...],"more":bool},
  // newest first, at most limit (1..200) entries older than before_us.
  std::string page_json(int limit, std::optional<gint64> before_us) const;

 private:
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_insert = nullptr;
  bool m_failed_once = false;
};

}  // namespace ward
