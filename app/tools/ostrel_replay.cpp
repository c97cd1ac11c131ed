// ostrel-replay: runs the application on a recorded video.
//
//   ostrel-replay VIDEO --settings ROOM.json [--rotation R] [--hold-last SECONDS]
//                 [--events OUT.jsonl] [--render OUT.mp4] [--pose-models DIR]
//                 [--threads N] [--engine NAME] [--precision fp32|int8|bf16] [--explain]
//                 [--fall-rules package|specified]
//                 [--second-detector off|DIR] [--second-detector-threshold T]
//                 [--mqtt HOST:PORT --camera-id ID [--room NAME] [--realtime]]
//
// The same start-up and analysis cycle as the camera application, on the
// same platform services, with the platform clock simulated: one cycle per
// 500 ms of video time, each on the frame at that time, as fast as the
// machine allows. The settings are a JSON object of the keys of the web
// page's "set_all_parameters" request and go through the same
// parameter_io::set_parameters path. Every state change of an event is one
// JSON line {"t": seconds of video time, "event": name, "active": bool},
// written to --events (or to standard output without it).
//
// With --mqtt the replayed camera publishes to that broker as a camera of
// the ward (docs/ward.md), so that recorded rooms can feed a ward station;
// --realtime then paces the cycles at 500 ms of wall time each.
//
// Exit codes: 0 after the whole video; 2 for bad arguments, a video that
// cannot be read, or settings with a missing, unknown or malformed key;
// 1 when the application itself cannot start.

#include <glib/gstdio.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <json-glib/json-glib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/fall_rules.h"
#include "app/tools/replay.h"
#include "app/tools/replay_explain.h"
#include "app/analysis_cycle.h"
#include "app/app_main.h"
#include "app/state/app_state.h"
#include "platform/clock/cam_clock.h"
#include "platform/device/device_profile.h"
#include "platform/device/json_depth.h"
#include "platform/event/event_host.h"
#include "platform/overlay/overlay_host.h"
#include "platform/video/video_service.h"
#include "pose/multipose_estimator.h"
#include "settings/parameter_io.h"
#include "settings/records/initial_params.h"
#include "settings/keys/settings_keys.h"

