/*
 * Turns a camera description and its list of declared events into Home Assistant discovery topics
 * and JSON payloads, and recognises such topics again. It keeps no state and sends nothing: the
 * MQTT bridge publishes the configs, subscribes to the filter and asks whether a retained topic
 * belongs to this camera. Building, filtering and recognising all take the camera's part of the
 * topic from one helper, so they agree on its spelling. The bridge compares payloads to skip
 * configs already sent on a connection, so equal input must keep giving equal text.
 */
#include "platform/event/home_assistant.h"

#include <glib.h>
#include <json-glib/json-glib.h>

#include <cctype>

#include "platform/event/alarm_snapshot.h"

namespace camplatform {
namespace {

// How Home Assistant is to see the camera's events; any other declared
// event is a plain binary sensor.
struct Known {
  const char* key;
  const char* object_id;
  const char* device_class;  // nullptr: none
  bool diagnostic;
};
// Matched by exact key. The fixed object_id replaces the derived one, which for the second row
// would be "patient_outof_bed". It goes into both the topic and the unique_id, so changing it
// makes a different entity in Home Assistant.
constexpr Known kKnown[] = {
    {"FallDetected", "fall", "safety", false},
    {"PatientOutofBed", "out_of_bed", "safety", false},
    {"VideoStreamInaccessible", "video_stream_inaccessible", "problem", true},
};

std::string node_of(const std::string& camera_id) {
  std::string out = "ostrel_";
  // Works byte by byte: "cam 12/b" gives "ostrel_cam_12_b", and a UTF-8 letter of two bytes gives
  // two '_'.
  for (char c : camera_id) out += (g_ascii_isalnum(c) || c == '_' || c == '-') ? c : '_';
  return out;
}

// "PatientOutofBed" -> "patient_outof_bed"; characters outside the class
// become '_'.
std::string snake_case(const std::string& key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (g_ascii_isupper(c)) {
      // No '_' at the start or after another one: "Fall_Detected" gives "fall_detected". Each
      // capital in a run is split off, so "HTTPError" gives "h_t_t_p_error".
      if (i > 0 && !out.empty() && out.back() != '_') out += '_';
      out += g_ascii_tolower(c);
    } else {
      out += (g_ascii_isalnum(c) || c == '-') ? c : '_';
    }
  }
  // An empty key would leave an empty level in the config topic.
  return out.empty() ? "event" : out;
}

void member(JsonBuilder* b, const char* name, const std::string& value) {
  json_builder_set_member_name(b, name);
  json_builder_add_string_value(b, value.c_str());
}

// What every entity of the camera shares: availability, device, origin.
void common(JsonBuilder* b, const HomeAssistantCamera& c) {
  member(b, "availability_topic", c.status_topic);
  member(b, "payload_available", "online");
  member(b, "payload_not_available", "offline");
  json_builder_set_member_name(b, "device");
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "identifiers");
  json_builder_begin_array(b);
  // The same identifier in every config is what groups the entities into one device.
  json_builder_add_string_value(b, node_of(c.camera_id).c_str());
  json_builder_end_array(b);
  member(b, "name", c.room);
  member(b, "manufacturer", "ostrel");
  member(b, "model", c.product);
  member(b, "sw_version", c.version);
  member(b, "suggested_area", c.room);
  json_builder_end_object(b);
  json_builder_set_member_name(b, "origin");
  json_builder_begin_object(b);
  member(b, "name", "ostrel");
  member(b, "sw_version", c.version);
  json_builder_end_object(b);
  json_builder_set_member_name(b, "qos");
  json_builder_add_int_value(b, 1);
}

std::string text_of(JsonBuilder* b) {
  g_autoptr(JsonNode) root = json_builder_get_root(b);
  g_autoptr(JsonGenerator) gen = json_generator_new();
  json_generator_set_root(gen, root);
  g_autofree gchar* text = json_generator_to_data(gen, nullptr);
  // The std::string is copied out before g_autofree releases the text.
  return text;
}

}  // namespace

std::vector<HomeAssistantConfig> home_assistant_configs(const HomeAssistantCamera& c,
                                                        const std::vector<HomeAssistantEvent>& events) {
  const std::string node = node_of(c.camera_id);
  std::vector<HomeAssistantConfig> out;
  for (const HomeAssistantEvent& e : events) {
    const Known* known = nullptr;
    for (const Known& k : kKnown)
      if (e.key == k.key) known = &k;
    const std::string object_id = known ? known->object_id : snake_case(e.key);
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    member(b, "name", e.name);
    member(b, "unique_id", node + "_" + object_id);
    member(b, "state_topic", e.state_topic);
    // The state is the event's JSON; an empty message (the event removed)
    // renders nothing, which Home Assistant ignores.
    member(b, "value_template", "{% if value_json is defined %}{{ 'ON' if value_json.active else 'OFF' }}{% endif %}");
    // These must stay equal to the words the template above renders.
    member(b, "payload_on", "ON");
    member(b, "payload_off", "OFF");
    if (known && known->device_class) member(b, "device_class", known->device_class);
    if (known && known->diagnostic) member(b, "entity_category", "diagnostic");
    common(b, c);
    json_builder_end_object(b);
    out.push_back({c.prefix + "/binary_sensor/" + node + "/" + object_id + "/config", text_of(b)});
  }
  // Added even when there are no events.
  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_object(b);
  member(b, "name", "Alarm snapshot");
  member(b, "unique_id", node + "_snapshot");
  member(b, "image_topic", c.snapshot_topic);
  member(b, "content_type", kSnapshotContentType);
  common(b, c);
  json_builder_end_object(b);
  out.push_back({c.prefix + "/image/" + node + "/snapshot/config", text_of(b)});
  return out;
}

std::string home_assistant_config_filter(const std::string& prefix, const std::string& camera_id) {
  return prefix + "/+/" + node_of(camera_id) + "/+/config";
}

bool home_assistant_is_config_of(const std::string& topic, const std::string& prefix, const std::string& camera_id) {
  const std::string head = prefix + "/";
  const std::string node = "/" + node_of(camera_id) + "/";
  if (topic.compare(0, head.size(), head) != 0) return false;
  const size_t at = topic.find('/', head.size());
  // The slashes on both sides keep "ostrel_cam-1" from matching "ostrel_cam-12".
  if (at == std::string::npos || topic.compare(at, node.size(), node) != 0) return false;
  const std::string rest = topic.substr(at + node.size());
  // Exactly one non-empty level may precede "/config": for "snapshot/config" the size is 15 and
  // the first '/' is at 8, which is 15 - 7. The bridge clears retained topics accepted here when
  // discovery is off.
  return rest.size() > 7 && rest.compare(rest.size() - 7, 7, "/config") == 0 &&
         rest.find('/') == rest.size() - 7;
}

std::string home_assistant_status_topic(const std::string& prefix) { return prefix + "/status"; }

}  // namespace camplatform
