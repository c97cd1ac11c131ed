// ostrel-eval: replays the clips of a manifest, several at a time, and
// tells for each whether the alarms came as they should.
//
//   ostrel-eval MANIFEST.json [--json] [--jobs N] [--threads N] [--engine NAME] [--precision fp32|int8|bf16]
//               [--pose-models DIR] [--videos DIR] [--logs DIR]
//               [--fall-rules package|specified]
//               [--second-detector off|DIR] [--second-detector-threshold T]
//               [--explain]  (with --logs: the replay's reasons cycle by cycle in each log)
//
// Each clip is one replay (the library of ostrel-replay) in a child process
// of its own, since the application's state is global. The manifest
// (tests/rooms/manifest.json, docs/rooms.md) names each clip's video, room
// file, what happens in it and how long its last frame is held. Exit code 0
// when every replay ran (whatever the outcomes), 1 when a replay failed,
// 2 for bad arguments or a bad manifest.

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/tools/framing.h"
#include "app/tools/replay.h"
#include "output/events/event_names.h"

namespace {

// These two names are compared as exact strings with the event names in the files the replays
// write, so they come from the application's own header and are not spelled out again here.
const char* const kFall = kEventFall;
const char* const kOutOfBed = kEventOutOfBed;

// Kept apart from UsageError so that main can tell the two: a bad manifest gets a message that
// names the manifest, bad arguments also get the usage text. Both end with exit code 2.
class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decides how judge reads the alarms. Fall needs the alarm to be on at the end, NoFall allows no
// start at any time, and FloorRest is only reported, so it enters none of the totals.
enum class Scene { Fall, NoFall, FloorRest };

// One clip of the manifest.
struct Clip {
  std::string name;
  std::string video;  // absolute
  std::string room;   // absolute
  std::string profile;  // absolute; empty: the replay's camera
  // When set, the child makes a changed recording with its own room and profile before the replay
  // and uses those three in place of the clip's files.
  std::optional<replay_tool::Framing> framing;  // the recording cut, shrunk or moved
  Scene scene = Scene::NoFall;
  double hold_s = 0;
  // In seconds on the replay's clock, like the event times it is subtracted from; used only for
  // clips whose scene is a fall.
  double rest_s = 0;           // the fallen person comes to rest
  double fall_within_s = 10;   // the fall alarm must come this long after rest
  // The default of -1 lies before any event at time 0 or later, so without this member every start
  // of the out-of-bed alarm counts against the clip.
  double in_bed_s = -1;        // in the watched bed from then on (with out_of_bed false)
  // "Patient Out of Bed" must come (the watched bed is or becomes empty) or
  // must not come after in_bed_s; not judged when absent.
  std::optional<bool> out_of_bed;
  // Changes only the presentation: a "(known)" in the table and a true in the JSON. The clip is
  // judged and counted like any other.
  std::string known_miss;      // a fall the system is known to miss, and why
};

struct Options {
  std::string manifest;
  bool json = false;
  // Child processes at one time. Each is told to use the thread count below, so the defaults ask
  // for up to 4 x 2 = 8 inference threads together.
  int jobs = 4;
  int threads = 2;
  std::string engine;     // empty: the device profile's
  std::string precision;  // empty: the device profile's
  std::string pose_models;
  std::string videos;
  std::string logs;
  bool specified_fall_rules = false;
  std::string second_detector;
  // Outside the 0 to 1 that the option accepts, so -1 can only mean that the option was not given.
  // It is handed to the replay as it is.
  double second_detector_threshold = -1.0;
  bool explain = false;  // the replay's --explain lines into each clip's log
};

void print_usage(FILE* out) {
  fprintf(out,
          "usage: ostrel-eval MANIFEST.json [--json] [--jobs N] [--threads N] [--engine NAME]\n"
          "                   [--precision fp32|int8|bf16] [--pose-models DIR] [--videos DIR] [--logs DIR]\n"
          "                   [--fall-rules package|specified] [--second-detector off|DIR]\n"
          "                   [--second-detector-threshold T] [--explain]\n");
}

// The whole text must be the number: for "8x" strtol stops at the x and *end is not zero, so it is
// refused. errno is cleared first because strtol sets it on overflow but never resets it. Both
// limits are included.
int parse_count(const std::string& option, const std::string& text, int lo, int hi) {
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text.c_str(), &end, 10);
  if (text.empty() || errno || *end || v < lo || v > hi)
    throw replay_tool::UsageError(option + " must be a whole number from " + std::to_string(lo) + " to " +
                                  std::to_string(hi));
  return static_cast<int>(v);
}