namespace replay_tool {
namespace {

constexpr gint64 kCycleUs = 500'000;  // one analysis cycle per 500 ms of video
// Scene time of the first frame: fixed, so that every run gives the same
// event stamps (2026-01-01T08:00:00Z).
constexpr gint64 kReplayStartUs = 1'767'254'400'000'000;
// The camera a replay runs as when no device profile is given: a 16:9 sensor
// and a lens of about 65 degrees across, like the webcams of the recordings.

const char* const kPoseModelFiles[] = {kLandscapeModelFile, kPortraitModelFile};

}  // namespace

void print_usage(FILE* out) {
  fprintf(out,
          "usage: ostrel-replay VIDEO --settings ROOM.json [--rotation R] [--hold-last SECONDS]\n"
          "                     [--events OUT.jsonl] [--render OUT.mp4] [--pose-models DIR]\n"
          "                     [--threads N] [--engine NAME] [--precision fp32|int8|bf16] [--explain]\n"
          "                     [--fall-rules package|specified]\n"
          "                     [--second-detector off|DIR] [--second-detector-threshold T]\n"
          "                     [--mqtt HOST:PORT --camera-id ID [--room NAME] [--realtime]]\n");
}

namespace {

double parse_number(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double v = g_ascii_strtod(text.c_str(), &end);
  if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(v))
    throw UsageError(option + " needs a number, not \"" + text + "\"");
  return v;
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options o;
  bool have_settings = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) throw UsageError(std::string(name) + " needs a value");
      return argv[++i];
    };
    if (a == "--settings") {
      o.settings = value("--settings");
      have_settings = true;
    } else if (a == "--rotation") {
      const double r = parse_number("--rotation", value("--rotation"));
      if (r != 0 && r != 90 && r != 180 && r != 270) throw UsageError("--rotation must be 0, 90, 180 or 270");
      o.rotation = static_cast<int>(r);
    } else if (a == "--hold-last") {
      o.hold_last_s = parse_number("--hold-last", value("--hold-last"));
      if (o.hold_last_s < 0 || o.hold_last_s > 24 * 3600) throw UsageError("--hold-last must be 0 to 86400 seconds");
    } else if (a == "--events") {
      o.events = value("--events");
    } else if (a == "--render") {
      o.render = value("--render");
    } else if (a == "--mqtt") {
      const std::string v = value("--mqtt");
      const size_t colon = v.rfind(':');
      const double port = colon == std::string::npos ? 0 : parse_number("--mqtt port", v.substr(colon + 1));
      if (colon == std::string::npos || colon == 0 || port < 1 || port > 65535 || port != std::floor(port))
        throw UsageError("--mqtt needs HOST:PORT, not \"" + v + "\"");
      o.mqtt_host = v.substr(0, colon);
      o.mqtt_port = static_cast<int>(port);
    } else if (a == "--camera-id") {
      o.camera_id = value("--camera-id");
      if (!camplatform::valid_camera_id(o.camera_id))
        throw UsageError("--camera-id must be 1 to 64 letters, digits, '-', '_' or '.'");
    } else if (a == "--room") {
      o.room = value("--room");
    } else if (a == "--realtime") {
      o.realtime = true;
    } else if (a == "--pose-models") {
      o.pose_models = value("--pose-models");
      for (const char* f : kPoseModelFiles) {
        gchar* path = g_build_filename(o.pose_models.c_str(), f, nullptr);
        const bool there = g_file_test(path, G_FILE_TEST_IS_REGULAR);
        g_free(path);
        if (!there) throw UsageError("--pose-models " + o.pose_models + " has no " + f);
      }
    } else if (a == "--threads") {
      const double n = parse_number("--threads", value("--threads"));
      if (n < 0 || n > 256 || n != std::floor(n)) throw UsageError("--threads must be a whole number from 0 to 256");
      o.inference_threads = static_cast<int>(n);
    } else if (a == "--engine") {
      o.inference_engine = value("--engine");
      if (o.inference_engine.empty()) throw UsageError("--engine needs the name of an engine");
    } else if (a == "--precision") {
      o.inference_precision = value("--precision");
      if (o.inference_precision.empty()) throw UsageError("--precision needs the name of a precision");
    } else if (a == "--explain") {
      o.explain = true;
    } else if (a == "--fall-rules") {
      const std::string v = value("--fall-rules");
      if (v != "package" && v != "specified") throw UsageError("--fall-rules must be package or specified");
      o.specified_fall_rules = v == "specified";
    } else if (a == "--second-detector") {
      o.second_detector = value("--second-detector");
      if (o.second_detector != "off") {
        gchar* path = g_build_filename(o.second_detector.c_str(), kSecondDetectorModelFile, nullptr);
        const bool there = g_file_test(path, G_FILE_TEST_IS_REGULAR);
        g_free(path);
        if (!there) throw UsageError("--second-detector " + o.second_detector + " has no " +
                                     kSecondDetectorModelFile);
      }
    } else if (a == "--second-detector-threshold") {
      o.second_detector_threshold = parse_number(a, value("--second-detector-threshold"));
      if (o.second_detector_threshold < 0 || o.second_detector_threshold > 1)
        throw UsageError("--second-detector-threshold must be 0 to 1");
    } else if (a == "-h" || a == "--help") {
      print_usage(stdout);
      exit(0);
    } else if (!a.empty() && a[0] == '-') {
      throw UsageError("unknown option " + a);
    } else if (o.video.empty()) {
      o.video = a;
    } else {
      throw UsageError("more than one video given (" + o.video + ", " + a + ")");
    }
  }
  if (o.video.empty()) throw UsageError("no video given");
  if (!have_settings || o.settings.empty()) throw UsageError("--settings ROOM.json is required");
  if (o.mqtt_host.empty() != o.camera_id.empty()) throw UsageError("--mqtt and --camera-id go together");
  if (o.mqtt_host.empty() && (!o.room.empty() || o.realtime))
    throw UsageError("--room and --realtime need --mqtt");
  return o;
}

void add_event_json(JsonBuilder* b, const EventLine& e) {
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "t");
  json_builder_add_double_value(b, e.t);
  json_builder_set_member_name(b, "event");
  json_builder_add_string_value(b, e.event.c_str());
  json_builder_set_member_name(b, "active");
  json_builder_add_boolean_value(b, e.active);
  json_builder_end_object(b);
}

