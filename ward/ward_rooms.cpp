/*
 * Keeps one room per camera, with its alarms, from broker messages, the clock and the staff's
 * answers. apply() checks a message and stores what it says, and tick() finds cameras that have
 * gone quiet and alarms left waiting. Both start and end events through set_event(), which pairs
 * the event's current state with a list of occurrences that prune() keeps short. What happened is
 * appended to the caller's list of changes, in order. The JSON functions at the end write the same
 * state as text, the most urgent first.
 */
#include "ward/ward_rooms.h"

#include <json-glib/json-glib.h>

#include <syslog.h>

#include <algorithm>
#include <memory>

#include "platform/clock/cam_clock.h"
#include "platform/device/json_depth.h"
#include "platform/device/device_profile.h"

namespace ward {
namespace {

// Owns the parser, and through it the whole JSON tree. obj is borrowed from that tree, so it and
// the strings read from it are good only while this object lives.
struct ParsedObject {
  JsonParser* parser = nullptr;
  JsonObject* obj = nullptr;
  ~ParsedObject() {
    if (parser) g_object_unref(parser);
  }
};

// Size, encoding and nesting depth are checked before the parser sees the text. On a failure after
// the parser was made, out still holds it and its destructor releases it.
bool parse_object(const std::string& payload, ParsedObject& out, std::string& why) {
  if (payload.size() > kMaxJsonPayload) {
    why = "payload of " + std::to_string(payload.size()) + " bytes is too large";
    return false;
  }
  if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) {
    why = "payload is not UTF-8 text";
    return false;
  }
  if (!camplatform::json_depth_within(payload, camplatform::kJsonMaxDepth, why)) return false;
  out.parser = json_parser_new();
  GError* err = nullptr;
  if (!json_parser_load_from_data(out.parser, payload.data(), static_cast<gssize>(payload.size()), &err)) {
    why = std::string("payload is not JSON: ") + err->message;
    g_error_free(err);
    return false;
  }
  JsonNode* root = json_parser_get_root(out.parser);
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) {
    why = "payload is not a JSON object";
    return false;
  }
  out.obj = json_node_get_object(root);
  return true;
}

// A member of the given value type, or nullptr.
JsonNode* value_of(JsonObject* o, const char* name, GType type) {
  // The type must match exactly: 1.5 is not G_TYPE_INT64, and an explicit null is no value at all,
  // so both give nullptr. The node still belongs to the parser.
  if (!json_object_has_member(o, name)) return nullptr;
  JsonNode* n = json_object_get_member(o, name);
  return JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == type ? n : nullptr;
}

// An absent member and an explicit null count as the same, so a sender may use either for "not
// known".
bool is_null_member(JsonObject* o, const char* name) {
  return !json_object_has_member(o, name) || JSON_NODE_HOLDS_NULL(json_object_get_member(o, name));
}

// The length is in bytes, so a name with accents reaches the limit with fewer characters.
bool short_text(const std::string& s, size_t max) { return !s.empty() && s.size() <= max; }

}  // namespace

// Milliseconds are enough for people.
std::string iso_time(gint64 us) { return cam_clock_iso8601_utc(us, 3); }

std::optional<gint64> parse_iso_time(const std::string& text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // With no default time zone given, GLib refuses a text without an offset or Z instead of
  // guessing local time.
  g_autoptr(GDateTime) t = g_date_time_new_from_iso8601(text.c_str(), nullptr);
  if (!t) return std::nullopt;
  // Whole seconds become microseconds and the fraction is added: "1970-01-01T00:00:01.5Z" gives 1
  // * 1000000 + 500000 = 1500000.
  return g_date_time_to_unix(t) * G_USEC_PER_SEC + g_date_time_get_microsecond(t);
}

// A smaller number is more urgent; room_json() and rooms_json() sort by it. The comparison is on
// the exact text, so a camera's event with another spelling gets 4.
int priority_of(const std::string& event) {
  if (event == "Fall Detected") return 1;
  if (event == kOfflineEvent || event == kMissingEvent || event == kNotAnalysingEvent) return 2;
  if (event == "Patient Out of Bed") return 3;
  if (event == kNotMonitoredEvent) return 5;
  return 4;  // "Video Stream Inaccessible" and any other event of a camera
}

namespace {

// The events the station works out by itself. apply() refuses them as a camera's event, and
// take_ack() may match them by name because their ids differ between stations.
bool station_event(const std::string& event) {
  return event == kOfflineEvent || event == kMissingEvent || event == kNotMonitoredEvent || event == kNotAnalysingEvent;
}

// The newest active event's occurrence.
const Alarm* newest_active(const Room& r) {
  // Gives nullptr when nothing is active or the occurrence is no longer listed. The pointer leads
  // into r.alarms and is lost when that list changes.
  const EventState* newest = nullptr;
  for (const auto& [name, e] : r.events)
    if (e.active && (!newest || e.since_us > newest->since_us)) newest = &e;
  return newest ? r.find_alarm(newest->alarm_id) : nullptr;
}

}  // namespace

// Looks at active events only; whether somebody has acknowledged them makes no difference.
bool Room::alarm() const {
  return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.second.active; });
}