// Goes through the arguments once from left to right. An option given twice keeps its last value,
// and every error leaves as a UsageError, which main turns into exit code 2.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop doesn't read the value as an option
    // or a manifest. The value is taken whatever it looks like, even when it begins with a dash.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) throw replay_tool::UsageError(std::string(name) + " needs a value");
      return argv[++i];
    };
    if (a == "--json") {
      o.json = true;
    } else if (a == "--jobs") {
      o.jobs = parse_count(a, value("--jobs"), 1, 64);
    } else if (a == "--threads") {
      o.threads = parse_count(a, value("--threads"), 0, 256);
    } else if (a == "--engine") {
      o.engine = value("--engine");
      if (o.engine.empty()) throw replay_tool::UsageError("--engine needs the name of an engine");
    } else if (a == "--precision") {
      o.precision = value("--precision");
      if (o.precision.empty()) throw replay_tool::UsageError("--precision needs the name of a precision");
    } else if (a == "--pose-models") {
      o.pose_models = value("--pose-models");
    } else if (a == "--videos") {
      o.videos = value("--videos");
    } else if (a == "--logs") {
      o.logs = value("--logs");
    } else if (a == "--fall-rules") {
      const std::string v = value("--fall-rules");
      if (v != "package" && v != "specified") throw replay_tool::UsageError("--fall-rules must be package or specified");
      o.specified_fall_rules = v == "specified";
    } else if (a == "--explain") {
      o.explain = true;
    } else if (a == "--second-detector") {
      o.second_detector = value("--second-detector");
    } else if (a == "--second-detector-threshold") {
      const std::string v = value("--second-detector-threshold");
      char* end = nullptr;
      o.second_detector_threshold = g_ascii_strtod(v.c_str(), &end);
      // Written as a negated range so that "nan", which g_ascii_strtod accepts, is refused too:
      // every comparison with it is false. The GLib function reads a dot as the decimal point in
      // any locale.
      if (v.empty() || *end || !(o.second_detector_threshold >= 0 && o.second_detector_threshold <= 1))
        throw replay_tool::UsageError("--second-detector-threshold must be 0 to 1");
    } else if (a == "-h" || a == "--help") {
      // Leaves at once, so arguments after the help option are not looked at and no manifest is
      // needed.
      print_usage(stdout);
      exit(0);
    } else if (!a.empty() && a[0] == '-') {
      throw replay_tool::UsageError("unknown option " + a);
    } else if (o.manifest.empty()) {
      o.manifest = a;
    } else {
      throw replay_tool::UsageError("more than one manifest given");
    }
  }
  if (o.manifest.empty()) throw replay_tool::UsageError("no manifest given");
  return o;
}

// An absolute path comes back unchanged. Otherwise the two are joined and "." and ".." are
// resolved by text alone: "/a/rooms" with "../videos/x.mp4" gives "/a/videos/x.mp4". A relative
// dir is taken from the current folder, so the result is absolute in either case.
std::string join(const std::string& dir, const std::string& p) {
  if (g_path_is_absolute(p.c_str())) return p;
  gchar* j = g_build_filename(dir.c_str(), p.c_str(), nullptr);
  gchar* c = g_canonicalize_filename(j, nullptr);
  std::string out = c;
  g_free(c);
  g_free(j);
  return out;
}

// The fallback is only for an absent member. One that is present with another type, null included,
// is an error, so a mistyped value can't pass as the default.
double number_member(JsonObject* o, const char* key, double fallback, const std::string& clip) {
  if (!json_object_has_member(o, key)) return fallback;
  JsonNode* n = json_object_get_member(o, key);
  const GType t = JSON_NODE_HOLDS_VALUE(n) ? json_node_get_value_type(n) : G_TYPE_INVALID;
  // The parser stores 5 as an integer and 5.0 as a double; both are allowed, and
  // json_node_get_double converts the integer.
  if (t != G_TYPE_DOUBLE && t != G_TYPE_INT64) throw ManifestError(clip + ": \"" + key + "\" must be a number");
  return json_node_get_double(n);
}

// An optional member that is absent comes back as an empty string, which the callers take as "not
// given". The clip argument only serves to say in the message where the error is.
std::string string_member(JsonObject* o, const char* key, const std::string& clip, bool required) {
  if (!json_object_has_member(o, key)) {
    if (required) throw ManifestError(clip + ": \"" + key + "\" is missing");
    return {};
  }
  JsonNode* n = json_object_get_member(o, key);
  if (!JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_STRING)
    throw ManifestError(clip + ": \"" + key + "\" must be a string");
  return json_node_get_string(n);
}