namespace {

// ---- the settings file -----------------------------------------------------------

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A JSON value as the text the web page would send: strings as they are,
// integers and booleans as numbers, other numbers with their digits.
std::optional<std::string> value_text(JsonNode* n) {
  if (!JSON_NODE_HOLDS_VALUE(n)) return std::nullopt;
  switch (json_node_get_value_type(n)) {
    case G_TYPE_STRING:
      return std::string(json_node_get_string(n));
    case G_TYPE_INT64:
      return std::to_string(json_node_get_int(n));
    case G_TYPE_BOOLEAN:
      return std::string(json_node_get_boolean(n) ? "1" : "0");
    case G_TYPE_DOUBLE: {
      char buf[G_ASCII_DTOSTR_BUF_SIZE];
      return std::string(g_ascii_dtostr(buf, sizeof buf, json_node_get_double(n)));
    }
    default:
      return std::nullopt;
  }
}

// A value the key's rule (settings/keys/settings_keys.h) refuses. The camera's
// resolutions are checked when the settings are applied.
void check_value(const SettingsKey& key, const std::string& t) {
  const std::string why = settings_value_error(key, t, nullptr);
  if (!why.empty()) throw SettingsError("key \"" + key.key + "\" is refused: " + why);
}

// The settings file as the key/value texts of the request, every key
// present and well formed.
std::map<std::string, std::string> read_settings(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
    const std::string msg = std::string("cannot read the settings: ") + error->message;
    g_clear_error(&error);
    throw SettingsError(msg);
  }
  std::unique_ptr<gchar, decltype(&g_free)> hold(contents, g_free);
  std::string too_deep;
  if (!camplatform::json_depth_within(std::string_view(contents, length), camplatform::kJsonMaxDepth, too_deep))
    throw SettingsError("the settings are " + too_deep);
  g_autoptr(JsonParser) parser = json_parser_new();
  if (!json_parser_load_from_data(parser, contents, static_cast<gssize>(length), &error)) {
    const std::string msg = std::string("the settings are not valid JSON: ") + error->message;
    g_clear_error(&error);
    throw SettingsError(msg);
  }
  JsonNode* root = json_parser_get_root(parser);
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) throw SettingsError("the settings must be one JSON object");
  JsonObject* obj = json_node_get_object(root);

  std::map<std::string, std::string> out;
  GList* members = json_object_get_members(obj);
  for (GList* m = members; m; m = m->next) {
    const std::string key = static_cast<const char*>(m->data);
    JsonNode* n = json_object_get_member(obj, key.c_str());
    const auto text = value_text(n);
    if (key == "action" && text && *text == "set_all_parameters") continue;  // the request's own action
    const SettingsKey* rule = find_settings_key(key);
    if (!rule) {
      g_list_free(members);
      throw SettingsError("unknown key \"" + key + "\"");
    }
    if (!text) {
      g_list_free(members);
      throw SettingsError("key \"" + key + "\" must hold a string, a number or true/false");
    }
    try {
      check_value(*rule, *text);
    } catch (...) {
      g_list_free(members);
      throw;
    }
    out[key] = *text;
  }
  g_list_free(members);
  for (const SettingsKey& rule : settings_keys())
    if (!out.count(rule.key)) throw SettingsError("key \"" + rule.key + "\" is missing");
  return out;
}

// ---- the replay's camera -----------------------------------------------------------

std::string absolute_path(const std::string& p) {
  if (g_path_is_absolute(p.c_str())) return p;
  gchar* cwd = g_get_current_dir();
  gchar* joined = g_build_filename(cwd, p.c_str(), nullptr);
  std::string out = joined;
  g_free(joined);
  g_free(cwd);
  return out;
}

void remove_tree(const std::string& dir) {
  GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d) {
    while (const gchar* name = g_dir_read_name(d)) {
      gchar* child = g_build_filename(dir.c_str(), name, nullptr);
      if (g_file_test(child, G_FILE_TEST_IS_DIR) && !g_file_test(child, G_FILE_TEST_IS_SYMLINK))
        remove_tree(child);
      else
        g_unlink(child);
      g_free(child);
    }
    g_dir_close(d);
  }
  g_rmdir(dir.c_str());
}

// The state directory of one replay: fresh, and removed at exit.
struct StateDir {
  std::string path;
  ~StateDir() {
    if (!path.empty()) remove_tree(path);
  }
};