// The start of the most recent active event, or 0 when none is active.
gint64 Room::alarm_since_us() const {
  gint64 newest = 0;
  for (const auto& [name, e] : events)
    if (e.active) newest = std::max(newest, e.since_us);
  return newest;
}

// Only the newest active event counts: with an acknowledged one since 100 and an unacknowledged
// one since 200, the answer is false.
bool Room::acknowledged() const {
  const Alarm* a = newest_active(*this);
  return a && a->ack;
}

// Unlike alarm(), this also counts occurrences that have ended: a fall that is over still waits
// for an answer.
bool Room::unanswered() const {
  return std::any_of(alarms.begin(), alarms.end(), [](const Alarm& a) { return !a.ack; });
}

// The pointer is good until an alarm is added to or removed from this room.
const Alarm* Room::find_alarm(const std::string& alarm_id) const {
  for (const Alarm& a : alarms)
    if (a.alarm_id == alarm_id) return &a;
  return nullptr;
}

// The same search for changing the alarm. The pointer must not be used after prune() or a new
// alarm, since both can move the elements.
Alarm* Rooms::alarm_in(Room& r, const std::string& alarm_id) {
  for (Alarm& a : r.alarms)
    if (a.alarm_id == alarm_id) return &a;
  return nullptr;
}

const Room* Rooms::find(const std::string& camera_id) const {
  auto it = m_rooms.find(camera_id);
  return it == m_rooms.end() ? nullptr : &it->second;
}

// Searches room by room, because an alarm id is looked up as a whole and not taken apart to find
// its camera.
const Room* Rooms::room_of(const std::string& alarm_id) const {
  for (const auto& [id, r] : m_rooms)
    if (r.find_alarm(alarm_id)) return &r;
  return nullptr;
}

// Finds the room or makes it. It checks neither the id nor the limit on cameras, so callers do
// that first.
Room& Rooms::room(const std::string& id, gint64 now_us, std::vector<Change>& changes) {
  auto [it, fresh] = m_rooms.try_emplace(id);
  if (fresh) {
    it->second.camera_id = id;
    // The id stands in as the name until an info message or the list of known rooms gives a better
    // one.
    it->second.room = id;
    it->second.first_seen_us = now_us;
    it->second.last_info_us = now_us;  // a new camera gets the full time to speak
    changes.push_back({Change::kRoomAdded, id, "", now_us, "", ""});
  }
  return it->second;
}

// Records the answer and reports it. prune() runs last and may erase or move alarms, so a and
// other pointers into the list must not be used after this call.
void Rooms::ack_alarm(Room& r, Alarm& a, const Ack& ack, std::vector<Change>& changes) {
  a.ack = ack;
  // The event is taken from the alarm itself, so the record stays right even if the message named
  // another one.
  a.ack->event = a.event;
  changes.push_back({Change::kAck, r.camera_id, a.event, ack.at_us, ack.by, a.alarm_id});
  changes.push_back({Change::kRoom, r.camera_id, "", ack.at_us, "", ""});
  prune(r);
}

void Rooms::prune(Room& r) {
  // Closed occurrences go, but the newest acknowledged one stays (for the
  // page, and for an undo).
  const Alarm* keep = nullptr;
  // ack is read for alarms that are not open(), so open() has to be true for every alarm without
  // an acknowledgement.
  for (const Alarm& a : r.alarms)
    if (!a.open() && (!keep || a.ack->at_us > keep->ack->at_us)) keep = &a;
  // The id is copied because the erase below shifts the elements, and keep would then point at
  // another alarm or past the end.
  const std::string keep_id = keep ? keep->alarm_id : "";
  std::erase_if(r.alarms, [&](const Alarm& a) { return !a.open() && a.alarm_id != keep_id; });
  // Far too many open ones: the oldest ended ones are closed, never an
  // active one.
  while (r.alarms.size() > kMaxOpenPerRoom) {
    // Searched afresh in each round, since erasing makes the earlier iterators invalid.
    auto oldest = r.alarms.end();
    for (auto it = r.alarms.begin(); it != r.alarms.end(); ++it)
      if (!it->active && it->alarm_id != keep_id && (oldest == r.alarms.end() || it->since_us < oldest->since_us))
        oldest = it;
    // Only active alarms and the kept one are left. The list then stays over the limit, for
    // erasing end() would be undefined.
    if (oldest == r.alarms.end()) break;
    // Logged before the erase, because the text is read from the alarm that goes.
    syslog(LOG_WARNING, "ward: %s has more than %zu open alarms; %s (%s) of %s is dropped unanswered",
           r.camera_id.c_str(), kMaxOpenPerRoom, oldest->event.c_str(), oldest->alarm_id.c_str(),
           iso_time(oldest->since_us).c_str());
    r.alarms.erase(oldest);
  }
}

