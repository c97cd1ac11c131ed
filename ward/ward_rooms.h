// What the station knows of every camera of the ward, built from the
// messages under <prefix>/<camera_id>/ (docs/ward.md). Pure state: times are
// passed in (microseconds of the station's wall clock), nothing here talks
// to the network. Main loop thread only.
//
// Every alarm is an occurrence of its own (an alarm_id, its event, since
// when, when it ended, who acknowledged it). An occurrence is open while it
// is active or ended but not acknowledged: it stays until a nurse answers
// it, also when the camera ended it meanwhile.
#pragma once

#include <glib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct _JsonObject JsonObject;

namespace ward {

// The pseudo-events the station raises itself. "camera offline": after the
// camera's last will, or kInfoTimeoutUs without a word after the station's
// start. "camera
// missing": a room of the configuration that never spoke. "not monitored":
// the camera says its fall detection is off. "not analysing": a connected
// camera sent no info (the heartbeat of its analysis) for kInfoTimeoutUs.
inline constexpr const char* kOfflineEvent = "camera offline";
inline constexpr const char* kNotAnalysingEvent = "not analysing";
inline constexpr const char* kMissingEvent = "camera missing";
inline constexpr const char* kNotMonitoredEvent = "not monitored";
inline constexpr gint64 kInfoTimeoutUs = 30 * G_USEC_PER_SEC;
// An acknowledgement from the broker dated later than the station's clock
// plus this is refused.
inline constexpr gint64 kAckSkewUs = 5 * G_USEC_PER_SEC;
// An acknowledgement of an alarm the station does not know (yet) is held
// this long for the alarm to arrive.
inline constexpr gint64 kAckGraceUs = 60 * G_USEC_PER_SEC;
// An acknowledgement can be undone this long after it was given.
inline constexpr gint64 kUndoUs = 10 * G_USEC_PER_SEC;
// A "camera missing" that ends this soon after it began (the camera's
// retained state arriving after the station's start) needs no answer.
inline constexpr gint64 kMissingGraceUs = 10 * G_USEC_PER_SEC;
// Open occurrences kept per room; beyond, the oldest acknowledged-able
// ended ones are closed with a log line.
inline constexpr size_t kMaxOpenPerRoom = 32;

// Largest payloads taken; larger ones are logged and dropped.
inline constexpr size_t kMaxJsonPayload = 16 * 1024;
inline constexpr size_t kMaxSnapshotPayload = 1024 * 1024;
// Cameras kept at most; messages of further ones are logged and dropped.
inline constexpr size_t kMaxCameras = 2000;

// Priorities, 1 the most urgent.
int priority_of(const std::string& event);

struct EventState {
  bool active = false;
  gint64 since_us = 0;   // when it became active (or inactive)
  std::string alarm_id;  // of the occurrence while active
};

struct Ack {
  std::string event;
  std::string by;
  gint64 at_us = 0;
};

struct Alarm {
  std::string alarm_id;
  std::string event;
  int priority = 0;
  bool active = true;
  gint64 since_us = 0;  // station time of the start
  gint64 ended_us = 0;  // 0 while active
  std::optional<Ack> ack;
  bool escalated = false;
  bool open() const { return active || !ack; }
};

struct Room {
  std::string camera_id;
  std::string room;  // display name; the camera id until an info names it
  bool online = false;
  bool said_offline = false;  // the last status was "offline" (the will)
  bool spoke = false;         // a message of the camera arrived since the start
  bool expected = false;      // listed in the station's configuration
  bool status_known = false;  // a status message or an info arrived
  int status_code = 0;
  std::string status_text;
  int cycle_ms = -1;
  std::string product_name;
  std::string version;
  std::optional<std::pair<bool, bool>> armed;  // fall, out of bed, as the last info said
  gint64 last_info_us = 0;  // station time of the last info
  gint64 first_seen_us = 0;
  std::map<std::string, EventState> events;  // by display name, incl. the station's own
  std::vector<Alarm> alarms;                 // open ones, then at most one closed (the last acknowledged)
  std::string snapshot;                      // JPEG bytes of the last snapshot
  gint64 snapshot_us = 0;

