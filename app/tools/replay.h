// The replay of a recorded video through the application (ostrel-replay),
// as a library: ostrel-replay and ostrel-eval both run it.
#pragma once

#include <json-glib/json-glib.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace replay_tool {

// The replay's camera when no device profile is named: a 6.34 x 3.53 mm
// sensor behind a 4.95 mm lens, the recordings' webcams (docs/rooms.md).
inline constexpr const char* kReplayProductName = "CX-D210-LE";
inline constexpr int kReplayFocalLengthUm = 4950;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string video;
  std::string settings;
  int rotation = 0;
  double hold_last_s = 0.0;
  std::string events;
  std::string render;
  // A folder with the two PoseNet files to run instead of the package's.
  std::string pose_models;
  // The second detector: "" the package's, "off" none, or a folder with
  // the multi-person model file to run instead (another input size).
  std::string second_detector;
  // Its person threshold; below 0 the package's.
  double second_detector_threshold = -1.0;
  // Inference threads; -1 keeps the device profile's.
  int inference_threads = -1;
  // The inference engine by name; empty keeps the device profile's.
  std::string inference_engine;
  // The inference precision by name ("fp32", "int8", "bf16"); empty keeps the
  // device profile's.
  std::string inference_precision;
  // Per cycle and tracked person: why no fall was decided.
  bool explain = false;
  // The fall rules as first described (the box clear of the border band,
  // the 0.6 m minimum for every body) instead of the package's choices.
  bool specified_fall_rules = false;
  // A broker to raise the alarms on, as a camera of the ward would.
  std::string mqtt_host;  // empty: no broker
  int mqtt_port = 0;
  std::string camera_id;
  std::string room;
  // Cycles paced by the wall clock, so a station sees the room as it happens.
  bool realtime = false;
};

// One state change of an event, at the video time of its cycle.
struct EventLine {
  double t;
  std::string event;
  bool active;
};

// One event change as a JSON object ({"t", "event", "active"}) added to b.
void add_event_json(JsonBuilder* b, const EventLine& e);

void print_usage(FILE* out);
// Throws UsageError.
Options parse_options(int argc, char** argv);
// Runs one replay in this process (once per process: the application's
// state is global). Every event change is appended to timeline when given.
// The exit code of ostrel-replay.
int run(const Options& o, std::vector<EventLine>* timeline = nullptr);

}  // namespace replay_tool