// Moves one event of a room to active or ended and keeps events and alarms in step. An empty id
// lets the station make its own. For an end the id is not used: the occurrence that ends is the
// one noted in the event, as a camera's end carries another time than its start.
void Rooms::set_event(Room& r, const std::string& event, bool active, gint64 at_us, const std::string& id,
                      std::vector<Change>& changes) {
  if (!active && !r.events.count(event)) return;  // never active: not worth a line
  EventState& e = r.events[event];
  // A retained state sent again after a reconnect ends here. A start without an id also changes
  // nothing while the event is active, so a repeated station event gives no second alarm.
  if (active && e.active && (id.empty() || e.alarm_id == id)) return;  // the same occurrence
  // An end that is repeated would otherwise move the time of the first one.
  if (!active && !e.active && e.since_us != 0) return;
  // With occurrence 100 active and a start for 200, this part reports the end of 100 and the code
  // below then starts 200, so readers never see two active at once for one event.
  if (e.active) {
    // The occurrence ends (or a new one of the same event replaces it).
    if (Alarm* a = alarm_in(r, e.alarm_id); a && a->active) {
      a->active = false;
      a->ended_us = at_us;
    }
    changes.push_back({Change::kAlarmEnd, r.camera_id, event, at_us, "", e.alarm_id});
    e.active = false;
    // For an event that is not active, since_us is the time it ended.
    e.since_us = at_us;
  }
  if (!active) {
    // An alarm acknowledged while it was active may be closed now that it has ended.
    prune(r);
    return;
  }
  // For camera cam1, event X at 5000000 and m_serial at 3, the id is "cam1:X:5000000.4". The
  // serial keeps two starts in the same microsecond apart.
  std::string alarm_id =
      id.empty() ? r.camera_id + ":" + event + ":" + std::to_string(at_us) + "." + std::to_string(++m_serial) : id;
  Alarm* a = alarm_in(r, alarm_id);
  if (a && !a->active) {
    // Ended already: a start under the same name is another alarm.
    alarm_id += "." + std::to_string(++m_serial);
    a = nullptr;
  }
  // e is written before the alarm is known to be new; the branch for a known alarm corrects the
  // start time.
  e = EventState{true, at_us, alarm_id};
  if (a) {
    // Known from the history: the same occurrence goes on.
    a->active = true;
    a->ended_us = 0;
    // The event takes over the alarm's earlier start, so a message that arrives late does not make
    // an old alarm look like the newest.
    e.since_us = a->since_us;
  } else {
    r.alarms.push_back(Alarm{alarm_id, event, priority_of(event), true, at_us, 0, std::nullopt, false});
    changes.push_back({Change::kAlarmStart, r.camera_id, event, at_us, "", alarm_id});
    // Taken after push_back, which may move the whole list.
    a = &r.alarms.back();
  }
  // An acknowledgement that came before its alarm.
  if (auto h = m_held.find(r.camera_id); h != m_held.end() && h->second.alarm_id == alarm_id) {
    // Copied first, because the erase destroys the entry h points to.
    const Held held = h->second;
    m_held.erase(h);
    // An acknowledgement that was undone while it was held is dropped, and the alarm starts
    // unanswered.
    if (!held.undone && !a->ack) ack_alarm(r, *a, held.ack, changes);
  }
  prune(r);
}