  bool alarm() const;             // any event active
  gint64 alarm_since_us() const;  // start of the newest active alarm; 0 when none
  bool acknowledged() const;      // the newest active alarm is acknowledged
  bool unanswered() const;        // an open occurrence without acknowledgement
  const Alarm* find_alarm(const std::string& alarm_id) const;
};

// A change the rest of the station reacts to.
struct Change {
  enum Kind { kRoom, kAlarmStart, kAlarmEnd, kAck, kUndo, kEscalate, kRoomAdded } kind = kRoom;
  std::string camera_id;
  std::string event;  // for alarms and acks
  gint64 time_us = 0;
  std::string by;  // for acks
  std::string alarm_id;
};

// An alarm as the history gives it back at the start.
struct RestoredAlarm {
  std::string alarm_id, camera_id, room, event;
  gint64 since_us = 0, ended_us = 0;
  std::optional<Ack> ack;
  bool escalated = false;  // its escalation is recorded already
};

class Rooms {
 public:
  explicit Rooms(std::string prefix) : m_prefix(std::move(prefix)) {}

  // One message from the broker. False when it was refused (why says why,
  // for the log); a refused message changes nothing.
  bool apply(const std::string& topic, const std::string& payload, bool retained, gint64 now_us,
             std::vector<Change>& changes, std::string& why);
  // Cameras whose info stopped for kInfoTimeoutUs turn offline; open alarms
  // unanswered for escalate_us escalate; held acknowledgements expire.
  void tick(gint64 now_us, gint64 escalate_us, std::vector<Change>& changes);
  void tick(gint64 now_us, std::vector<Change>& changes) { tick(now_us, G_MAXINT64 / 4, changes); }

  // A nurse acknowledged the open occurrence of an event of a camera (the
  // newest); false when the camera has none.
  bool acknowledge(const std::string& camera_id, const std::string& event, const std::string& by, gint64 at_us,
                   std::vector<Change>& changes);
  enum class AckResult { kUnknown, kDone, kAlready };
  // A nurse acknowledged one occurrence.
  AckResult acknowledge_alarm(const std::string& alarm_id, const std::string& by, gint64 at_us,
                              std::vector<Change>& changes);
  // Takes back the acknowledgement of an occurrence within kUndoUs of it
  // (by: who takes it back); the occurrence, or nullptr when there is no
  // such acknowledgement or it is older.
  const Alarm* undo(const std::string& alarm_id, const std::string& by, gint64 now_us, std::vector<Change>& changes);

  // Rooms known before this start (the station's room list) and the
  // configured ones; a configured room never seen is "camera missing".
  void add_known(const std::string& camera_id, const std::string& room, bool expected, gint64 now_us,
                 std::vector<Change>& changes);
  // Open and last acknowledged alarms from the history; of the known rooms
  // only, unless add_rooms (no room list yet).
  void restore(const std::vector<RestoredAlarm>& alarms, gint64 now_us, bool add_rooms);

  const std::map<std::string, Room>& all() const { return m_rooms; }
  const Room* find(const std::string& camera_id) const;
  // The room holding an occurrence; nullptr when none does.
  const Room* room_of(const std::string& alarm_id) const;

  // {"camera_id","room","online","expected","status","monitoring","alarms":[...],
  //  "events":{...},"acknowledged":...,"snapshot"}
  static std::string room_json(const Room& r);
  static std::string alarm_json(const Alarm& a);
  // Every room: unanswered alarms first (most urgent, then longest
  // waiting), then acknowledged ones, then by room name.
  std::string rooms_json() const;

 private:
  struct Held {
    std::string alarm_id;
    Ack ack;
    gint64 received_us = 0;
    bool undone = false;
  };
  Room& room(const std::string& id, gint64 now_us, std::vector<Change>& changes);
  // id: the occurrence's id when the event turns active.
  void set_event(Room& r, const std::string& event, bool active, gint64 at_us, const std::string& id,
                 std::vector<Change>& changes);
  Alarm* alarm_in(Room& r, const std::string& alarm_id);
  void ack_alarm(Room& r, Alarm& a, const Ack& ack, std::vector<Change>& changes);
  bool take_ack(const std::string& camera_id, JsonObject* o, gint64 now_us, std::vector<Change>& changes,
                std::string& why);
  void prune(Room& r);

  std::string m_prefix;
  std::map<std::string, Room> m_rooms;
  std::map<std::string, Held> m_held;  // by camera: the one retained ack topic per camera
  gint64 m_serial = 0;                 // makes the station's own alarm ids unique
};

std::string iso_time(gint64 us);
// ISO-8601 with a zone to microseconds; nullopt when it is not one.
std::optional<gint64> parse_iso_time(const std::string& text);

}  // namespace ward
