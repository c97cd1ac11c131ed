// The station's history: every alarm start and end and every
// acknowledgement, appended to SQLite in the state directory
// (ward-history.sqlite). Rows are never changed or removed (triggers refuse
// it). While the database cannot be written (a full disk) the entries are
// kept in memory, in order, and written once it can be; the outage and its
// end are logged.
#pragma once

#include <glib.h>
#include <sqlite3.h>

#include <deque>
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
  // Written now or not at all (nothing kept): for what is refused when it
  // cannot be recorded (an acknowledgement).
  bool record(gint64 time_us, const char* kind, const std::string& camera_id, const std::string& room,
              const std::string& event, const std::string& by, const std::string& alarm_id);
  // Writes the entries kept in memory; true when none waits any more.
  bool flush();
  size_t waiting() const { return m_pending.size(); }
  // The occurrences open when the station stopped, and each room's last
  // acknowledged one.
  std::vector<RestoredAlarm> open_alarms() const;

  // Entries kept in memory at most while the database cannot be written.
  static constexpr size_t kMaxPending = 100000;

  // {"entries":[{"id","time","kind","camera_id","room","event","by","alarm_id"}...],"more":bool},
  // newest first, at most limit (1..200) entries older than before_us.
  std::string page_json(int limit, std::optional<gint64> before_us) const;

 private:
  struct Entry {
    gint64 time_us = 0;
    std::string kind, camera_id, room, event, by, alarm_id;
  };
  bool insert(const Entry& e);
  void keep(Entry e);

  std::string m_path;
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_insert = nullptr;
  std::deque<Entry> m_pending;  // not written yet, oldest first
  std::string m_error;          // of the last failed write
};

}  // namespace ward
