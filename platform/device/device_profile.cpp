/*
 * Turns JSON text into a checked DeviceProfile and holds the one profile of the process. Parsing
 * takes the fields through a reader that checks types and ranges, fills in defaults and records
 * the names asked for; names left over at the end are refused. The first fault throws
 * ProfileError, so a caller does not get a half-filled profile. The process-wide profile is loaded
 * on first use, from the file named by CAM_DEVICE_PROFILE or else from the built-in text, unless
 * one was set before; a mutex guards it.
 */
#include "platform/device/device_profile.h"

#include <json-glib/json-glib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/device/json_depth.h"

namespace camplatform {
namespace {

// Used only when no profile file is named, and parsed like any other profile. It is not a source
// of defaults for a file: a file without "streams" gets the three sizes set in
// parse_device_profile, not these four.
const char kDefaultProfile[] = R"({
  "product_name": "CX-D220-LE",
  "rotation": 0,
  "video": {
    "kind": "file",
    "location": "/usr/share/doc/opencv-doc/examples/data/vtest.avi",
    "loop": true
  },
  "streams": [
    {"resolution": "1920x1080"},
    {"resolution": "1280x720"},
    {"resolution": "800x450"},
    {"resolution": "640x480"}
  ],
  "http": {"address": "127.0.0.1", "port": 8080},
  "focal_length_um": 4000,
  "inference_threads": 1,
  "inference_engine": "onednn",
  "inference_precision": "fp32"
})";

// Being noreturn lets the typed readers end in this call without returning a value.
[[noreturn]] void fail(const std::string& origin, const std::string& field, const std::string& what) {
  throw ProfileError("device profile " + origin + ": field \"" + field + "\" " + what);
}

// Reads the fields of the profile and keeps the name of each field it was
// asked for, so that whatever is left is refused as unknown (a misspelt
// field would otherwise be ignored and its default taken without a word).
struct Reader {
  // A reference: the string has to outlive the reader.
  const std::string& origin;
  // Full paths as they appear in messages, such as "video.kind" or "streams[0].mirror".
  std::set<std::string> asked;

  // The readers below all pass through here, so a name is recorded whether or not the field is
  // present. A missing field gives null and leads to the default; a JSON null gives a node, which
  // the type checks then refuse.
  JsonNode* member(JsonObject* obj, const std::string& path, const char* name) {
    asked.insert(path + name);
    return json_object_has_member(obj, name) ? json_object_get_member(obj, name) : nullptr;
  }
  std::string str(JsonObject* obj, const std::string& path, const char* name, const std::string& def) {
    JsonNode* n = member(obj, path, name);
    if (!n) return def;
    if (JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_STRING)
      return json_node_get_string(n);
    fail(origin, path + name, "must be a string");
  }
  bool boolean(JsonObject* obj, const std::string& path, const char* name, bool def) {
    JsonNode* n = member(obj, path, name);
    if (!n) return def;
    if (JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_BOOLEAN)
      return json_node_get_boolean(n);
    fail(origin, path + name, "must be true or false");
  }
  // Only a JSON integer is taken: 4000 passes, 4000.0 and "4000" are refused. Returning an
  // optional lets the caller tell a missing field from any given number.
  std::optional<gint64> integer(JsonObject* obj, const std::string& path, const char* name) {
    JsonNode* n = member(obj, path, name);
    if (!n) return std::nullopt;
    if (JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_INT64)
      return json_node_get_int(n);
    fail(origin, path + name, "must be an integer");
  }
  // The default is not checked against the range, so a caller can pass one outside it to mean "not
  // given".
  int ranged(JsonObject* obj, const std::string& path, const char* name, int def, gint64 lo, gint64 hi) {
    auto v = integer(obj, path, name);
    if (!v) return def;
    // Compared in 64 bits before the cast; narrowed first, 4294967297 would become 1 and pass.
    if (*v < lo || *v > hi)
      fail(origin, path + name, "must lie between " + std::to_string(lo) + " and " + std::to_string(hi));
    return static_cast<int>(*v);
  }
  // Null for a missing section, which the caller skips whole, leaving the members of that section
  // as DeviceProfile initialises them.
  JsonObject* object(JsonObject* obj, const std::string& path, const char* name) {
    JsonNode* n = member(obj, path, name);
    if (!n) return nullptr;
    if (!JSON_NODE_HOLDS_OBJECT(n)) fail(origin, path + name, "must be an object");
    return json_node_get_object(n);
  }

