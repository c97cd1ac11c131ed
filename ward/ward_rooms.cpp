#include "ward/ward_rooms.h"

#include <json-glib/json-glib.h>

#include <algorithm>
#include <memory>

#include "platform/clock/cam_clock.h"
#include "platform/device/json_depth.h"
#include "platform/device/device_profile.h"

namespace ward {
namespace {

struct ParsedObject {
  JsonParser* parser = nullptr;
  JsonObject* obj = nullptr;
  ~ParsedObject() {
    if (parser) g_object_unref(parser);
  }
};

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
  if (!json_object_has_member(o, name)) return nullptr;
  JsonNode* n = json_object_get_member(o, name);
  return JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == type ? n : nullptr;
}

bool is_null_member(JsonObject* o, const char* name) {
  return !json_object_has_member(o, name) || JSON_NODE_HOLDS_NULL(json_object_get_member(o, name));
}

bool short_text(const std::string& s, size_t max) { return !s.empty() && s.size() <= max; }

}  // namespace

// Milliseconds are enough for people.
std::string iso_time(gint64 us) { return cam_clock_iso8601_utc(us, 3); }

std::optional<gint64> parse_iso_time(const std::string& text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  g_autoptr(GDateTime) t = g_date_time_new_from_iso8601(text.c_str(), nullptr);
  if (!t) return std::nullopt;
  return g_date_time_to_unix(t) * G_USEC_PER_SEC + g_date_time_get_microsecond(t);
}

bool Room::alarm() const {
  return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.second.active; });
}

gint64 Room::alarm_since_us() const {
  gint64 newest = 0;
  for (const auto& [name, e] : events)
    if (e.active) newest = std::max(newest, e.since_us);
  return newest;
}

bool Room::acknowledged() const { return alarm() && ack && ack->at_us >= alarm_since_us(); }

const Room* Rooms::find(const std::string& camera_id) const {
  auto it = m_rooms.find(camera_id);
  return it == m_rooms.end() ? nullptr : &it->second;
}

Room& Rooms::room(const std::string& id, gint64 now_us) {
  auto [it, fresh] = m_rooms.try_emplace(id);
  if (fresh) {
    it->second.camera_id = id;
    it->second.room = id;
    it->second.first_seen_us = now_us;
    it->second.last_info_us = now_us;  // a new camera gets the full time to speak
  }
  return it->second;
}

void Rooms::set_event(Room& r, const std::string& event, bool active, gint64 at_us, std::vector<Change>& changes) {
  if (!active && !r.events.count(event)) return;  // never active: not worth a line
  EventState& e = r.events[event];
  if (e.active == active && e.since_us != 0) return;
  const bool was = e.active;
  e.active = active;
  e.since_us = at_us;
  if (active && !was) changes.push_back({Change::kAlarmStart, r.camera_id, event, at_us, ""});
  if (!active && was) changes.push_back({Change::kAlarmEnd, r.camera_id, event, at_us, ""});
}