// A package folder in the state directory: the package's files, with the
// PoseNet models taken from --pose-models and the multi-person model from
// --second-detector (each when given).
std::string package_with_models(const std::string& package, const std::string& models,
                                const std::string& secondDetector, const std::string& state_dir) {
  const std::string dir = state_dir + "/package";
  g_mkdir_with_parents(dir.c_str(), 0700);
  GDir* d = g_dir_open(package.c_str(), 0, nullptr);
  if (d) {
    while (const gchar* name = g_dir_read_name(d)) {
      const std::string target = package + name;
      if (symlink(target.c_str(), (dir + "/" + name).c_str()) != 0)
        throw camplatform::ProfileError("cannot link " + target + ": " + strerror(errno));
    }
    g_dir_close(d);
  }
  auto replace = [&](const std::string& from, const char* f) {
    const std::string link = dir + "/" + f;
    g_unlink(link.c_str());
    const std::string target = absolute_path(from) + "/" + f;
    if (symlink(target.c_str(), link.c_str()) != 0)
      throw camplatform::ProfileError("cannot link " + target + ": " + strerror(errno));
  };
  if (!models.empty())
    for (const char* f : kPoseModelFiles) replace(models, f);
  if (!secondDetector.empty()) replace(secondDetector, kSecondDetectorModelFile);
  return dir + "/";
}

camplatform::DeviceProfile replay_profile(const Options& o, const std::string& state_dir) {
  camplatform::DeviceProfile p = camplatform::device_profile();
  const char* given = g_getenv("CAM_DEVICE_PROFILE");
  if (!given || !*given) {
    p.product_name = kReplayProductName;
    p.focal_length_um = kReplayFocalLengthUm;
  }
  p.origin = "replay of " + o.video;
  p.rotation = o.rotation;
  p.video.kind = "file";
  p.video.location = absolute_path(o.video);
  p.video.loop = false;
  p.video.framerate = 0;
  p.state_dir = state_dir;
  p.http.credentials_file = state_dir + "/http-credentials";
  p.mqtt.host.clear();  // a replay raises alarms on a broker only when told to
  if (!o.mqtt_host.empty()) {
    p.mqtt.host = o.mqtt_host;
    p.mqtt.port = o.mqtt_port;
    p.camera_id = o.camera_id;
    p.room = o.room.empty() ? o.camera_id : o.room;
    p.mqtt.client_id = "ostrel-replay-" + o.camera_id;
  }
  if (o.inference_threads >= 0) p.inference_threads = o.inference_threads;
  if (!o.inference_engine.empty()) p.inference_engine = o.inference_engine;
  if (!o.inference_precision.empty()) p.inference_precision = o.inference_precision;
  const std::string secondDetector = o.second_detector == "off" ? "" : o.second_detector;
  if (!o.pose_models.empty() || !secondDetector.empty())
    p.package_dir = package_with_models(p.package_dir, o.pose_models, secondDetector, state_dir);
  return p;
}

// ---- the rendered video -------------------------------------------------------------

// Writes the composited pictures of the application stream as an H.264 MP4,
// one picture per cycle at two pictures a second of video time.
class Renderer {
 public:
  explicit Renderer(const std::string& path) : m_path(path) {}
  ~Renderer() {
    if (m_src) gst_object_unref(m_src);
    if (m_pipeline) {
      gst_element_set_state(m_pipeline, GST_STATE_NULL);
      gst_object_unref(m_pipeline);
    }
  }