  // Refuses the first field of obj (and of the objects and arrays of
  // objects in it) that was never asked for.
  void refuse_unknown(JsonObject* obj, const std::string& path) const {
    // Only the list is freed on leaving; the names in it belong to the object.
    g_autoptr(GList) names = json_object_get_members(obj);
    for (GList* l = names; l; l = l->next) {
      const char* name = static_cast<const char*>(l->data);
      const std::string field = path + name;
      // Checked before going deeper, so an unknown object is reported by its own name and not by a
      // field inside it.
      if (!asked.count(field)) fail(origin, field, "is not a known field");
      JsonNode* n = json_object_get_member(obj, name);
      // The paths built here and for array elements below have to match those used for reading,
      // "video." and "streams[0].", or known fields would be refused.
      if (JSON_NODE_HOLDS_OBJECT(n)) refuse_unknown(json_node_get_object(n), field + ".");
      if (!JSON_NODE_HOLDS_ARRAY(n)) continue;
      JsonArray* arr = json_node_get_array(n);
      for (guint i = 0; i < json_array_get_length(arr); ++i) {
        JsonNode* e = json_array_get_element(arr, i);
        if (JSON_NODE_HOLDS_OBJECT(e)) refuse_unknown(json_node_get_object(e), field + "[" + std::to_string(i) + "].");
      }
    }
  }
};

// The range check leaves 0 to 270 and the remainder check leaves the quarter turns: 45 passes the
// first and fails the second.
int checked_rotation(Reader& r, JsonObject* obj, const std::string& path) {
  int rot = r.ranged(obj, path, "rotation", 0, 0, 270);
  if (rot % 90 != 0) fail(r.origin, path + "rotation", "must be 0, 90, 180 or 270");
  return rot;
}

// Joins a relative path to base_dir: "cert.pem" with "/etc/ostrel" gives "/etc/ostrel/cert.pem".
// An empty path stays empty, so "not given" can still be recognised afterwards.
std::string absolute(const std::string& path, const std::string& base_dir) {
  if (path.empty() || g_path_is_absolute(path.c_str())) return path;
  gchar* joined = g_build_filename(base_dir.c_str(), path.c_str(), nullptr);
  std::string out = joined;
  g_free(joined);
  return out;
}

// An empty name stays empty; adding the slash would turn it into the root directory.
std::string with_slash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// Where the package lies when the profile does not say: beside an installed
// executable (<root>/usr/bin/ostrel: <root>/usr/local/packages/ostrel/, the
// camera's package directory), else the build's package folder.
std::string default_package_dir() {
  const std::string exe_dir = executable_dir();
  if (!exe_dir.empty()) {
    gchar* installed = g_build_filename(exe_dir.c_str(), "..", "local", "packages", "ostrel", nullptr);
    // Resolves the ".." in the text: "/usr/bin/../local/packages/ostrel" becomes
    // "/usr/local/packages/ostrel". Because it starts from the executable, a tree unpacked under
    // another root finds its own package.
    gchar* canonical = g_canonicalize_filename(installed, nullptr);
    gchar* manifest = g_build_filename(canonical, "manifest.json", nullptr);
    // The manifest decides, so a directory without one does not hide the build's folder.
    const bool present = g_file_test(manifest, G_FILE_TEST_IS_REGULAR);
    std::string out = canonical;
    g_free(manifest);
    g_free(canonical);
    g_free(installed);
    if (present) return out;
  }
  return OSTREL_DEFAULT_PACKAGE_DIR;
}

// Where the state lies when the profile does not say: the folder systemd
// made for the service (StateDirectory=, handed over in STATE_DIRECTORY;
// the first of several), else the build's state folder.
std::string default_state_dir() {
  const char* given = g_getenv("STATE_DIRECTORY");
  // An empty variable counts as unset.
  if (given && *given) {
    std::string first = given;
    // "/a:/b" gives "/a"; without a colon find returns npos and the whole text is kept.
    return first.substr(0, first.find(':'));
  }
  return OSTREL_DEFAULT_STATE_DIR;
}

// A static inside a function is built on first use, so the order in which source files are
// initialised does not matter. Use the pointer only while holding current_mutex().
std::unique_ptr<DeviceProfile>& current() {
  static std::unique_ptr<DeviceProfile> p;
  return p;
}
std::mutex& current_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// The link names the running file itself, whatever the working directory or argv[0]. Empty when it
// cannot be read; default_package_dir then falls back to the build's folder.
std::string executable_dir() {
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return "";
  gchar* dir = g_path_get_dirname(exe);
  std::string out = dir;
  g_free(dir);
  g_free(exe);
  return out;
}