// True means the message was taken or needs no action; false comes with why, and then no room has
// been made or changed.
bool Rooms::apply(const std::string& topic, const std::string& payload, bool retained, gint64 now_us,
                  std::vector<Change>& changes, std::string& why) {
  // The slash belongs to the comparison, so that the prefix "ward" does not also take topics under
  // "ward2/".
  const std::string head = m_prefix + "/";
  if (topic.compare(0, head.size(), head) != 0) {
    why = "topic outside the prefix";
    return false;
  }
  // With the prefix "ward" and the topic "ward/cam1/event/fall", head is 5 long and slash is 9, so
  // id is the 4 characters "cam1" and rest is "event/fall".
  const size_t slash = topic.find('/', head.size());
  const std::string id = topic.substr(head.size(), slash == std::string::npos ? std::string::npos : slash - head.size());
  const std::string rest = slash == std::string::npos ? "" : topic.substr(slash + 1);
  // Must come before the check of the camera id, so that this branch is accepted whatever that
  // check says of the name.
  if (id == "_stations") return true;  // the stations' own status
  if (!camplatform::valid_camera_id(id)) {
    why = "not a camera id";
    return false;
  }
  if (rest != "status" && rest != "info" && rest != "snapshot" && rest != "ack" && rest.rfind("event/", 0) != 0) {
    why = "unknown topic";
    return false;
  }
  // At the limit, rooms already known are still served; only a new camera is turned away.
  if (!m_rooms.count(id) && m_rooms.size() >= kMaxCameras) {
    why = "more than " + std::to_string(kMaxCameras) + " cameras";
    return false;
  }
  // A room that speaks for the first time since the start is no longer
  // missing (acknowledgements are the stations', not the camera's word).
  auto heard = [&](Room& r) {
    if (r.spoke) return;
    r.spoke = true;
    auto m = r.events.find(kMissingEvent);
    if (m == r.events.end() || !m->second.active) return;
    // The id is noted before the event ends, to find the alarm again afterwards.
    const std::string missing = m->second.alarm_id;
    set_event(r, kMissingEvent, false, now_us, "", changes);
    // Heard right after the station's start (the broker's retained state):
    // it was the station that had not heard yet, nothing to answer.
    if (Alarm* a = alarm_in(r, missing); a && !a->ack && now_us - a->since_us < kMissingGraceUs)
      std::erase_if(r.alarms, [&](const Alarm& x) { return x.alarm_id == missing; });
  };
  // Everything is checked before the room is touched.
  if (rest == "snapshot") {
    if (payload.size() > kMaxSnapshotPayload) {
      why = "snapshot of " + std::to_string(payload.size()) + " bytes is too large";
      return false;
    }
    // A JPEG file begins with the bytes FF D8; the size is tested first, so the bytes read exist.
    // An empty payload passes and clears the picture.
    if (!payload.empty() && (payload.size() < 4 || static_cast<unsigned char>(payload[0]) != 0xFF ||
                             static_cast<unsigned char>(payload[1]) != 0xD8)) {
      why = "snapshot is not a JPEG picture";
      return false;
    }
    Room& r = room(id, now_us, changes);
    heard(r);
    r.snapshot = payload;
    r.snapshot_us = now_us;
    changes.push_back({Change::kRoom, id, "", now_us, "", ""});
    return true;
  }
  if (rest == "status") {
    if (payload != "online" && payload != "offline") {
      why = "status must be online or offline";
      return false;
    }
    Room& r = room(id, now_us, changes);
    heard(r);
    r.online = payload == "online";
    // Remembered apart from online, which tick() also clears: after a silence an info message
    // brings the room back, but after a spoken "offline" it does not.
    r.said_offline = !r.online;
    // "online" counts as a sign of life. Without this, an old last_info_us would let the next
    // tick() report the camera as silent at once.
    if (r.online) r.last_info_us = now_us;
    // One call serves both ways: "offline" starts the event, and "online" ends it if it was
    // active.
    set_event(r, kOfflineEvent, !r.online, now_us, "", changes);
    changes.push_back({Change::kRoom, id, "", now_us, "", ""});
    return true;
  }
  // A removed retained message (an undeclared event, a withdrawn ack): the
  // state the station has stays until the camera says otherwise.
  if (payload.empty()) return true;
  // Must live to the end of the function, as p.obj and the nodes read below belong to it.
  ParsedObject p;
  if (!parse_object(payload, p, why)) return false;
  if (rest == "info") {
    std::string room_name = id, product, version;
    if (JsonNode* n = value_of(p.obj, "room", G_TYPE_STRING)) room_name = json_node_get_string(n);
    else if (!is_null_member(p.obj, "room")) { why = "info: room must be text"; return false; }
    if (room_name.empty()) room_name = id;
    if (room_name.size() > 200) { why = "info: room is too long"; return false; }
    // Only a text that differs from the topic is refused; a missing camera_id is accepted.
    if (JsonNode* n = value_of(p.obj, "camera_id", G_TYPE_STRING); n && id != json_node_get_string(n)) {
      why = "info: camera_id differs from the topic";
      return false;
    }
    if (JsonNode* n = value_of(p.obj, "product_name", G_TYPE_STRING)) product = json_node_get_string(n);
    if (JsonNode* n = value_of(p.obj, "version", G_TYPE_STRING)) version = json_node_get_string(n);
    bool has_status = false;
    int code = 0, cycle = -1;
    std::string text;
    if (!is_null_member(p.obj, "status")) {
      JsonNode* s = json_object_get_member(p.obj, "status");
      if (!JSON_NODE_HOLDS_OBJECT(s)) { why = "info: status must be an object"; return false; }
      JsonObject* so = json_node_get_object(s);
      JsonNode* c = value_of(so, "code", G_TYPE_INT64);
      JsonNode* t = value_of(so, "text", G_TYPE_STRING);
      if (!c || !t) { why = "info: status needs code and text"; return false; }
      // Limited while still 64 bits wide, so that 5000000000 becomes 1000000 and does not overflow
      // the int.
      code = static_cast<int>(std::clamp<gint64>(json_node_get_int(c), -1000000, 1000000));
      text = json_node_get_string(t);
      if (text.size() > 200) { why = "info: status text is too long"; return false; }
      has_status = true;
    }
    if (JsonNode* n = value_of(p.obj, "cycle_ms", G_TYPE_INT64))
      cycle = static_cast<int>(std::clamp<gint64>(json_node_get_int(n), 0, 86400000));
    // Stays empty when the message says nothing of it, and the room then keeps what it knew.
    std::optional<std::pair<bool, bool>> armed;
    if (!is_null_member(p.obj, "armed")) {
      JsonNode* a = json_object_get_member(p.obj, "armed");
      JsonObject* ao = JSON_NODE_HOLDS_OBJECT(a) ? json_node_get_object(a) : nullptr;
      JsonNode* f = ao ? value_of(ao, "fall", G_TYPE_BOOLEAN) : nullptr;
      JsonNode* b = ao ? value_of(ao, "out_of_bed", G_TYPE_BOOLEAN) : nullptr;
      if (!f || !b) { why = "info: armed needs fall and out_of_bed (true or false)"; return false; }
      armed = std::make_pair(json_node_get_boolean(f), json_node_get_boolean(b));
    }
    Room& r = room(id, now_us, changes);
    heard(r);
    // A new name is reported with the same kind of change as a new room. A camera first heard
    // through an info message with its own name gives two: one from room() and one here.
    if (r.room != room_name) changes.push_back({Change::kRoomAdded, id, "", now_us, "", ""});
    r.room = room_name;
    r.product_name = product.substr(0, 100);
    r.version = version.substr(0, 100);
    // A message without a status leaves the last known code and text in place.
    if (has_status) {
      r.status_known = true;
      r.status_code = code;
      r.status_text = text;
    }
    // -1 when the message had no cycle_ms; room_json() writes that as null.
    r.cycle_ms = cycle;
    r.last_info_us = now_us;
    // A camera that speaks again after its info stopped is back; one whose
    // last will said offline stays so until it says online.
    set_event(r, kNotAnalysingEvent, false, now_us, "", changes);
    if (!r.said_offline) {
      r.online = true;
      set_event(r, kOfflineEvent, false, now_us, "", changes);
    }
    if (armed) {
      r.armed = armed;
      // Fall detection alone decides: with fall off and out_of_bed on, the room still counts as
      // not monitored.
      set_event(r, kNotMonitoredEvent, !armed->first, now_us, "", changes);
    }
    changes.push_back({Change::kRoom, id, "", now_us, "", ""});
    return true;
  }
  if (rest == "ack") return take_ack(id, p.obj, now_us, changes, why);
  // An event's state.
  JsonNode* e = value_of(p.obj, "event", G_TYPE_STRING);
  JsonNode* a = value_of(p.obj, "active", G_TYPE_BOOLEAN);
  if (!e || !a || !short_text(json_node_get_string(e), 200)) {
    why = "event state needs event (text) and active (true or false)";
    return false;
  }
  const std::string name = json_node_get_string(e);
  // These names are kept for the station; otherwise a camera could start or end alarms that the
  // station derives from status, info and silence.
  if (station_event(name)) {
    why = "event name is reserved";
    return false;
  }
  // The occurrence is named by the camera, its event and the camera's time
  // of the change: every station, and this one after a restart, gives it
  // the same id. The times shown are the station's own (arrival).
  JsonNode* t = value_of(p.obj, "time", G_TYPE_STRING);
  const auto camera_time = t ? parse_iso_time(json_node_get_string(t)) : std::nullopt;
  // Example: for cam1, "event/fall" and a camera time of 1500000, the id is "cam1:fall:1500000".
  // Without a readable time the arrival time takes its place.
  const std::string key = rest.substr(rest.rfind('/') + 1);
  const std::string alarm_id = id + ":" + key + ":" + std::to_string(camera_time.value_or(now_us));
  (void)retained;
  Room& r = room(id, now_us, changes);
  heard(r);
  set_event(r, name, json_node_get_boolean(a), now_us, alarm_id, changes);
  changes.push_back({Change::kRoom, id, "", now_us, "", ""});
  return true;
}

