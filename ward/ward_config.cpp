/*
 * Turns the ward station's JSON configuration into a Config, refusing it at the first error with a
 * ConfigError that names the origin and, for a bad field, its full path. load_config reads the
 * file and hands its text, path and folder to parse_config, which walks the sections through the
 * Reader helpers. Config's member initialisers supply the defaults, so an absent field keeps its
 * value there. Relative paths resolve against the configuration's folder, except the broker
 * credentials and the webhook secret, which resolve against state_dir; state_dir must therefore be
 * settled before those two.
 */
#include "ward/ward_config.h"

#include <glib.h>
#include <json-glib/json-glib.h>

#include <initializer_list>

#include "platform/device/device_profile.h"
#include "platform/device/json_depth.h"

namespace ward {
namespace {

// Being noreturn lets str() end in a call to this without a return statement, and lets callers use
// a value straight after its check.
[[noreturn]] void fail(const std::string& origin, const std::string& field, const std::string& what) {
  throw ConfigError("configuration " + origin + ": field \"" + field + "\" " + what);
}

// Holds a reference to origin, so a Reader must not outlive that string. The path arguments are
// prefixes that carry their own trailing dot: "mqtt." and "port" are reported as mqtt.port.
struct Reader {
  const std::string& origin;
  // The member list is a fresh GList whose strings still belong to the object, so the autoptr
  // frees the list cells and not the names.
  void only(JsonObject* o, const std::string& path, std::initializer_list<const char*> known) const {
    g_autoptr(GList) names = json_object_get_members(o);
    for (GList* l = names; l; l = l->next) {
      const char* n = static_cast<const char*>(l->data);
      bool ok = false;
      for (const char* k : known) ok = ok || g_strcmp0(k, n) == 0;
      if (!ok) fail(origin, path + n, "is not a known field");
    }
  }
  // The default stands in for an absent member alone: an explicit "" is returned as it is, and a
  // JSON null is refused as not a string.
  std::string str(JsonObject* o, const std::string& path, const char* name, const std::string& def) const {
    if (!json_object_has_member(o, name)) return def;
    JsonNode* n = json_object_get_member(o, name);
    if (JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_STRING) return json_node_get_string(n);
    fail(origin, path + name, "must be a string");
  }
  // Both bounds are inclusive. A number written as 5.0 is parsed as a double and refused.
  int ranged(JsonObject* o, const std::string& path, const char* name, int def, gint64 lo, gint64 hi) const {
    if (!json_object_has_member(o, name)) return def;
    JsonNode* n = json_object_get_member(o, name);
    if (!JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_INT64)
      fail(origin, path + name, "must be an integer");
    // The range is checked in 64 bits before narrowing; cast first, 4294967297 would become 1 and
    // pass as a port.
    const gint64 v = json_node_get_int(n);
    if (v < lo || v > hi)
      fail(origin, path + name, "must lie between " + std::to_string(lo) + " and " + std::to_string(hi));
    return static_cast<int>(v);
  }
  int port(JsonObject* o, const std::string& path, const char* name, int def) const {
    return ranged(o, path, name, def, 1, 65535);
  }
  // A null result means the section is absent, and the caller then skips it. The returned object
  // belongs to the parser's tree and is valid while the parser lives.
  JsonObject* object(JsonObject* o, const char* name) const {
    if (!json_object_has_member(o, name)) return nullptr;
    JsonNode* n = json_object_get_member(o, name);
    if (!JSON_NODE_HOLDS_OBJECT(n)) fail(origin, name, "must be an object");
    return json_node_get_object(n);
  }
};

// An empty path stays empty because it means "not set"; joining it would yield the base folder
// itself. The result is as absolute as base is: with base ".", "ca.pem" becomes "./ca.pem".
std::string absolute(const std::string& path, const std::string& base) {
  if (path.empty() || g_path_is_absolute(path.c_str())) return path;
  g_autofree gchar* joined = g_build_filename(base.c_str(), path.c_str(), nullptr);
  return joined;
}

}  // namespace

Config parse_config(const std::string& text, const std::string& origin, const std::string& base_dir) {
  std::string too_deep;
  // The depth is tested on the raw text, before json-glib builds a tree from it.
  if (!camplatform::json_depth_within(text, camplatform::kJsonMaxDepth, too_deep))
    throw ConfigError("configuration " + origin + " " + too_deep);
  g_autoptr(JsonParser) parser = json_parser_new();
  GError* err = nullptr;
  if (!json_parser_load_from_data(parser, text.data(), static_cast<gssize>(text.size()), &err)) {
    // The message is copied out first, since err->message is freed together with err.
    const std::string msg = "configuration " + origin + " is not valid JSON: " + err->message;
    g_error_free(err);
    throw ConfigError(msg);
  }
  JsonNode* root = json_parser_get_root(parser);
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) throw ConfigError("configuration " + origin + " must be a JSON object");
  JsonObject* obj = json_node_get_object(root);
  Reader r{origin};
  r.only(obj, "", {"mqtt", "http", "metrics", "state_dir", "station_id", "escalation_s", "rooms", "webhooks"});
  Config c;
  if (JsonObject* m = r.object(obj, "mqtt")) {
    r.only(m, "mqtt.", {"host", "port", "topic_prefix", "credentials_file", "ca_file", "protocol", "will_delay_s"});
    c.mqtt_host = r.str(m, "mqtt.", "host", c.mqtt_host);
    if (c.mqtt_host.empty()) fail(origin, "mqtt.host", "must name the ward's broker");
    c.mqtt_port = r.port(m, "mqtt.", "port", c.mqtt_port);
    c.topic_prefix = r.str(m, "mqtt.", "topic_prefix", c.topic_prefix);
    while (!c.topic_prefix.empty() && c.topic_prefix.back() == '/') c.topic_prefix.pop_back();
    // Trailing slashes are already gone here, so "ostrel//" has become "ostrel" and a lone "/" is
    // refused as empty. '+' and '#' are MQTT's subscription wildcards and cannot stand in a
    // published topic.
    if (c.topic_prefix.empty() || c.topic_prefix.find_first_of("+#") != std::string::npos)
      fail(origin, "mqtt.topic_prefix", "must be a topic without '+' or '#'");
    // Kept as written for now, because its base, state_dir, is read further down.
    c.mqtt_credentials_file = r.str(m, "mqtt.", "credentials_file", "");
    c.mqtt_ca_file = absolute(r.str(m, "mqtt.", "ca_file", ""), base_dir);
    c.mqtt_protocol = r.str(m, "mqtt.", "protocol", c.mqtt_protocol);
    if (c.mqtt_protocol != "5" && c.mqtt_protocol != "3.1.1") fail(origin, "mqtt.protocol", "must be \"5\" or \"3.1.1\"");
    c.mqtt_will_delay_s = r.ranged(m, "mqtt.", "will_delay_s", c.mqtt_will_delay_s, 0, 3600);
  }
  if (JsonObject* h = r.object(obj, "http")) {
    r.only(h, "http.", {"address", "port", "tls_certificate", "tls_key", "https_port"});
    c.http_address = r.str(h, "http.", "address", c.http_address);
    // Parsed purely as a check: IPv4 and IPv6 literals pass, a host name such as "localhost" does
    // not.
    g_autoptr(GInetAddress) a = g_inet_address_new_from_string(c.http_address.c_str());
    if (!a) fail(origin, "http.address", "must be an IP address");
    c.http_port = r.port(h, "http.", "port", c.http_port);
    c.http_tls_certificate = absolute(r.str(h, "http.", "tls_certificate", ""), base_dir);
    c.http_tls_key = absolute(r.str(h, "http.", "tls_key", ""), base_dir);
    // Unequal emptiness means exactly one of the pair is set; the error names the missing one.
    if (c.http_tls_certificate.empty() != c.http_tls_key.empty())
      fail(origin, c.http_tls_key.empty() ? "http.tls_key" : "http.tls_certificate",
           std::string("is needed with http.") + (c.http_tls_key.empty() ? "tls_certificate" : "tls_key"));
    c.https_port = r.port(h, "http.", "https_port", c.https_port);
  }
  if (JsonObject* m = r.object(obj, "metrics")) {
    r.only(m, "metrics.", {"token_file"});
    c.metrics_token_file = absolute(r.str(m, "metrics.", "token_file", ""), base_dir);
  }
  c.state_dir = absolute(r.str(obj, "", "state_dir", ""), base_dir);
  if (c.state_dir.empty()) fail(origin, "state_dir", "is required (the folder for history and logins)");
  c.mqtt_credentials_file = absolute(c.mqtt_credentials_file, c.state_dir);
  if (JsonObject* w = r.object(obj, "webhooks")) {
    r.only(w, "webhooks.", {"urls", "escalation_urls", "secret_file"});
    for (const char* list : {"urls", "escalation_urls"}) {
      const std::string path = std::string("webhooks.") + list;
      std::vector<std::string>& out = g_str_equal(list, "urls") ? c.webhook_urls : c.escalation_urls;
      if (!json_object_has_member(w, list)) continue;
      JsonNode* n = json_object_get_member(w, list);
      if (!JSON_NODE_HOLDS_ARRAY(n)) fail(origin, path, "must be a list of http:// or https:// URLs");
      JsonArray* a = json_node_get_array(n);
      for (guint i = 0; i < json_array_get_length(a); ++i) {
        JsonNode* e = json_array_get_element(a, i);
        // An entry that is not a string becomes null and so ends in the same error as a malformed
        // URL.
        const char* u = JSON_NODE_HOLDS_VALUE(e) && json_node_get_value_type(e) == G_TYPE_STRING
                            ? json_node_get_string(e) : nullptr;
        g_autoptr(GUri) uri = u ? g_uri_parse(u, G_URI_FLAGS_NONE, nullptr) : nullptr;
        const char* scheme = uri ? g_uri_get_scheme(uri) : nullptr;
        if (!uri || !scheme || (g_ascii_strcasecmp(scheme, "http") && g_ascii_strcasecmp(scheme, "https")) ||
            !g_uri_get_host(uri) || !*g_uri_get_host(uri))
          fail(origin, path + "[" + std::to_string(i) + "]", "must be an http:// or https:// URL");
        out.emplace_back(u);
      }
    }
    c.webhook_secret_file = absolute(r.str(w, "webhooks.", "secret_file", ""), c.state_dir);
    // Without any URL the secret may stay unset.
    if ((!c.webhook_urls.empty() || !c.escalation_urls.empty()) && c.webhook_secret_file.empty())
      fail(origin, "webhooks.secret_file", "is required to sign the notices");
  }
  c.station_id = r.str(obj, "", "station_id", "");
  // An explicit "" counts as unset too. A host name "ward 3" gives "ward_3"; a derived name that
  // is still not valid falls back to "station", whereas an invalid configured one is refused.
  if (c.station_id.empty()) {
    // The host name, in the letters a topic level of the contract allows.
    for (const char* p = g_get_host_name(); *p; ++p)
      c.station_id += g_ascii_isalnum(*p) || *p == '-' || *p == '.' ? *p : '_';
    c.station_id = c.station_id.substr(0, 64);
    if (!camplatform::valid_camera_id(c.station_id)) c.station_id = "station";
  } else if (!camplatform::valid_camera_id(c.station_id)) {
    fail(origin, "station_id", "must be 1 to 64 letters, digits, '-', '_' or '.'");
  }
  if (json_object_has_member(obj, "escalation_s")) {
    JsonNode* n = json_object_get_member(obj, "escalation_s");
    if (!JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_INT64 || json_node_get_int(n) < 10 ||
        json_node_get_int(n) > 3600)
      fail(origin, "escalation_s", "must be an integer from 10 to 3600 (seconds)");
    c.escalation_s = static_cast<int>(json_node_get_int(n));
  }
  if (json_object_has_member(obj, "rooms")) {
    JsonNode* n = json_object_get_member(obj, "rooms");
    if (!JSON_NODE_HOLDS_ARRAY(n)) fail(origin, "rooms", "must be a list of {\"camera_id\", \"room\"}");
    JsonArray* a = json_node_get_array(n);
    for (guint i = 0; i < json_array_get_length(a); ++i) {
      const std::string path = "rooms[" + std::to_string(i) + "].";
      JsonNode* e = json_array_get_element(a, i);
      if (!JSON_NODE_HOLDS_OBJECT(e)) fail(origin, "rooms[" + std::to_string(i) + "]", "must be an object");
      JsonObject* o = json_node_get_object(e);
      r.only(o, path, {"camera_id", "room"});
      Config::ExpectedRoom room{r.str(o, path, "camera_id", ""), r.str(o, path, "room", "")};
      if (!camplatform::valid_camera_id(room.camera_id))
        fail(origin, path + "camera_id", "must be 1 to 64 letters, digits, '-', '_' or '.'");
      // The limit counts bytes: 100 two-byte letters fit, 101 do not. An empty room name is
      // accepted.
      if (room.room.size() > 200 || !g_utf8_validate(room.room.c_str(), -1, nullptr))
        fail(origin, path + "room", "must be text of at most 200 bytes");
      // Each entry is compared with those already accepted, so the later duplicate is the one
      // reported. Two cameras may share a room name.
      for (const auto& other : c.rooms)
        if (other.camera_id == room.camera_id) fail(origin, path + "camera_id", "is listed twice");
      c.rooms.push_back(room);
    }
  }
  return c;
}

Config load_config(const std::string& path) {
  gchar* text = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  if (!g_file_get_contents(path.c_str(), &text, &len, &err)) {
    const std::string msg = "configuration " + path + " cannot be read: " + err->message;
    g_error_free(err);
    throw ConfigError(msg);
  }
  // The text is copied and freed before parsing, because parse_config can throw and would leak the
  // raw buffer.
  const std::string body(text, len);
  g_free(text);
  // For "/etc/ward/ward.json" the base is "/etc/ward"; for a bare file name it is ".", the working
  // directory.
  g_autofree gchar* dir = g_path_get_dirname(path.c_str());
  return parse_config(body, path, dir);
}

}  // namespace ward