const char* default_device_profile_json() { return kDefaultProfile; }

namespace {
// Works on single bytes and ASCII only, independent of the locale: each byte of a UTF-8 letter
// outside ASCII fails.
bool id_char(char c) { return g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.'; }
}  // namespace

// Makes an id that valid_camera_id accepts out of any host name: cut to 64 bytes, other characters
// replaced, "ward 3/a" becoming "ward_3_a". An empty name gives "camera".
std::string camera_id_from_host(const std::string& host) {
  std::string id = host.substr(0, 64);
  for (char& c : id)
    if (!id_char(c)) c = '_';
  return id.empty() ? "camera" : id;
}

bool valid_camera_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!id_char(c)) return false;
  return true;
}

DeviceProfile parse_device_profile(const std::string& json_text, const std::string& origin,
                                   const std::string& base_dir) {
  std::string too_deep;
  // Checked before the parser sees the text. The limit also bounds the recursion of
  // refuse_unknown, which goes one call deeper for each level of objects.
  if (!json_depth_within(json_text, kJsonMaxDepth, too_deep))
    throw ProfileError("device profile " + origin + " is " + too_deep);
  // The parser owns the whole tree, so the nodes used below live until this function returns or
  // throws.
  g_autoptr(JsonParser) parser = json_parser_new();
  GError* err = nullptr;
  if (!json_parser_load_from_data(parser, json_text.data(), static_cast<gssize>(json_text.size()), &err)) {
    std::string msg = "device profile " + origin + " is not valid JSON: " + err->message;
    g_error_free(err);
    throw ProfileError(msg);
  }
  JsonNode* root = json_parser_get_root(parser);
  // The root is null when the text holds no value at all.
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) throw ProfileError("device profile " + origin + " must be a JSON object");
  JsonObject* obj = json_node_get_object(root);
  Reader r{origin, {}};

  DeviceProfile p;
  p.origin = origin;
  p.product_name = r.str(obj, "", "product_name", "");
  p.rotation = checked_rotation(r, obj, "");
  p.camera_id = r.str(obj, "", "camera_id", camera_id_from_host(g_get_host_name()));
  // The default always passes, so this can only refuse an id written in the profile.
  if (!valid_camera_id(p.camera_id))
    fail(origin, "camera_id", "must be 1 to 64 letters, digits, '-', '_' or '.'");
  // Read after camera_id, which is its default.
  p.room = r.str(obj, "", "room", p.camera_id);
  // The limit counts bytes, not characters: a letter of two bytes counts twice.
  if (p.room.size() > 200 || !g_utf8_validate(p.room.c_str(), -1, nullptr))
    fail(origin, "room", "must be UTF-8 text of at most 200 bytes");

  if (JsonObject* v = r.object(obj, "", "video")) {
    p.video.kind = r.str(v, "video.", "kind", "file");
    static const char* kinds[] = {"file", "images", "v4l2", "uri", "test"};
    bool known = false;
    for (const char* k : kinds) known = known || p.video.kind == k;
    if (!known) fail(origin, "video.kind", "must be one of file, images, v4l2, uri, test");
    p.video.location = r.str(v, "video.", "location", "");
    // Only these two kinds name paths. A URI would be taken for a relative path and joined to the
    // directory.
    if (p.video.kind == "file" || p.video.kind == "images") p.video.location = absolute(p.video.location, base_dir);
    // Works after the joining above because an empty location was left empty.
    if (p.video.kind != "test" && p.video.location.empty()) fail(origin, "video.location", "is required for this kind");
    p.video.loop = r.boolean(v, "video.", "loop", true);
    p.video.framerate = r.ranged(v, "video.", "framerate", 0, 0, 240);
    p.video.rtsp_transport = r.str(v, "video.", "rtsp_transport", "");
    if (!p.video.rtsp_transport.empty() && p.video.rtsp_transport != "tcp" && p.video.rtsp_transport != "udp")
      fail(origin, "video.rtsp_transport", "must be \"tcp\" or \"udp\"");
    // The default -1 lies outside the accepted range, so it can only mean that the field was not
    // given.
    p.video.rtsp_latency_ms = r.ranged(v, "video.", "rtsp_latency_ms", -1, 0, 60000);
  }

  if (JsonNode* s = r.member(obj, "", "streams")) {
    if (!JSON_NODE_HOLDS_ARRAY(s)) fail(origin, "streams", "must be an array");
    JsonArray* arr = json_node_get_array(s);
    for (guint i = 0; i < json_array_get_length(arr); ++i) {
      std::string path = "streams[" + std::to_string(i) + "].";
      JsonNode* e = json_array_get_element(arr, i);
      if (!JSON_NODE_HOLDS_OBJECT(e)) fail(origin, "streams[" + std::to_string(i) + "]", "must be an object");
      JsonObject* so = json_node_get_object(e);
      StreamProfile sp;
      std::string res = r.str(so, path, "resolution", "");
      int w = 0, h = 0;
      char tail = 0;
      // The %c catches text after the height: "1920x1080" converts two items, "1920x1080p" three
      // and is refused. A missing resolution arrives as empty text and fails here too, so every
      // stream has to give one.
      if (sscanf(res.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w <= 0 || h <= 0 || w > 8192 || h > 8192)
        fail(origin, path + "resolution", "must be WIDTHxHEIGHT, for example 1920x1080");
      sp.width = w;
      sp.height = h;
      sp.rotation = checked_rotation(r, so, path);
      sp.mirror = r.boolean(so, path, "mirror", false);
      p.streams.push_back(sp);
    }
  }
  // Reached for a missing "streams" as well as for an empty array.
  if (p.streams.empty()) p.streams = {{1920, 1080, 0, false}, {1280, 720, 0, false}, {800, 450, 0, false}};

  if (JsonObject* h = r.object(obj, "", "http")) {
    // The member's own initial value is passed as the default, so a missing field leaves it
    // unchanged.
    p.http.address = r.str(h, "http.", "address", p.http.address);
    p.http.port = r.ranged(h, "http.", "port", p.http.port, 0, 65535);
    // Kept as written for now: unlike the TLS files it is resolved against state_dir, which is
    // read further down.
    p.http.credentials_file = r.str(h, "http.", "credentials_file", p.http.credentials_file);
    p.http.realm = r.str(h, "http.", "realm", p.http.realm);
    p.http.tls_certificate = absolute(r.str(h, "http.", "tls_certificate", ""), base_dir);
    p.http.tls_key = absolute(r.str(h, "http.", "tls_key", ""), base_dir);
    // True when exactly one of the two is given. The message names the missing one: with only a
    // certificate it says that "http.tls_key" is needed with http.tls_certificate.
    if (p.http.tls_certificate.empty() != p.http.tls_key.empty())
      fail(origin, p.http.tls_key.empty() ? "http.tls_key" : "http.tls_certificate",
           "is needed with http." + std::string(p.http.tls_key.empty() ? "tls_certificate" : "tls_key"));
    p.http.https_port = r.ranged(h, "http.", "https_port", p.http.https_port, 0, 65535);
  }
  if (JsonObject* m = r.object(obj, "", "metrics"))
    p.metrics.token_file = absolute(r.str(m, "metrics.", "token_file", ""), base_dir);
  if (JsonObject* m = r.object(obj, "", "mqtt")) {
    p.mqtt.host = r.str(m, "mqtt.", "host", "");
    p.mqtt.port = r.ranged(m, "mqtt.", "port", p.mqtt.port, 1, 65535);
    p.mqtt.topic_prefix = r.str(m, "mqtt.", "topic_prefix", p.mqtt.topic_prefix);
    // Every topic of the camera begins with it: a wildcard would make each
    // publish fail, so it is refused here, as the ward station refuses it.
    if (p.mqtt.topic_prefix.find_first_of("+#") != std::string::npos)
      fail(origin, "mqtt.topic_prefix", "must be a topic without '+' or '#'");
    p.mqtt.client_id = r.str(m, "mqtt.", "client_id", "");
    p.mqtt.credentials_file = r.str(m, "mqtt.", "credentials_file", "");
    p.mqtt.ca_file = absolute(r.str(m, "mqtt.", "ca_file", ""), base_dir);
    p.mqtt.protocol = r.str(m, "mqtt.", "protocol", p.mqtt.protocol);
    if (p.mqtt.protocol != "5" && p.mqtt.protocol != "3.1.1") fail(origin, "mqtt.protocol", "must be \"5\" or \"3.1.1\"");
    p.mqtt.will_delay_s = r.ranged(m, "mqtt.", "will_delay_s", p.mqtt.will_delay_s, 0, 3600);
    // The upper limit is 30 days, 2592000 seconds.
    p.mqtt.snapshot_expiry_s = r.ranged(m, "mqtt.", "snapshot_expiry_s", p.mqtt.snapshot_expiry_s, 0, 30 * 86400);
    p.mqtt.home_assistant_discovery = r.boolean(m, "mqtt.", "home_assistant_discovery", false);
    p.mqtt.home_assistant_prefix = r.str(m, "mqtt.", "home_assistant_prefix", p.mqtt.home_assistant_prefix);
    // Checked even when discovery is switched off.
    if (p.mqtt.home_assistant_prefix.empty() || p.mqtt.home_assistant_prefix.find_first_of("+#") != std::string::npos)
      fail(origin, "mqtt.home_assistant_prefix", "must be a topic without '+' or '#'");
  }

  p.state_dir = absolute(r.str(obj, "", "state_dir", default_state_dir()), base_dir);
  // The slash is added last, after the joining, since callers are promised a directory that ends
  // in one.
  p.package_dir = with_slash(absolute(r.str(obj, "", "package_dir", default_package_dir()), base_dir));
  // Read without a default, so a missing field leaves the member as DeviceProfile initialises it.
  if (auto f = r.integer(obj, "", "focal_length_um")) {
    if (*f <= 0 || *f > 1000000) fail(origin, "focal_length_um", "must lie between 1 and 1000000");
    p.focal_length_um = static_cast<int>(*f);
  }
  p.inference_threads = r.ranged(obj, "", "inference_threads", 1, 0, 1024);
  p.inference_engine = r.str(obj, "", "inference_engine", p.inference_engine);
  if (p.inference_engine.empty()) fail(origin, "inference_engine", "must name an engine");
  p.inference_precision = r.str(obj, "", "inference_precision", p.inference_precision);
  if (p.inference_precision.empty()) fail(origin, "inference_precision", "must name a precision");
  // Has to follow the last read: a field asked for only after this line would be refused as
  // unknown.
  r.refuse_unknown(obj, "");
  // Built from the final camera_id: "room-12" gives "ostrel-room-12". An empty client_id in the
  // profile counts as missing.
  if (p.mqtt.client_id.empty()) p.mqtt.client_id = "ostrel-" + p.camera_id;
  // state_dir is known by now, so relative credentials files go there and not beside the profile.
  if (p.mqtt.credentials_file.size() && !g_path_is_absolute(p.mqtt.credentials_file.c_str()))
    p.mqtt.credentials_file = absolute(p.mqtt.credentials_file, p.state_dir);
  if (p.http.credentials_file.size() && !g_path_is_absolute(p.http.credentials_file.c_str()))
    p.http.credentials_file = absolute(p.http.credentials_file, p.state_dir);
  return p;
}