// {"crop": [x, y, w, h], "scale": s, "shift": [dx, dy], "darken": d}, each optional.
replay_tool::Framing read_framing(JsonNode* n, const std::string& clip) {
  if (!JSON_NODE_HOLDS_OBJECT(n)) throw ManifestError(clip + ": \"framing\" must be an object");
  JsonObject* o = json_node_get_object(n);
  // Reads an array of exactly count integers. A value written as 10.0 is stored as a double and
  // refused, since these are whole pixels. The caller must have checked that the member exists.
  auto ints = [&](const char* key, size_t count) {
    std::vector<int> out;
    JsonNode* a = json_object_get_member(o, key);
    if (!JSON_NODE_HOLDS_ARRAY(a) || json_array_get_length(json_node_get_array(a)) != count)
      throw ManifestError(clip + ": framing \"" + key + "\" must be " + std::to_string(count) + " whole numbers");
    for (guint i = 0; i < count; ++i) {
      JsonNode* e = json_array_get_element(json_node_get_array(a), i);
      if (!JSON_NODE_HOLDS_VALUE(e) || json_node_get_value_type(e) != G_TYPE_INT64)
        throw ManifestError(clip + ": framing \"" + key + "\" must be " + std::to_string(count) + " whole numbers");
      out.push_back(static_cast<int>(json_node_get_int(e)));
    }
    return out;
  };
  replay_tool::Framing f;
  GList* members = json_object_get_members(o);
  for (GList* m = members; m; m = m->next) {
    // A copy, because the list's strings belong to the object; k can still be used in the message
    // after the list is freed.
    const std::string k = static_cast<const char*>(m->data);
    // Unknown members are refused so that a misspelt one, such as "crops", stops the run and
    // doesn't silently leave the recording unchanged.
    if (k != "crop" && k != "scale" && k != "shift" && k != "darken") {
      g_list_free(members);
      throw ManifestError(clip + ": framing has an unknown member \"" + k + "\" (crop, scale, shift, darken)");
    }
  }
  // Frees only the list cells; the names in them stay with the JSON object.
  g_list_free(members);
  if (json_object_has_member(o, "crop")) {
    const std::vector<int> c = ints("crop", 4);
    f.crop = std::array<int, 4>{c[0], c[1], c[2], c[3]};
  }
  if (json_object_has_member(o, "shift")) {
    const std::vector<int> d = ints("shift", 2);
    f.shift_x = d[0];
    f.shift_y = d[1];
  }
  // 1.0 is the neutral value here and for darken, and also the upper limit: the picture can be
  // made smaller or darker but not larger or brighter.
  f.scale = number_member(o, "scale", 1.0, clip + " framing");
  if (!(f.scale >= 0.2 && f.scale <= 1.0)) throw ManifestError(clip + ": framing \"scale\" must be 0.2 to 1");
  f.darken = number_member(o, "darken", 1.0, clip + " framing");
  if (!(f.darken >= 0.1 && f.darken <= 1.0)) throw ManifestError(clip + ": framing \"darken\" must be 0.1 to 1");
  return f;
}

// The product and focal length of a device profile file; the replay's own
// camera for none.
void camera_of(const std::string& profile, std::string& product, int& focal_um) {
  // The defaults are set before anything can return, so an absent or unparsable profile, or one
  // without these members, leaves both outputs with usable values.
  product = replay_tool::kReplayProductName;
  focal_um = replay_tool::kReplayFocalLengthUm;
  if (profile.empty()) return;
  g_autoptr(JsonParser) p = json_parser_new();
  if (!json_parser_load_from_file(p, profile.c_str(), nullptr)) return;
  JsonObject* o = json_node_get_object(json_parser_get_root(p));
  if (json_object_has_member(o, "product_name")) product = json_object_get_string_member(o, "product_name");
  if (json_object_has_member(o, "focal_length_um"))
    focal_um = static_cast<int>(json_object_get_int_member(o, "focal_length_um"));
}