bool Rooms::take_ack(const std::string& camera_id, JsonObject* o, gint64 now_us, std::vector<Change>& changes,
                     std::string& why) {
  JsonNode* i = value_of(o, "alarm_id", G_TYPE_STRING);
  JsonNode* e = value_of(o, "event", G_TYPE_STRING);
  JsonNode* b = value_of(o, "by", G_TYPE_STRING);
  JsonNode* a = value_of(o, "at", G_TYPE_STRING);
  JsonNode* u = value_of(o, "undone", G_TYPE_BOOLEAN);
  const auto at_parsed = a ? parse_iso_time(json_node_get_string(a)) : std::nullopt;
  // The 0 is never used as a time, since a missing or unreadable one is refused just below.
  const gint64 at_us = at_parsed.value_or(0);
  if (!i || !e || !b || !at_parsed || !short_text(json_node_get_string(i), 300) ||
      !short_text(json_node_get_string(e), 200) || !short_text(json_node_get_string(b), 100)) {
    why = "ack needs alarm_id, event, by and at (ISO-8601)";
    return false;
  }
  // Clocks of two stations may differ a little, so a small lead is allowed.
  if (at_us > now_us + kAckSkewUs) {
    why = "ack dated " + iso_time(at_us) + ", after the station's clock";
    return false;
  }
  const std::string alarm_id = json_node_get_string(i), event = json_node_get_string(e);
  const Ack ack{event, json_node_get_string(b), at_us};
  const bool undone = u && json_node_get_boolean(u);
  // Looked up and not created: an acknowledgement alone never makes a room.
  auto it = m_rooms.find(camera_id);
  Alarm* target = it == m_rooms.end() ? nullptr : alarm_in(it->second, alarm_id);
  if (!target && it != m_rooms.end() && station_event(event) && !undone) {
    // The station's own alarms have ids of each station: the other
    // station's acknowledgement counts for the open one of that event
    // that had begun by then.
    for (Alarm& al : it->second.alarms)
      if (al.event == event && !al.ack && al.since_us <= ack.at_us + kAckSkewUs) target = &al;
  }
  // One is held per camera, and a later one replaces it. set_event() uses it when an alarm with
  // that id starts, and tick() drops it after kAckGraceUs.
  if (!target) {
    // Its alarm may still come (retained messages arrive in any order).
    if (m_held.size() < kMaxCameras || m_held.count(camera_id))
      m_held[camera_id] = Held{alarm_id, ack, now_us, undone};
    return true;
  }
  // it is valid from here on, because target was found in its room.
  Room& r = it->second;
  if (undone) {
    // Both the name and the time must match, so a late undo of an earlier acknowledgement cannot
    // remove a newer one.
    if (target->ack && target->ack->by == ack.by && target->ack->at_us == ack.at_us) {
      target->ack.reset();
      changes.push_back({Change::kUndo, camera_id, target->event, now_us, ack.by, target->alarm_id});
      changes.push_back({Change::kRoom, camera_id, "", now_us, "", ""});
    }
    return true;
  }
  if (!target->ack) ack_alarm(r, *target, ack, changes);  // the first acknowledgement stands
  return true;
}