  // False (with the reason) when the encoder cannot be built.
  bool open(std::string& error) {
    GError* e = nullptr;
    gchar* escaped = g_strescape(m_path.c_str(), nullptr);
    const std::string desc =
        "appsrc name=src format=time is-live=false block=true "
        "caps=image/jpeg,framerate=2/1 ! jpegdec ! videoconvert ! video/x-raw,format=I420 ! "
        "openh264enc ! h264parse ! mp4mux ! filesink location=\"" +
        std::string(escaped) + "\"";
    g_free(escaped);
    m_pipeline = gst_parse_launch(desc.c_str(), &e);
    if (!m_pipeline || e) {
      error = e ? e->message : "cannot build the encoder";
      g_clear_error(&e);
      return false;
    }
    m_src = gst_bin_get_by_name(GST_BIN(m_pipeline), "src");
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      error = "the encoder does not start";
      return false;
    }
    return true;
  }

  // The picture of cycle k: the newest composited picture of the application
  // stream, or the previous one again when the cycle drew nothing new.
  void add_cycle(guint64 k) {
    if (auto jpeg = camplatform::overlay_latest_jpeg(0); jpeg && !jpeg->empty()) m_last = jpeg;
    if (!m_last) return;  // nothing composited yet
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, m_last->size(), nullptr);
    gst_buffer_fill(buf, 0, m_last->data(), m_last->size());
    GST_BUFFER_PTS(buf) = k * (kCycleUs * GST_USECOND);
    GST_BUFFER_DURATION(buf) = kCycleUs * GST_USECOND;
    gst_app_src_push_buffer(GST_APP_SRC(m_src), buf);
    ++m_frames;
  }

  // Ends the file; false (with the reason) when the encoder failed.
  bool finish(std::string& error) {
    gst_app_src_end_of_stream(GST_APP_SRC(m_src));
    gst_object_unref(m_src);
    m_src = nullptr;
    GstBus* bus = gst_element_get_bus(m_pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
    if (!msg) error = "the encoder did not finish in time";
    if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      GError* e = nullptr;
      gst_message_parse_error(msg, &e, nullptr);
      error = e ? e->message : "encoder error";
      g_clear_error(&e);
    }
    if (msg) gst_message_unref(msg);
    gst_object_unref(bus);
    if (ok && m_frames == 0) {
      ok = false;
      error = "the overlay service composited no picture of the application stream";
    }
    return ok;
  }

 private:
  std::string m_path;
  GstElement* m_pipeline = nullptr;
  GstElement* m_src = nullptr;
  std::shared_ptr<const std::vector<std::uint8_t>> m_last;
  guint64 m_frames = 0;
};

// ---- the event timeline ------------------------------------------------------------

std::string json_line(const EventLine& e) {
  g_autoptr(JsonBuilder) b = json_builder_new();
  add_event_json(b, e);
  g_autoptr(JsonGenerator) g = json_generator_new();
  g_autoptr(JsonNode) root = json_builder_get_root(b);
  json_generator_set_root(g, root);
  gchar* text = json_generator_to_data(g, nullptr);
  std::string out = text;
  g_free(text);
  return out;
}

void run_pending_main_loop_work() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace

int run(const Options& o, std::vector<EventLine>* timeline_out) {
  // The video first: a file that cannot be read is the caller's mistake.
  if (!g_file_test(o.video.c_str(), G_FILE_TEST_IS_REGULAR) || access(o.video.c_str(), R_OK) != 0) {
    fprintf(stderr, "ostrel-replay: cannot read the video %s: %s\n", o.video.c_str(),
            g_file_test(o.video.c_str(), G_FILE_TEST_EXISTS) ? "not a readable file" : "no such file");
    return 2;
  }
  std::string probe_error;
  const auto duration_us = camplatform::video::probe_file_duration_us(absolute_path(o.video), &probe_error);
  if (!duration_us || *duration_us <= 0) {
    fprintf(stderr, "ostrel-replay: cannot read the video %s: %s\n", o.video.c_str(),
            probe_error.empty() ? "it has no length" : probe_error.c_str());
    return 2;
  }

  std::map<std::string, std::string> settings;
  try {
    settings = read_settings(o.settings);
  } catch (const SettingsError& e) {
    fprintf(stderr, "ostrel-replay: %s: %s\n", o.settings.c_str(), e.what());
    return 2;
  }

  std::unique_ptr<FILE, decltype(&fclose)> events_out(nullptr, fclose);
  if (!o.events.empty()) {
    events_out.reset(fopen(o.events.c_str(), "w"));
    if (!events_out) {
      fprintf(stderr, "ostrel-replay: cannot write %s: %s\n", o.events.c_str(), strerror(errno));
      return 2;
    }
  }

  StateDir state;
  GError* error = nullptr;
  gchar* tmp = g_dir_make_tmp("ostrel-replay-XXXXXX", &error);
  if (!tmp) {
    fprintf(stderr, "ostrel-replay: cannot create a state directory: %s\n", error->message);
    g_clear_error(&error);
    return 1;
  }
  state.path = tmp;
  g_free(tmp);

  try {
    camplatform::set_device_profile(replay_profile(o, state.path));
  } catch (const camplatform::ProfileError& e) {
    fprintf(stderr, "ostrel-replay: %s\n", e.what());
    return 2;
  }

  std::unique_ptr<Renderer> renderer;
  if (!o.render.empty()) {
    gst_init(nullptr, nullptr);
    renderer = std::make_unique<Renderer>(o.render);
    std::string why;
    if (!renderer->open(why)) {
      fprintf(stderr, "ostrel-replay: cannot write %s: %s\n", o.render.c_str(), why.c_str());
      return 2;
    }
  }

  g_FallRules = o.specified_fall_rules ? FallRules::specified() : FallRules::package();
  cam_clock_simulate(kReplayStartUs);
  if (ostrel_startup() != 0) {
    fprintf(stderr, "ostrel-replay: the application did not start (status %d)\n", g_StatusCode);
    ostrel_shutdown();
    return 1;
  }
  if (o.second_detector == "off") g_multiPoseEstimator.reset();
  if (o.second_detector_threshold >= 0) g_secondDetectorThreshold = static_cast<float>(o.second_detector_threshold);

  // Every state change of an event, stamped with the video time of the
  // cycle in which it happened.
  double cycle_t = 0.0;
  std::map<std::string, bool> state_of;
  for (const auto& c : camplatform::event_states()) state_of[c.name] = c.active;
  std::vector<EventLine> timeline;
  const guint subscription = camplatform::event_watch([&](const camplatform::EventState& c) {
    auto it = state_of.find(c.name);
    const bool before = it != state_of.end() && it->second;
    state_of[c.name] = c.active;
    if (before == c.active) return;
    timeline.push_back({cycle_t, c.name, c.active});
    if (timeline_out) timeline_out->push_back(timeline.back());
    const std::string line = json_line(timeline.back());
    if (events_out) {
      fprintf(events_out.get(), "%s\n", line.c_str());
      fflush(events_out.get());
    } else {
      printf("%s\n", line.c_str());
      fflush(stdout);
    }
  });

  // The settings, through the web page's own path.
  GHashTable* params = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const auto& [k, v] : settings) g_hash_table_insert(params, g_strdup(k.c_str()), g_strdup(v.c_str()));
  int rc = 0;
  try {
    parameter_io::set_parameters(params);
  } catch (const std::exception& e) {
    fprintf(stderr, "ostrel-replay: %s: the settings were refused: %s\n", o.settings.c_str(), e.what());
    rc = 2;
  }
  g_hash_table_unref(params);
  run_pending_main_loop_work();

  if (rc == 0) {
    // Cycles at 0, 0.5, 1.0 ... s up to the end of the video and the hold.
    const gint64 end_us = *duration_us + static_cast<gint64>(std::llround(o.hold_last_s * 1e6));
    const gint64 wall_start = g_get_monotonic_time();
    FallExplainer explainer;
    for (guint64 k = 0; static_cast<gint64>(k) * kCycleUs <= end_us; ++k) {
      cycle_t = static_cast<double>(k) * kCycleUs / 1e6;
      do_one_analysis();
      run_pending_main_loop_work();
      if (o.explain) {
        for (const std::string& line : explainer.explain_cycle(cycle_t)) printf("%s\n", line.c_str());
        fflush(stdout);
      }
      if (renderer) renderer->add_cycle(k);
      cam_clock_advance_us(kCycleUs);
      if (o.realtime) {
        const gint64 due = wall_start + static_cast<gint64>(k + 1) * kCycleUs;
        const gint64 now = g_get_monotonic_time();
        if (due > now) g_usleep(static_cast<gulong>(due - now));
      }
    }
    fprintf(stderr, "ostrel-replay: %d cycles over %.1f s of video (%.1f s held), status %d\n", completed_cycles(),
            static_cast<double>(end_us) / 1e6, o.hold_last_s, g_StatusCode);
  }

  camplatform::event_unwatch(subscription);
  if (renderer) {
    std::string why;
    if (rc == 0 && !renderer->finish(why)) {
      fprintf(stderr, "ostrel-replay: cannot write %s: %s\n", o.render.c_str(), why.c_str());
      rc = 1;
    }
    renderer.reset();
  }
  ostrel_shutdown();
  return rc;
}

}  // namespace replay_tool