// Reads and checks the whole manifest before any replay starts, so an error in the last clip
// doesn't show up after minutes of work. Throws ManifestError at the first fault found; whether
// the named files exist is left to main, except where two places are tried.
std::vector<Clip> read_manifest(const Options& opt) {
  g_autoptr(JsonParser) parser = json_parser_new();
  GError* error = nullptr;
  if (!json_parser_load_from_file(parser, opt.manifest.c_str(), &error)) {
    // Copied before the GError is freed, since the message belongs to it.
    const std::string msg = error->message;
    g_clear_error(&error);
    throw ManifestError(msg);
  }
  JsonNode* root = json_parser_get_root(parser);
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) throw ManifestError("the manifest must be one JSON object");
  JsonObject* top = json_node_get_object(root);
  gchar* dir = g_path_get_dirname(opt.manifest.c_str());
  gchar* cwd = g_get_current_dir();
  // For a manifest given as "rooms/manifest.json" the folder is "rooms", and joined to the current
  // folder it becomes absolute. All paths relative to the manifest start from here.
  const std::string base = join(cwd, dir);
  g_free(cwd);
  g_free(dir);
  // Videos: --videos, else OSTREL_TESTDATA, else the manifest's "videos"
  // folder (relative to the manifest).
  std::string videos = opt.videos;
  if (videos.empty() && g_getenv("OSTREL_TESTDATA")) videos = g_getenv("OSTREL_TESTDATA");
  // The manifest's "videos" member is required only when neither the option nor the environment
  // has named a folder.
  if (videos.empty()) videos = join(base, string_member(top, "videos", "the manifest", true));
  if (!json_object_has_member(top, "clips") || !JSON_NODE_HOLDS_ARRAY(json_object_get_member(top, "clips")))
    throw ManifestError("the manifest needs a \"clips\" array");
  JsonArray* clips = json_object_get_array_member(top, "clips");
  std::vector<Clip> out;
  for (guint i = 0; i < json_array_get_length(clips); ++i) {
    JsonNode* n = json_array_get_element(clips, i);
    // Counted from 1 and used in messages until the clip's name is known; from then on the name is
    // used.
    const std::string where = "clip " + std::to_string(i + 1);
    if (!JSON_NODE_HOLDS_OBJECT(n)) throw ManifestError(where + " is not an object");
    JsonObject* o = json_node_get_object(n);
    Clip c;
    c.name = string_member(o, "name", where, true);
    c.video = join(videos, string_member(o, "video", c.name, true));
    // A room or profile file lies beside the manifest, else in the videos
    // folder (the recordings' own room files).
    auto beside = [&](const std::string& p) {
      const std::string here = join(base, p);
      if (g_file_test(here.c_str(), G_FILE_TEST_EXISTS)) return here;
      const std::string there = join(videos, p);
      // When the file is in neither place the path beside the manifest is returned, so main's
      // message about the missing file names the place looked in first.
      return g_file_test(there.c_str(), G_FILE_TEST_EXISTS) ? there : here;
    };
    c.room = beside(string_member(o, "room", c.name, true));
    const std::string profile = string_member(o, "profile", c.name, false);
    if (!profile.empty()) c.profile = beside(profile);
    const std::string scene = string_member(o, "scene", c.name, true);
    if (scene == "fall")
      c.scene = Scene::Fall;
    else if (scene == "no_fall")
      c.scene = Scene::NoFall;
    else if (scene == "floor_rest")
      c.scene = Scene::FloorRest;
    else
      throw ManifestError(c.name + ": \"scene\" must be \"fall\", \"no_fall\" or \"floor_rest\"");
    c.hold_s = number_member(o, "hold_s", 0, c.name);
    c.rest_s = number_member(o, "rest_s", 0, c.name);
    c.fall_within_s = number_member(o, "fall_within_s", 10, c.name);
    c.in_bed_s = number_member(o, "in_bed_s", -1, c.name);
    // Absent and false must stay distinct: absent leaves the optional empty and the bed unjudged,
    // false demands that no alarm comes. Hence a check for the member and not a default.
    if (json_object_has_member(o, "out_of_bed")) {
      JsonNode* b = json_object_get_member(o, "out_of_bed");
      if (!JSON_NODE_HOLDS_VALUE(b) || json_node_get_value_type(b) != G_TYPE_BOOLEAN)
        throw ManifestError(c.name + ": \"out_of_bed\" must be true or false");
      c.out_of_bed = json_node_get_boolean(b) != FALSE;
    }
    c.known_miss = string_member(o, "known_miss", c.name, false);
    if (json_object_has_member(o, "framing")) c.framing = read_framing(json_object_get_member(o, "framing"), c.name);
    if (c.hold_s < 0 || c.hold_s > 600) throw ManifestError(c.name + ": \"hold_s\" must be 0 to 600");
    out.push_back(c);
  }
  if (out.empty()) throw ManifestError("the manifest lists no clip");
  return out;
}

// Gives a setting as text whatever its JSON type: true becomes "1", 30 becomes "30". A file that
// can't be parsed, an absent member and a null all give an empty string, never an error.
std::string room_value(const std::string& room, const char* key) {
  g_autoptr(JsonParser) p = json_parser_new();
  if (!json_parser_load_from_file(p, room.c_str(), nullptr)) return {};
  JsonNode* root = json_parser_get_root(p);
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return {};
  JsonObject* o = json_node_get_object(root);
  if (!json_object_has_member(o, key)) return {};
  JsonNode* n = json_object_get_member(o, key);
  if (!JSON_NODE_HOLDS_VALUE(n)) return {};
  if (json_node_get_value_type(n) == G_TYPE_STRING) return json_node_get_string(n);
  if (json_node_get_value_type(n) == G_TYPE_BOOLEAN) return json_node_get_boolean(n) ? "1" : "0";
  char buf[G_ASCII_DTOSTR_BUF_SIZE];
  // Always writes a dot as the decimal point, so that g_ascii_strtod in judge reads the same
  // number back in any locale.
  return g_ascii_dtostr(buf, sizeof buf, json_node_get_double(n));
}

// ---- running the clips -----------------------------------------------------------

struct Run {
  // Stays -1 for a replay that was never collected or was ended by a signal; judge takes every
  // value but 0 as failed.
  int exit_code = -1;
  double cpu_s = 0;
  double wall_s = 0;
  int cycles = 0;
  std::vector<replay_tool::EventLine> events;
  std::string log;
};

