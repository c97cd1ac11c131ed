// What the station knows of every camera of the ward, built from the
// messages under <prefix>/<camera_id>/ (docs/ward.md). Pure state: times are
// passed in (microseconds of the station's wall clock), nothing here talks
// to the network. Main loop thread only.
#pragma once

#include <glib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ward {

// The pseudo-event of a camera that is gone: after its last will or
// kInfoTimeoutUs without an info message.
inline constexpr const char* kOfflineEvent = "camera offline";
inline constexpr gint64 kInfoTimeoutUs = 30 * G_USEC_PER_SEC;

// Largest payloads taken; larger ones are logged and dropped.
inline constexpr size_t kMaxJsonPayload = 16 * 1024;
inline constexpr size_t kMaxSnapshotPayload = 1024 * 1024;
// Cameras kept at most; messages of further ones are logged and dropped.
inline constexpr size_t kMaxCameras = 2000;

struct EventState {
  bool active = false;
  gint64 since_us = 0;  // when it became active (or inactive)
};

struct Ack {
  std::string event;
  std::string by;
  gint64 at_us = 0;
};

struct Room {
  std::string camera_id;
  std::string room;  // display name; the camera id until an info names it
  bool online = false;
  bool said_offline = false;  // the last status was "offline" (the will)
  bool status_known = false;  // a status message or an info arrived
  int status_code = 0;
  std::string status_text;
  int cycle_ms = -1;
  std::string product_name;
  std::string version;
  gint64 last_info_us = 0;     // station time of the last info
  gint64 first_seen_us = 0;
  std::map<std::string, EventState> events;  // by display name, incl. kOfflineEvent
  std::optional<Ack> ack;                    // of the newest alarm, if acknowledged
  std::string snapshot;                      // JPEG bytes of the last snapshot
  gint64 snapshot_us = 0;

  bool alarm() const;             // any event active
  gint64 alarm_since_us() const;  // start of the newest active alarm; 0 when none
  bool acknowledged() const;      // the newest active alarm is acknowledged
};

// A change the rest of the station reacts to.
struct Change {
  enum Kind { kRoom, kAlarmStart, kAlarmEnd, kAck } kind = kRoom;
  std::string camera_id;
  std::string event;  // for alarms and acks
  gint64 time_us = 0;
  std::string by;  // for acks
};

class Rooms {
 public:
  explicit Rooms(std::string prefix) : m_prefix(std::move(prefix)) {}

  // One message from the broker. False when it was refused (why says why,
  // for the log); a refused message changes nothing.
  bool apply(const std::string& topic, const std::string& payload, bool retained, gint64 now_us,
             std::vector<Change>& changes, std::string& why);
  // Cameras whose info stopped for kInfoTimeoutUs turn offline.
  void tick(gint64 now_us, std::vector<Change>& changes);
  // A nurse acknowledged the newest alarm of a camera; false when the camera
  // has no such active alarm.
  bool acknowledge(const std::string& camera_id, const std::string& event, const std::string& by, gint64 at_us,
                   std::vector<Change>& changes);

  const std::map<std::string, Room>& all() const { return m_rooms; }
  const Room* find(const std::string& camera_id) const;

  // {"camera_id","room","online","status","events":{...},"acknowledged":...}
  static std::string room_json(const Room& r);
  // Every room, active alarms first (oldest alarm first), then by room name.
  std::string rooms_json() const;

 private:
  Room& room(const std::string& id, gint64 now_us);
  void set_event(Room& r, const std::string& event, bool active, gint64 at_us, std::vector<Change>& changes);

  std::string m_prefix;
  std::map<std::string, Room> m_rooms;
};

std::string iso_time(gint64 us);
// ISO-8601 with a zone to microseconds; nullopt when it is not one.
std::optional<gint64> parse_iso_time(const std::string& text);

}  // namespace ward