// Does the work that depends on time passing, so it has to be called regularly: silence and
// waiting are noticed here and not by a timer of their own.
void Rooms::tick(gint64 now_us, gint64 escalate_us, std::vector<Change>& changes) {
  for (auto& [id, r] : m_rooms) {
    // Online, or known from before this start and not heard since.
    const bool expected_to_speak = r.online || (!r.spoke && !r.events.count(kMissingEvent) && !r.events.count(kOfflineEvent));
    if (expected_to_speak && now_us - r.last_info_us >= kInfoTimeoutUs) {
      // Connected but without a heartbeat: its analysis stopped (or its
      // network, until the broker's will says so). Never heard since the
      // start: offline.
      set_event(r, r.online ? kNotAnalysingEvent : kOfflineEvent, true, now_us, "", changes);
      // Cleared after set_event(), whose choice of event reads it. It also keeps the same silence
      // from being reported at each tick; for a camera never heard, the offline event now on
      // record does that.
      r.online = false;
      changes.push_back({Change::kRoom, id, "", now_us, "", ""});
    }
    for (Alarm& a : r.alarms) {
      // Ended alarms escalate too while unanswered. With escalate_us at 120 s, an alarm from
      // second 10 escalates at the first tick from second 130 on, and only once.
      if (a.ack || a.escalated || now_us - a.since_us < escalate_us) continue;
      a.escalated = true;
      changes.push_back({Change::kEscalate, id, a.event, now_us, "", a.alarm_id});
      changes.push_back({Change::kRoom, id, "", now_us, "", ""});
    }
  }
  std::erase_if(m_held, [&](const auto& h) { return now_us - h.second.received_us > kAckGraceUs; });
}

// Answers by room and event, for a caller without an alarm id. Of several unanswered occurrences
// it takes the newest that had begun by at_us; the older ones stay unanswered.
bool Rooms::acknowledge(const std::string& camera_id, const std::string& event, const std::string& by, gint64 at_us,
                        std::vector<Change>& changes) {
  auto it = m_rooms.find(camera_id);
  if (it == m_rooms.end()) return false;
  Room& r = it->second;
  Alarm* newest = nullptr;
  for (Alarm& a : r.alarms)
    if (a.event == event && a.open() && !a.ack && at_us >= a.since_us && (!newest || a.since_us > newest->since_us))
      newest = &a;
  // True here needs an occurrence that is still active and acknowledged; otherwise there was
  // nothing to answer.
  if (!newest) {
    // Acknowledged already (by another station): nothing more to do.
    for (Alarm& a : r.alarms)
      if (a.event == event && a.active && a.ack) return true;
    return false;
  }
  ack_alarm(r, *newest, Ack{event, by, at_us}, changes);
  return true;
}

Rooms::AckResult Rooms::acknowledge_alarm(const std::string& alarm_id, const std::string& by, gint64 at_us,
                                          std::vector<Change>& changes) {
  for (auto& [id, r] : m_rooms) {
    Alarm* a = alarm_in(r, alarm_id);
    if (!a) continue;
    // The first answer stands, and the caller can tell this case from an unknown id.
    if (a->ack) return AckResult::kAlready;
    ack_alarm(r, *a, Ack{a->event, by, at_us}, changes);
    // Returns without touching a again, as ack_alarm() may have removed it from the list.
    return AckResult::kDone;
  }
  return AckResult::kUnknown;
}

// Takes back an acknowledgement while its alarm is still listed, which is why prune() keeps the
// newest one. Both an unknown id and a time limit that has passed give nullptr.
const Alarm* Rooms::undo(const std::string& alarm_id, const std::string& by, gint64 now_us,
                         std::vector<Change>& changes) {
  for (auto& [id, r] : m_rooms) {
    Alarm* a = alarm_in(r, alarm_id);
    if (!a) continue;
    // The limit runs from the time written in the acknowledgement, which for one from another
    // station is that station's time.
    if (!a->ack || now_us - a->ack->at_us > kUndoUs) return nullptr;
    a->ack.reset();
    changes.push_back({Change::kUndo, id, a->event, now_us, by, alarm_id});
    changes.push_back({Change::kRoom, id, "", now_us, "", ""});
    return a;
  }
  return nullptr;
}