bool Rooms::apply(const std::string& topic, const std::string& payload, bool retained, gint64 now_us,
                  std::vector<Change>& changes, std::string& why) {
  const std::string head = m_prefix + "/";
  if (topic.compare(0, head.size(), head) != 0) {
    why = "topic outside the prefix";
    return false;
  }
  const size_t slash = topic.find('/', head.size());
  const std::string id = topic.substr(head.size(), slash == std::string::npos ? std::string::npos : slash - head.size());
  const std::string rest = slash == std::string::npos ? "" : topic.substr(slash + 1);
  if (!camplatform::valid_camera_id(id)) {
    why = "not a camera id";
    return false;
  }
  if (rest != "status" && rest != "info" && rest != "snapshot" && rest != "ack" && rest.rfind("event/", 0) != 0) {
    why = "unknown topic";
    return false;
  }
  if (!m_rooms.count(id) && m_rooms.size() >= kMaxCameras) {
    why = "more than " + std::to_string(kMaxCameras) + " cameras";
    return false;
  }
  // Everything is checked before the room is touched.
  if (rest == "snapshot") {
    if (payload.size() > kMaxSnapshotPayload) {
      why = "snapshot of " + std::to_string(payload.size()) + " bytes is too large";
      return false;
    }
    if (!payload.empty() && (payload.size() < 4 || static_cast<unsigned char>(payload[0]) != 0xFF ||
                             static_cast<unsigned char>(payload[1]) != 0xD8)) {
      why = "snapshot is not a JPEG picture";
      return false;
    }
    Room& r = room(id, now_us);
    r.snapshot = payload;
    r.snapshot_us = now_us;
    changes.push_back({Change::kRoom, id, "", now_us, ""});
    return true;
  }
  if (rest == "status") {
    if (payload != "online" && payload != "offline") {
      why = "status must be online or offline";
      return false;
    }
    Room& r = room(id, now_us);
    r.online = payload == "online";
    r.said_offline = !r.online;
    if (r.online) r.last_info_us = now_us;
    set_event(r, kOfflineEvent, !r.online, now_us, changes);
    changes.push_back({Change::kRoom, id, "", now_us, ""});
    return true;
  }
  // A removed retained message (an undeclared event, a withdrawn ack): the
  // state the station has stays until the camera says otherwise.
  if (payload.empty()) return true;
  ParsedObject p;
  if (!parse_object(payload, p, why)) return false;
  if (rest == "info") {
    std::string room_name = id, product, version;
    if (JsonNode* n = value_of(p.obj, "room", G_TYPE_STRING)) room_name = json_node_get_string(n);
    else if (!is_null_member(p.obj, "room")) { why = "info: room must be text"; return false; }
    if (room_name.empty()) room_name = id;
    if (room_name.size() > 200) { why = "info: room is too long"; return false; }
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
      code = static_cast<int>(std::clamp<gint64>(json_node_get_int(c), -1000000, 1000000));
      text = json_node_get_string(t);
      if (text.size() > 200) { why = "info: status text is too long"; return false; }
      has_status = true;
    }
    if (JsonNode* n = value_of(p.obj, "cycle_ms", G_TYPE_INT64))
      cycle = static_cast<int>(std::clamp<gint64>(json_node_get_int(n), 0, 86400000));
    Room& r = room(id, now_us);
    r.room = room_name;
    r.product_name = product.substr(0, 100);
    r.version = version.substr(0, 100);
    if (has_status) {
      r.status_known = true;
      r.status_code = code;
      r.status_text = text;
    }
    r.cycle_ms = cycle;
    r.last_info_us = now_us;
    // A camera that speaks again after its info stopped is back; one whose
    // last will said offline stays so until it says online.
    if (!r.said_offline) {
      r.online = true;
      set_event(r, kOfflineEvent, false, now_us, changes);
    }
    changes.push_back({Change::kRoom, id, "", now_us, ""});
    return true;
  }
  if (rest == "ack") {
    JsonNode* e = value_of(p.obj, "event", G_TYPE_STRING);
    JsonNode* b = value_of(p.obj, "by", G_TYPE_STRING);
    JsonNode* a = value_of(p.obj, "at", G_TYPE_STRING);
    const auto at = a ? parse_iso_time(json_node_get_string(a)) : std::nullopt;
    if (!e || !b || !at || !short_text(json_node_get_string(e), 200) || !short_text(json_node_get_string(b), 100)) {
      why = "ack needs event, by and at (ISO-8601)";
      return false;
    }
    acknowledge(id, json_node_get_string(e), json_node_get_string(b), *at, changes);
    return true;  // an acknowledgement of an alarm that is over is history already
  }
  // An event's state.
  JsonNode* e = value_of(p.obj, "event", G_TYPE_STRING);
  JsonNode* a = value_of(p.obj, "active", G_TYPE_BOOLEAN);
  if (!e || !a || !short_text(json_node_get_string(e), 200)) {
    why = "event state needs event (text) and active (true or false)";
    return false;
  }
  const std::string name = json_node_get_string(e);
  if (name == kOfflineEvent) {
    why = "event name is reserved";
    return false;
  }
  gint64 at = now_us;
  if (retained) {
    // Delivered from the broker's store: the camera's own time says when it
    // started, as long as it is not in the future.
    JsonNode* t = value_of(p.obj, "time", G_TYPE_STRING);
    if (auto ct = t ? parse_iso_time(json_node_get_string(t)) : std::nullopt; ct && *ct <= now_us) at = *ct;
  }
  Room& r = room(id, now_us);
  set_event(r, name, json_node_get_boolean(a), at, changes);
  changes.push_back({Change::kRoom, id, "", now_us, ""});
  return true;
}

void Rooms::tick(gint64 now_us, std::vector<Change>& changes) {
  for (auto& [id, r] : m_rooms) {
    if (!r.online || now_us - r.last_info_us < kInfoTimeoutUs) continue;
    r.online = false;
    set_event(r, kOfflineEvent, true, now_us, changes);
    changes.push_back({Change::kRoom, id, "", now_us, ""});
  }
}

bool Rooms::acknowledge(const std::string& camera_id, const std::string& event, const std::string& by, gint64 at_us,
                        std::vector<Change>& changes) {
  auto it = m_rooms.find(camera_id);
  if (it == m_rooms.end()) return false;
  Room& r = it->second;
  auto e = r.events.find(event);
  if (e == r.events.end() || !e->second.active || at_us < e->second.since_us) return false;
  if (r.ack && r.ack->event == event && r.ack->by == by && r.ack->at_us == at_us) return true;  // known already
  r.ack = Ack{event, by, at_us};
  changes.push_back({Change::kAck, camera_id, event, at_us, by});
  changes.push_back({Change::kRoom, camera_id, "", at_us, ""});
  return true;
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
  json_builder_set_member_name(b, "events");
  json_builder_begin_object(b);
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
  json_builder_set_member_name(b, "acknowledged");
  if (r.acknowledged()) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "event");
    json_builder_add_string_value(b, r.ack->event.c_str());
    json_builder_set_member_name(b, "by");
    json_builder_add_string_value(b, r.ack->by.c_str());
    json_builder_set_member_name(b, "at");
    json_builder_add_string_value(b, iso_time(r.ack->at_us).c_str());
    json_builder_end_object(b);
  } else {
    json_builder_add_null_value(b);
  }
  json_builder_set_member_name(b, "snapshot");
  if (r.snapshot.empty()) json_builder_add_null_value(b);
  else json_builder_add_string_value(b, iso_time(r.snapshot_us).c_str());
  json_builder_end_object(b);
  g_autoptr(JsonNode) root = json_builder_get_root(b);
  g_autoptr(JsonGenerator) gen = json_generator_new();
  json_generator_set_root(gen, root);
  g_autofree gchar* text = json_generator_to_data(gen, nullptr);
  return text;
}

std::string Rooms::rooms_json() const {
  std::vector<const Room*> order;
  for (const auto& [id, r] : m_rooms) order.push_back(&r);
  auto rank = [](const Room* r) { return r->alarm() ? (r->acknowledged() ? 1 : 0) : 2; };
  std::stable_sort(order.begin(), order.end(), [&](const Room* a, const Room* b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (rank(a) < 2 && a->alarm_since_us() != b->alarm_since_us()) return a->alarm_since_us() < b->alarm_since_us();
    return a->room < b->room;
  });
  std::string out = "[";
  for (const Room* r : order) {
    if (out.size() > 1) out += ",";
    out += room_json(*r);
  }
  return out + "]";
}

}  // namespace ward
