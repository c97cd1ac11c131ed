/*
 * Keeps the latest analysis status and armed flags in process memory and turns them, together with
 * the device profile, host name and start stamp, into one JSON object. Setters overwrite the
 * shared values under one mutex, and the readers take the same mutex. The host and start stamp
 * written into that JSON are also what tells this process's own info apart from one sent by
 * another.
 */
#include "platform/event/camera_info.h"

#include <glib.h>
#include <json-glib/json-glib.h>

#include <mutex>
#include <optional>

#include "platform/clock/cam_clock.h"
#include "platform/device/device_profile.h"

#ifndef OSTREL_VERSION
// Used only when the build does not define the version itself.
#define OSTREL_VERSION "unknown"
#endif

namespace camplatform {
namespace {

struct Status {
  int code = 0;
  std::string text;
  int cycle_ms = 0;
  // Compared only with later monotonic readings, so wall clock changes cannot make a report look
  // newer or older. It is not part of the JSON.
  gint64 at_us = 0;  // monotonic time of the report
};

// Guards both optionals below. Each stays empty until its setter first runs, which the JSON shows
// as null.
std::mutex g_mutex;
std::optional<Status> g_status;
// First is fall, second is out_of_bed.
std::optional<std::pair<bool, bool>> g_armed;

const std::string& started_text() {
  // Fixed by the first call and the same until the process ends, so a restart on the same host
  // gets a new stamp.
  static const std::string started = cam_clock_iso8601_utc(g_get_real_time());
  return started;
}

}  // namespace

// Returns false for unparsable JSON or a root that is not an object, and then leaves both outputs
// untouched. Otherwise both are overwritten, whatever the result.
bool camera_info_from_another_camera(const std::string& json, std::string& host, std::string& started) {
  g_autoptr(JsonParser) parser = json_parser_new();
  if (!json_parser_load_from_data(parser, json.data(), static_cast<gssize>(json.size()), nullptr)) return false;
  JsonNode* root = json_parser_get_root(parser);
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return false;
  JsonObject* o = json_node_get_object(root);
  auto text = [o](const char* name) -> std::string {
    JsonNode* n = json_object_get_member(o, name);
    // A missing member, a null or a number yields an empty string. The text is copied because the
    // node belongs to the parser, which is freed on return.
    return n && JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_STRING ? json_node_get_string(n)
                                                                                         : "";
  };
  host = text("host");
  started = text("started");
  // An info of an older camera version names neither: nothing to tell.
  if (host.empty() && started.empty()) return false;
  // One difference is enough: the same host with another start stamp counts as another camera, and
  // so does an info that names only one of the two.
  return host != g_get_host_name() || started != started_text();
}

std::string camera_info_version() { return OSTREL_VERSION; }

void camera_info_set_status(int code, const std::string& text, int cycle_ms) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_status = Status{code, text, cycle_ms, g_get_monotonic_time()};
}

void camera_info_set_armed(bool fall, bool out_of_bed) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_armed = std::make_pair(fall, out_of_bed);
}

bool camera_info_reported() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_status.has_value();
}

bool camera_info_analysing(long long max_age_us) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The limit is inclusive: with 5000000, a report exactly 5 s old still counts. Without a report
  // the result is false.
  return g_status && g_get_monotonic_time() - g_status->at_us <= max_age_us;
}

std::string camera_info_json() {
  const DeviceProfile& p = device_profile_or_exit();
  std::optional<Status> status;
  std::optional<std::pair<bool, bool>> armed;
  {
    // Copies both values in one go, so they belong to the same moment and the setters need not
    // wait while the JSON is built.
    std::lock_guard<std::mutex> lock(g_mutex);
    status = g_status;
    armed = g_armed;
  }
  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "camera_id");
  json_builder_add_string_value(b, p.camera_id.c_str());
  json_builder_set_member_name(b, "room");
  json_builder_add_string_value(b, p.room.c_str());
  json_builder_set_member_name(b, "product_name");
  json_builder_add_string_value(b, p.product_name.c_str());
  json_builder_set_member_name(b, "version");
  json_builder_add_string_value(b, OSTREL_VERSION);
  json_builder_set_member_name(b, "host");
  json_builder_add_string_value(b, g_get_host_name());
  json_builder_set_member_name(b, "started");
  json_builder_add_string_value(b, started_text().c_str());
  json_builder_set_member_name(b, "status");
  if (status) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "code");
    json_builder_add_int_value(b, status->code);
    json_builder_set_member_name(b, "text");
    // JSON strings must be UTF-8, so text that fails the check is sent as empty while the code is
    // kept.
    json_builder_add_string_value(b, g_utf8_validate(status->text.c_str(), -1, nullptr) ? status->text.c_str() : "");
    json_builder_end_object(b);
  } else {
    json_builder_add_null_value(b);
  }
  json_builder_set_member_name(b, "cycle_ms");
  if (status)
    json_builder_add_int_value(b, status->cycle_ms);
  else
    json_builder_add_null_value(b);
  json_builder_set_member_name(b, "armed");
  if (armed) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "fall");
    json_builder_add_boolean_value(b, armed->first);
    json_builder_set_member_name(b, "out_of_bed");
    json_builder_add_boolean_value(b, armed->second);
    json_builder_end_object(b);
  } else {
    json_builder_add_null_value(b);
  }
  json_builder_set_member_name(b, "time");
  // Sent as a heartbeat: the time it leaves, on the wall clock.
  json_builder_add_string_value(b, cam_clock_iso8601_utc(g_get_real_time()).c_str());
  json_builder_end_object(b);
  g_autoptr(JsonNode) root = json_builder_get_root(b);
  g_autoptr(JsonGenerator) gen = json_generator_new();
  json_generator_set_root(gen, root);
  g_autofree gchar* text = json_generator_to_data(gen, nullptr);
  // The returned std::string copies the buffer before g_autofree releases it.
  return text;
}

}  // namespace camplatform