void Rooms::add_known(const std::string& camera_id, const std::string& room_name, bool expected, gint64 now_us,
                      std::vector<Change>& changes) {
  if (!camplatform::valid_camera_id(camera_id) || (!m_rooms.count(camera_id) && m_rooms.size() >= kMaxCameras)) return;
  // Asked before room() makes the entry. A room that existed already is not reported as missing.
  const bool fresh = !m_rooms.count(camera_id);
  Room& r = room(camera_id, now_us, changes);
  if (!room_name.empty() && (fresh || !expected)) r.room = room_name;
  if (!room_name.empty() && expected) r.room = room_name;
  if (!expected) return;
  r.expected = true;
  // A room of the ward that was never seen: its camera is missing.
  if (fresh && !r.spoke) set_event(r, kMissingEvent, true, now_us, "", changes);
}

void Rooms::restore(const std::vector<RestoredAlarm>& alarms, gint64 now_us, bool add_rooms) {
  // Changes made while loading are thrown away, so old alarms are not reported a second time.
  std::vector<Change> ignored;
  for (const RestoredAlarm& ra : alarms) {
    if (!camplatform::valid_camera_id(ra.camera_id)) continue;
    if (!add_rooms && !m_rooms.count(ra.camera_id)) continue;  // a room removed from the list
    if (!m_rooms.count(ra.camera_id) && m_rooms.size() >= kMaxCameras) continue;
    const bool fresh = !m_rooms.count(ra.camera_id);
    Room& r = room(ra.camera_id, now_us, ignored);
    // Only a room made here takes its name from the history; an existing room keeps the one it
    // has.
    if (fresh) r.room = ra.room;
    // An alarm that is listed already wins over its copy in the history, so restoring twice adds
    // nothing.
    if (r.find_alarm(ra.alarm_id)) continue;
    // The same rule as in apply(): a camera heard soon after the start was never really missing.
    if (ra.event == kMissingEvent && ra.ended_us && ra.ended_us - ra.since_us < kMissingGraceUs) continue;
    Alarm a{ra.alarm_id, ra.event, priority_of(ra.event), ra.ended_us == 0, ra.since_us, ra.ended_us, ra.ack,
            ra.escalated};
    // An end time of 0 means still active. The event must point at this alarm, or a later end from
    // the camera would not find it.
    if (a.active) r.events[ra.event] = EventState{true, ra.since_us, ra.alarm_id};
    r.alarms.push_back(std::move(a));
  }
  // The history may hold many closed alarms; each room is cut down once all are in.
  for (auto& [id, r] : m_rooms) prune(r);
}

// Writes a value in either case, since the caller has already set the member name.
static void add_ack_object(JsonBuilder* b, const std::optional<Ack>& ack) {
  if (!ack) {
    json_builder_add_null_value(b);
    return;
  }
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "by");
  json_builder_add_string_value(b, ack->by.c_str());
  json_builder_set_member_name(b, "at");
  json_builder_add_string_value(b, iso_time(ack->at_us).c_str());
  json_builder_end_object(b);
}

static void add_alarm(JsonBuilder* b, const Alarm& a) {
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "alarm_id");
  json_builder_add_string_value(b, a.alarm_id.c_str());
  json_builder_set_member_name(b, "event");
  json_builder_add_string_value(b, a.event.c_str());
  json_builder_set_member_name(b, "priority");
  json_builder_add_int_value(b, a.priority);
  json_builder_set_member_name(b, "active");
  json_builder_add_boolean_value(b, a.active);
  json_builder_set_member_name(b, "since");
  json_builder_add_string_value(b, iso_time(a.since_us).c_str());
  json_builder_set_member_name(b, "ended");
  // ended_us is 0 while the alarm is active, so null is written and not a date in 1970.
  if (a.active) json_builder_add_null_value(b);
  else json_builder_add_string_value(b, iso_time(a.ended_us).c_str());
  json_builder_set_member_name(b, "acknowledged");
  add_ack_object(b, a.ack);
  json_builder_set_member_name(b, "escalated");
  json_builder_add_boolean_value(b, a.escalated);
  json_builder_end_object(b);
}

static std::string to_text(JsonBuilder* b) {
  g_autoptr(JsonNode) root = json_builder_get_root(b);
  g_autoptr(JsonGenerator) gen = json_generator_new();
  json_generator_set_root(gen, root);
  g_autofree gchar* text = json_generator_to_data(gen, nullptr);
  // Copied into the returned string before g_autofree releases the buffer.
  return text;
}

std::string Rooms::alarm_json(const Alarm& a) {
  g_autoptr(JsonBuilder) b = json_builder_new();
  add_alarm(b, a);
  return to_text(b);
}