// Each line is one JSON object and is parsed on its own. Empty lines and lines that don't parse,
// such as one cut short when a replay died, are skipped. A file that doesn't exist gives an empty
// list.
std::vector<replay_tool::EventLine> read_events(const std::string& path) {
  std::vector<replay_tool::EventLine> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    g_autoptr(JsonParser) p = json_parser_new();
    if (line.empty() || !json_parser_load_from_data(p, line.c_str(), -1, nullptr)) continue;
    JsonObject* o = json_node_get_object(json_parser_get_root(p));
    out.push_back({json_object_get_double_member(o, "t"), json_object_get_string_member(o, "event"),
                   json_object_get_boolean_member(o, "active") != FALSE});
  }
  return out;
}

// Keeps up to opt.jobs children running: the inner loop fills the free places, then one finished
// child is waited for and its results are stored. Clips can finish in any order, but runs[i]
// always belongs to clips[i], which main relies on.
std::vector<Run> run_all(const std::vector<Clip>& clips, const Options& opt, const std::string& work) {
  std::vector<Run> runs(clips.size());
  // Process number to clip index, the only way to tell which clip a finished child had. Its size
  // is also the number of places in use.
  std::map<pid_t, size_t> running;
  std::vector<gint64> started(clips.size(), 0);
  size_t next = 0;
  auto file = [&](size_t i, const char* ext) { return work + "/clip" + std::to_string(i) + ext; };
  while (next < clips.size() || !running.empty()) {
    while (next < clips.size() && static_cast<int>(running.size()) < opt.jobs) {
      const size_t i = next++;
      // Empties the output buffers before the fork. Text still in them would be copied into the
      // child and written a second time when the child flushes.
      fflush(nullptr);
      started[i] = g_get_monotonic_time();
      const pid_t pid = fork();
      if (pid < 0) {
        fprintf(stderr, "ostrel-eval: cannot start a replay: %s\n", strerror(errno));
        // A replay that can't be started counts as failed and takes no place among the running
        // ones; the loop goes on with the next clip.
        runs[i].exit_code = 1;
        continue;
      }
      if (pid == 0) {
        const int log = open(file(i, ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // The copy made by dup2 doesn't carry the close-on-exec flag, so standard error stays open
        // even if the replay starts another program, while the original descriptors are closed
        // there.
        if (log >= 0) dup2(log, STDERR_FILENO);
        // With --explain both streams go through the same open file and share its position, so
        // their lines follow one another and don't overwrite. Without it, standard output is
        // dropped to keep it out of the evaluation's own table or JSON.
        if (opt.explain && log >= 0)
          dup2(log, STDOUT_FILENO);
        else if (null >= 0)
          dup2(null, STDOUT_FILENO);
        // The clip's camera: the replay takes its product and lens from the
        // profile the environment names.
        std::string video = clips[i].video, room = clips[i].room, profile = clips[i].profile;
        // The framed files are made in the child, so this work also runs in parallel, its
        // processor time counts for the clip, and a failure ends only this clip, with exit code 2
        // and the reason in its log.
        if (clips[i].framing) {
          std::string product;
          int focal_um = 0;
          camera_of(profile, product, focal_um);
          try {
            // The name carries the clip's index, so children working at the same time in the one
            // folder don't write over each other's files. main deletes them by the same names.
            const replay_tool::FramedClip framed = replay_tool::make_framing(
                *clips[i].framing, video, room, product, focal_um, work, "clip" + std::to_string(i) + "-framed");
            video = framed.video;
            room = framed.room;
            profile = framed.profile;
          } catch (const replay_tool::FramingError& e) {
            fprintf(stderr, "ostrel-eval: %s: %s\n", clips[i].name.c_str(), e.what());
            fflush(nullptr);
            _exit(2);
          }
        }
        // Set after the fork, so it changes only this child's environment; the parent and the
        // other clips keep theirs. It must come before run, which takes the camera from it.
        if (!profile.empty()) g_setenv("CAM_DEVICE_PROFILE", profile.c_str(), TRUE);
        replay_tool::Options o;
        o.video = video;
        o.settings = room;
        o.hold_last_s = clips[i].hold_s;
        o.events = file(i, ".jsonl");
        o.pose_models = opt.pose_models;
        o.inference_threads = opt.threads;
        o.inference_engine = opt.engine;
        o.inference_precision = opt.precision;
        o.specified_fall_rules = opt.specified_fall_rules;
        o.second_detector = opt.second_detector;
        o.second_detector_threshold = opt.second_detector_threshold;
        o.explain = opt.explain;
        // Stays 1 if run throws, so an exception is seen by the parent as a failed replay.
        int rc = 1;
        try {
          rc = replay_tool::run(o);
        } catch (const std::exception& e) {
          fprintf(stderr, "ostrel-eval: %s\n", e.what());
        }
        fflush(nullptr);
        // _exit leaves out the exit handlers and static destructors copied from the parent. It
        // also leaves out the flushing of buffers, so the fflush before it is needed or the end of
        // the log would be lost.
        _exit(rc);
      }
      running[pid] = i;
    }
    // Reached with nothing running only when the last clips could not be started; waiting then
    // would have no child to wait for.
    if (running.empty()) break;
    int status = 0;
    struct rusage usage {};
    // Blocks until any child ends and also gives that child's resource usage, which waitpid would
    // not.
    const pid_t done = wait4(-1, &status, 0, &usage);
    if (done < 0) {
      // A signal that interrupts the wait is no failure, so it is tried again. On any other error
      // the loop ends, and the clips not yet collected keep exit code -1.
      if (errno == EINTR) continue;
      break;
    }
    auto it = running.find(done);
    if (it == running.end()) continue;
    const size_t i = it->second;
    running.erase(it);
    Run& r = runs[i];
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // User and system time together, over all threads of the child: 3.5 s and 1.25 s give 4.75 s.
    // It can therefore be more than the time that passed on the clock.
    r.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.wall_s = static_cast<double>(g_get_monotonic_time() - started[i]) / 1e6;
    r.events = read_events(file(i, ".jsonl"));
    std::ifstream in(file(i, ".log"));
    std::stringstream s;
    s << in.rdbuf();
    r.log = s.str();
    // Searches from the end because the cycle count is expected in the replay's last message. If
    // that message has another form, sscanf stores nothing and cycles stays 0.
    const size_t at = r.log.rfind("ostrel-replay: ");
    if (at != std::string::npos) sscanf(r.log.c_str() + at, "ostrel-replay: %d cycles", &r.cycles);
    // Written as each clip ends, so the logs of finished clips are kept even if the evaluation is
    // stopped. The work folder's own copy is deleted later.
    if (!opt.logs.empty()) {
      g_mkdir_with_parents(opt.logs.c_str(), 0755);
      std::ofstream(opt.logs + "/" + clips[i].name + ".log") << r.log;
    }
    if (!opt.json)
      fprintf(stderr, "ostrel-eval: %s done (%zu of %zu)\n", clips[i].name.c_str(), i + 1, clips.size());
  }
  return runs;
}

// ---- outcomes --------------------------------------------------------------------

struct Outcome {
  // main compares these exact words when it counts, so a changed word must be changed there too.
  std::string verdict;  // "caught", "missed", "late", "no fall", "false fall", "floor alarm", "no floor alarm", "failed"
  std::optional<double> fall_at;  // the last start of "Fall Detected"
  bool fall_at_end = false;
  // Set for falls only. Negative when the alarm starts before the person has come to rest, which
  // still counts as caught.
  std::optional<double> delay_s;  // fall_at - rest
  // Empty when the manifest doesn't ask about the bed or the replay failed; such clips are left
  // out of the out-of-bed totals.
  std::optional<bool> out_of_bed_right;
  std::optional<double> out_of_bed_at;
};

// The last event of that name decides, so the list must be in the order of time. With no such
// event the alarm counts as off.
bool final_state(const std::vector<replay_tool::EventLine>& events, const std::string& name) {
  bool on = false;
  for (const auto& e : events)
    if (e.event == name) on = e.active;
  return on;
}

std::optional<double> last_start(const std::vector<replay_tool::EventLine>& events, const std::string& name) {
  std::optional<double> t;
  for (const auto& e : events)
    if (e.event == name && e.active) t = e.t;
  return t;
}

// Strictly later: a start at exactly the given time is not returned. To take in a start at time 0
// the caller passes -1.
std::optional<double> first_start_after(const std::vector<replay_tool::EventLine>& events, const std::string& name,
                                        double after) {
  for (const auto& e : events)
    if (e.event == name && e.active && e.t > after) return e.t;
  return std::nullopt;
}

// The same judgement as the end-to-end tests (tests/e2e).
Outcome judge(const Clip& c, const Run& r) {
  Outcome o;
  // Returns before the events are looked at, since a replay that broke off may have written only
  // some of them; a missing alarm would say nothing about the system.
  if (r.exit_code != 0) {
    o.verdict = "failed";
    return o;
  }
  o.fall_at = last_start(r.events, kFall);
  o.fall_at_end = final_state(r.events, kFall);
  switch (c.scene) {
    case Scene::Fall:
      if (o.fall_at) o.delay_s = *o.fall_at - c.rest_s;
      // The alarm must still be on at the end; one that came and was withdrawn is a miss. An alarm
      // on at the end implies a start, so fall_at can be read in the branches below.
      if (!o.fall_at_end)
        o.verdict = "missed";
      else if (*o.fall_at > c.rest_s + c.fall_within_s)
        o.verdict = "late";
      else
        o.verdict = "caught";
      break;
    case Scene::FloorRest:
      o.verdict = o.fall_at_end ? "floor alarm" : "no floor alarm";
      break;
    case Scene::NoFall:
      // Stricter than the check for a fall: any start counts, even if the alarm was off again by
      // the end.
      o.verdict = o.fall_at ? "false fall" : "no fall";
      break;
  }
  // Taken from the clip's own room file, not from the framed copy. A room without this setting
  // gives 0.
  const double pob_secs = g_ascii_strtod(room_value(c.room, "POB_SECS").c_str(), nullptr);
  o.out_of_bed_at = first_start_after(r.events, kOutOfBed, -1.0);
  if (c.out_of_bed && !*c.out_of_bed)
    o.out_of_bed_right = !first_start_after(r.events, kOutOfBed, c.in_bed_s) && !final_state(r.events, kOutOfBed);
  if (c.out_of_bed && *c.out_of_bed)
    o.out_of_bed_right = final_state(r.events, kOutOfBed) && o.out_of_bed_at && *o.out_of_bed_at > pob_secs;
  return o;
}

// A dash stands for an absent value, so the table can tell "no alarm" from an alarm at 0.0.
std::string fixed(std::optional<double> v, int decimals = 1) {
  if (!v) return "-";
  char buf[32];
  snprintf(buf, sizeof buf, "%.*f", decimals, *v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::vector<Clip> clips;
  try {
    opt = parse_options(argc, argv);
    clips = read_manifest(opt);
  } catch (const replay_tool::UsageError& e) {
    fprintf(stderr, "ostrel-eval: %s\n", e.what());
    print_usage(stderr);
    return 2;
  } catch (const ManifestError& e) {
    fprintf(stderr, "ostrel-eval: %s: %s\n", opt.manifest.c_str(), e.what());
    return 2;
  }
  // Every file of every clip is checked before the first replay, so a wrong path costs no time. An
  // empty profile is left out because it means the replay's own camera.
  for (const Clip& c : clips)
    for (const std::string& f : {c.video, c.room, c.profile})
      if (!f.empty() && !g_file_test(f.c_str(), G_FILE_TEST_IS_REGULAR)) {
        fprintf(stderr, "ostrel-eval: %s: %s is not a readable file\n", c.name.c_str(), f.c_str());
        return 2;
      }

  GError* error = nullptr;
  gchar* work = g_dir_make_tmp("ostrel-eval-XXXXXX", &error);
  if (!work) {
    fprintf(stderr, "ostrel-eval: cannot create a work folder: %s\n", error->message);
    g_clear_error(&error);
    return 1;
  }
  const std::vector<Run> runs = run_all(clips, opt, work);
  // g_rmdir removes only an empty folder, so every kind of file a child leaves here must have its
  // ending in this list. Most clips have no framed files; deleting what isn't there fails without
  // effect.
  for (size_t i = 0; i < clips.size(); ++i)
    for (const char* ext : {".log", ".jsonl", "-framed.mp4", "-framed.room.json", "-framed.profile.json"})
      g_unlink((std::string(work) + "/clip" + std::to_string(i) + ext).c_str());
  g_rmdir(work);
  g_free(work);

  int falls_expected = 0, falls_caught = 0, false_falls = 0, pob_expected = 0, pob_right = 0, failed = 0;
  std::vector<double> delays;
  double cpu = 0;
  int cycles = 0;
  std::vector<Outcome> outcomes;
  for (size_t i = 0; i < clips.size(); ++i) {
    const Outcome o = judge(clips[i], runs[i]);
    outcomes.push_back(o);
    if (o.verdict == "failed") ++failed;
    if (clips[i].scene == Scene::Fall) {
      // Counted before the verdict is looked at, so a late, missed or failed replay of a fall
      // lowers the share caught.
      ++falls_expected;
      if (o.verdict == "caught") {
        ++falls_caught;
        // Only caught falls enter the median. Late ones would pull it up, and they already show as
        // not caught.
        delays.push_back(*o.delay_s);
      }
    }
    if (clips[i].scene == Scene::NoFall && o.verdict == "false fall") ++false_falls;
    if (o.out_of_bed_right) {
      ++pob_expected;
      if (*o.out_of_bed_right) ++pob_right;
    }
    cpu += runs[i].cpu_s;
    cycles += runs[i].cycles;
  }
  std::optional<double> median;
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    const size_t n = delays.size();
    // The middle value, or the mean of the middle two: 1, 2, 4 and 5 give (2 + 4) / 2 = 3.
    median = n % 2 ? delays[n / 2] : (delays[n / 2 - 1] + delays[n / 2]) / 2;
  }
  // Total time over total cycles, so long clips weigh more than short ones: 30 s over 1500 cycles
  // is 20 ms. Without any cycle there is no value, which avoids a division by zero.
  const std::optional<double> cpu_per_cycle =
      cycles > 0 ? std::optional<double>(cpu * 1000.0 / cycles) : std::nullopt;

  if (opt.json) {
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "clips");
    json_builder_begin_array(b);
    for (size_t i = 0; i < clips.size(); ++i) {
      const Outcome& o = outcomes[i];
      json_builder_begin_object(b);
      // Writes null for an absent value and doesn't leave the member out, so every clip has the
      // same members. The builder needs the member name set right before its value.
      auto opt_number = [&](const char* k, std::optional<double> v) {
        json_builder_set_member_name(b, k);
        if (v)
          json_builder_add_double_value(b, *v);
        else
          json_builder_add_null_value(b);
      };
      json_builder_set_member_name(b, "name");
      json_builder_add_string_value(b, clips[i].name.c_str());
      json_builder_set_member_name(b, "outcome");
      json_builder_add_string_value(b, o.verdict.c_str());
      opt_number("fall_at_s", o.fall_at);
      opt_number("delay_s", o.delay_s);
      json_builder_set_member_name(b, "out_of_bed_right");
      if (o.out_of_bed_right)
        json_builder_add_boolean_value(b, *o.out_of_bed_right);
      else
        json_builder_add_null_value(b);
      opt_number("out_of_bed_at_s", o.out_of_bed_at);
      json_builder_set_member_name(b, "known_miss");
      json_builder_add_boolean_value(b, !clips[i].known_miss.empty());
      json_builder_set_member_name(b, "exit_code");
      json_builder_add_int_value(b, runs[i].exit_code);
      json_builder_set_member_name(b, "cycles");
      json_builder_add_int_value(b, runs[i].cycles);
      opt_number("cpu_s", runs[i].cpu_s);
      json_builder_set_member_name(b, "events");
      json_builder_begin_array(b);
      for (const auto& e : runs[i].events) replay_tool::add_event_json(b, e);
      json_builder_end_array(b);
      json_builder_end_object(b);
    }
    json_builder_end_array(b);
    auto int_member = [&](const char* k, int v) {
      json_builder_set_member_name(b, k);
      json_builder_add_int_value(b, v);
    };
    int_member("falls_expected", falls_expected);
    int_member("falls_caught", falls_caught);
    int_member("false_falls", false_falls);
    int_member("out_of_bed_expected", pob_expected);
    int_member("out_of_bed_right", pob_right);
    json_builder_set_member_name(b, "median_delay_s");
    if (median)
      json_builder_add_double_value(b, *median);
    else
      json_builder_add_null_value(b);
    json_builder_set_member_name(b, "cpu_ms_per_cycle");
    if (cpu_per_cycle)
      json_builder_add_double_value(b, *cpu_per_cycle);
    else
      json_builder_add_null_value(b);
    json_builder_end_object(b);
    g_autoptr(JsonGenerator) g = json_generator_new();
    g_autoptr(JsonNode) root = json_builder_get_root(b);
    json_generator_set_root(g, root);
    json_generator_set_pretty(g, TRUE);
    gchar* text = json_generator_to_data(g, nullptr);
    printf("%s\n", text);
    g_free(text);
  } else {
    printf("%-24s %-15s %7s %7s %-8s %7s %7s %7s\n", "clip", "outcome", "fall_s", "delay_s", "pob", "pob_s", "cycles",
           "cpu_s");
    for (size_t i = 0; i < clips.size(); ++i) {
      const Outcome& o = outcomes[i];
      const char* pob = !o.out_of_bed_right ? "-" : (*o.out_of_bed_right ? "right" : "WRONG");
      std::string verdict = o.verdict;
      // Added to a copy for the table only; the counts above and the JSON keep the plain "missed".
      if (!clips[i].known_miss.empty() && verdict == "missed") verdict += " (known)";
      printf("%-24s %-15s %7s %7s %-8s %7s %7d %7.1f\n", clips[i].name.c_str(), verdict.c_str(),
             fixed(o.fall_at).c_str(), fixed(o.delay_s).c_str(), pob, fixed(o.out_of_bed_at).c_str(), runs[i].cycles,
             runs[i].cpu_s);
    }
    printf("falls caught %d of %d, false falls %d, out-of-bed right %d of %d, median delay %s s, cpu %s ms a cycle\n",
           falls_caught, falls_expected, false_falls, pob_right, pob_expected, fixed(median).c_str(),
           fixed(cpu_per_cycle, 0).c_str());
  }
  // Comes after the results, which are printed in full even when some replays failed. Missed falls
  // and false alarms don't lead here: they are outcomes, not failures.
  if (failed) {
    for (size_t i = 0; i < clips.size(); ++i)
      if (outcomes[i].verdict == "failed") {
        const std::string& log = runs[i].log;
        fprintf(stderr, "ostrel-eval: %s failed (exit %d):\n%s\n", clips[i].name.c_str(), runs[i].exit_code,
                log.substr(log.size() > 2000 ? log.size() - 2000 : 0).c_str());
      }
    return 1;
  }
  return 0;
}