const DeviceProfile& device_profile() {
  // Held through the load, so callers arriving together load the profile once. If the load throws,
  // nothing is stored and the next call tries again.
  std::lock_guard<std::mutex> lock(current_mutex());
  auto& p = current();
  if (!p) {
    const char* path = g_getenv("CAM_DEVICE_PROFILE");
    if (path && *path) {
      std::ifstream in(path);
      if (!in) throw ProfileError(std::string("device profile ") + path + " cannot be read");
      std::stringstream ss;
      ss << in.rdbuf();
      // Relative paths in a profile count from the folder of the profile, not from the working
      // directory; only the built-in text uses the latter.
      gchar* dir = g_path_get_dirname(path);
      std::string base = dir;
      g_free(dir);
      p = std::make_unique<DeviceProfile>(parse_device_profile(ss.str(), path, base));
    } else {
      gchar* cwd = g_get_current_dir();
      std::string base = cwd;
      g_free(cwd);
      p = std::make_unique<DeviceProfile>(parse_device_profile(kDefaultProfile, "(built-in default)", base));
    }
  }
  return *p;
}

// For callers that cannot go on without a profile: the reason goes to stderr and the process ends
// with status 2. Only ProfileError is handled this way.
const DeviceProfile& device_profile_or_exit() {
  try {
    return device_profile();
  } catch (const ProfileError& e) {
    fprintf(stderr, "camera platform: %s\n", e.what());
    exit(2);
  }
}

void set_device_profile(const DeviceProfile& profile) {
  std::lock_guard<std::mutex> lock(current_mutex());
  // Stores a copy without checking it, and destroys the profile held before. References returned
  // earlier by device_profile() end with it, so set the profile before other code keeps one.
  current() = std::make_unique<DeviceProfile>(profile);
}

}  // namespace camplatform