std::string Rooms::room_json(const Room& r) {
  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "camera_id");
  json_builder_add_string_value(b, r.camera_id.c_str());
  json_builder_set_member_name(b, "room");
  json_builder_add_string_value(b, r.room.c_str());
  json_builder_set_member_name(b, "online");
  json_builder_add_boolean_value(b, r.online);
  json_builder_set_member_name(b, "expected");
  json_builder_add_boolean_value(b, r.expected);
  json_builder_set_member_name(b, "status");
  if (r.status_known) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "code");
    json_builder_add_int_value(b, r.status_code);
    json_builder_set_member_name(b, "text");
    json_builder_add_string_value(b, r.status_text.c_str());
    json_builder_set_member_name(b, "cycle_ms");
    if (r.cycle_ms >= 0) json_builder_add_int_value(b, r.cycle_ms);
    else json_builder_add_null_value(b);
    json_builder_end_object(b);
  } else {
    json_builder_add_null_value(b);
  }
  json_builder_set_member_name(b, "monitoring");
  // What was last armed is remembered while a camera is offline, but it is not shown then, for
  // nobody can say it is still being watched.
  if (r.armed && r.online) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "fall");
    json_builder_add_boolean_value(b, r.armed->first);
    json_builder_set_member_name(b, "out_of_bed");
    json_builder_add_boolean_value(b, r.armed->second);
    json_builder_end_object(b);
  } else {
    json_builder_add_null_value(b);
  }
  // Open ones, the most urgent first, each priority the longest waiting
  // first; then the last acknowledged.
  std::vector<const Alarm*> alarms;
  // Pointers are sorted so that the room itself stays unchanged. They are valid because r is not
  // altered here.
  for (const Alarm& a : r.alarms) alarms.push_back(&a);
  // Among open alarms, priority 1 since 50 comes before priority 3 since 10, and two of priority 3
  // go by the earlier start.
  std::stable_sort(alarms.begin(), alarms.end(), [](const Alarm* x, const Alarm* y) {
    if (x->open() != y->open()) return x->open();
    if (x->priority != y->priority) return x->priority < y->priority;
    return x->since_us < y->since_us;
  });
  json_builder_set_member_name(b, "alarms");
  json_builder_begin_array(b);
  for (const Alarm* a : alarms) add_alarm(b, *a);
  json_builder_end_array(b);
  json_builder_set_member_name(b, "events");
  json_builder_begin_object(b);
  // Ended events are listed as well; for those "since" is the time of the end.
  for (const auto& [name, e] : r.events) {
    json_builder_set_member_name(b, name.c_str());
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "active");
    json_builder_add_boolean_value(b, e.active);
    json_builder_set_member_name(b, "since");
    json_builder_add_string_value(b, iso_time(e.since_us).c_str());
    json_builder_end_object(b);
  }
  json_builder_end_object(b);
  // For readers of one acknowledgement per room: that of the newest active
  // alarm.
  json_builder_set_member_name(b, "acknowledged");
  const Alarm* newest = newest_active(r);
  if (newest && newest->ack) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "event");
    json_builder_add_string_value(b, newest->event.c_str());
    json_builder_set_member_name(b, "by");
    json_builder_add_string_value(b, newest->ack->by.c_str());
    json_builder_set_member_name(b, "at");
    json_builder_add_string_value(b, iso_time(newest->ack->at_us).c_str());
    json_builder_end_object(b);
  } else {
    json_builder_add_null_value(b);
  }
  json_builder_set_member_name(b, "snapshot");
  // Gives the time of the picture only, not its bytes; null when there is none.
  if (r.snapshot.empty()) json_builder_add_null_value(b);
  else json_builder_add_string_value(b, iso_time(r.snapshot_us).c_str());
  json_builder_end_object(b);
  return to_text(b);
}

std::string Rooms::rooms_json() const {
  // Rank 0 is a room with an unanswered alarm, 1 one whose active alarms are all answered, and 2 a
  // quiet one.
  struct Key {
    int rank = 2, priority = 9;
    gint64 since = 0;
  };
  std::map<const Room*, Key> keys;
  std::vector<const Room*> order;
  for (const auto& [id, r] : m_rooms) {
    order.push_back(&r);
    Key k;
    for (const Alarm& a : r.alarms) {
      if (a.ack) continue;
      // The first unanswered alarm always replaces the default; after that a smaller priority
      // wins, then the earlier start. The key is thus the room's most urgent alarm.
      if (k.rank != 0 || a.priority < k.priority || (a.priority == k.priority && a.since_us < k.since))
        k = Key{0, a.priority, a.since_us};
    }
    if (k.rank == 2 && r.alarm()) k = Key{1, 9, r.alarm_since_us()};
    keys[&r] = k;
  }
  // Example: A has priority 2 since 100, B priority 1 since 300 and C priority 2 since 50, which
  // gives B, C, A.
  std::stable_sort(order.begin(), order.end(), [&](const Room* a, const Room* b) {
    const Key &x = keys[a], &y = keys[b];
    if (x.rank != y.rank) return x.rank < y.rank;
    if (x.priority != y.priority) return x.priority < y.priority;
    // Quiet rooms have no time to compare and go by name.
    if (x.rank < 2 && x.since != y.since) return x.since < y.since;
    return a->room < b->room;
  });
  std::string out = "[";
  for (const Room* r : order) {
    // Longer than the opening bracket means a room was written before, so a comma is due. Without
    // rooms the result is "[]".
    if (out.size() > 1) out += ",";
    out += room_json(*r);
  }
  return out + "]";
}

}  // namespace ward
