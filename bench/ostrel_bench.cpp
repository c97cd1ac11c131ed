// ostrel-bench: times the application's analysis cycle on a recorded video.
//
//   ostrel-bench VIDEO [--threads N] [--cycles C] [--second-detector off]
//
// Runs the same start-up and do_one_analysis() as the camera application on
// N inference threads (0: all cores), cycle after cycle, on the real clock:
// the video plays at its own speed (looping) as from a camera, and each
// cycle takes the newest frame. The stage times are the cycle's own
// (last_cycle_stage_times(), on the platform's monotonic clock, which a
// simulated clock would stop). The first cycles warm up and are not
// counted; a cycle that stops early is not counted either. Prints one JSON
// object with the medians in milliseconds:
//   {"video": ..., "threads": N, "cycles": C, "stopped": S, "cycle_ms": median, "min_ms": ..., "max_ms": ...,
//    "frame_ms": ..., "inference_0_ms": ..., "inference_180_ms": ..., "inference_90_ms": ...,
//    "inference_270_ms": ..., "decode_ms": ..., "fusion_ms": ..., "validation_ms": ...,
//    "second_detector_ms": ..., "analysis_ms": ..., "rendering_ms": ..., "second_detector": true|false,
//    "load_start": ..., "load_end": ...}
// --second-detector off runs the cycle without the multi-person model, to
// compare the cost of it.
// frame and decode are the sums over the four runs; load_* is the one-minute
// load average of the machine when the counted cycles start and end. Exit
// code 1 when fewer than C cycles completed (the figures are then of those
// that did), 2 for a usage error.

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/analysis_cycle.h"
#include "app/app_main.h"
#include "app/state/app_state.h"
#include "bench/bench_stats.h"
#include "platform/clock/cam_clock.h"
#include "platform/device/device_profile.h"
#include "platform/log/cam_log.h"
#include "pose/multipose_estimator.h"

namespace {

constexpr int kWarmUp = 3;

struct RemoveDir {
  std::string path;
  ~RemoveDir() {
    if (path.empty()) return;
    gchar* argv[] = {const_cast<gchar*>("rm"), const_cast<gchar*>("-rf"), const_cast<gchar*>(path.c_str()), nullptr};
    g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

int usage(const char* why) {
  fprintf(stderr, "ostrel-bench: %s\nusage: ostrel-bench VIDEO [--threads N] [--cycles C] [--second-detector off]\n", why);
  return 2;
}

bool parse_int(const char* text, int lo, int hi, int& out) {
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (!*text || *end || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

using bench::median;

// The one-minute load average, or -1 when it cannot be read.
double load_average() {
  double load = -1;
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%lf", &load) != 1) load = -1;
    fclose(f);
  }
  return load;
}

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

}  // namespace

int main(int argc, char** argv) {
  std::string video;
  int threads = 0;
  int cycles = 20;
  bool secondDetector = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--second-detector") {
      if (i + 1 >= argc || std::string(argv[++i]) != "off") return usage("--second-detector takes off");
      secondDetector = false;
    } else if (a == "--threads" || a == "--cycles") {
      if (i + 1 >= argc) return usage((a + " needs a value").c_str());
      int& target = a == "--threads" ? threads : cycles;
      if (!parse_int(argv[++i], a == "--threads" ? 0 : 1, a == "--threads" ? 1024 : 100000, target))
        return usage((a + " needs a whole number").c_str());
    } else if (!a.empty() && a[0] == '-') {
      return usage(("unknown option " + a).c_str());
    } else if (video.empty()) {
      video = a;
    } else {
      return usage("more than one video given");
    }
  }
  if (video.empty()) return usage("no video given");
  if (!g_file_test(video.c_str(), G_FILE_TEST_IS_REGULAR)) return usage(("cannot read the video " + video).c_str());

  RemoveDir state;
  gchar* tmp = g_dir_make_tmp("ostrel-bench-XXXXXX", nullptr);
  if (!tmp) return usage("cannot create a state directory");
  state.path = tmp;
  g_free(tmp);

  try {
    camplatform::DeviceProfile p = camplatform::device_profile();
    gchar* abs = g_canonicalize_filename(video.c_str(), nullptr);
    p.video.kind = "file";
    p.video.location = abs;
    p.video.loop = true;
    g_free(abs);
    p.state_dir = state.path;
    p.http.credentials_file = state.path + "/http-credentials";
    p.mqtt.host.clear();
    p.inference_threads = threads;
    camplatform::set_device_profile(p);
  } catch (const camplatform::ProfileError& e) {
    fprintf(stderr, "ostrel-bench: %s\n", e.what());
    return 2;
  }

  camplatform::log_set_stderr(false);
  cam_clock_use_real();
  if (ostrel_startup() != 0) {
    camplatform::log_set_stderr(true);
    fprintf(stderr, "ostrel-bench: the application did not start\n");
    ostrel_shutdown();
    return 1;
  }

  // The cycle does nothing until the EULA is accepted; the bench accepts it
  // for this run only (nothing is stored beyond the temporary state).
  g_InitialParams.b_EulaAccepted = true;
  if (!secondDetector) g_multiPoseEstimator.reset();

  // One list of milliseconds per stage, in the order of kStageNames.
  static const char* const kStageNames[] = {"cycle", "frame", "inference_0", "inference_180", "inference_90",
                                            "inference_270", "decode", "fusion", "validation", "second_detector",
                                            "analysis", "rendering"};
  constexpr size_t kStages = sizeof kStageNames / sizeof kStageNames[0];
  std::vector<double> stage[kStages];
  int stopped = 0;
  int counted = 0;
  double loadStart = -1;
  for (int k = 0; counted < cycles && stopped <= cycles; ++k) {
    if (k == kWarmUp) loadStart = load_average();
    const bool stoppedEarly = do_one_analysis();
    const CycleStageTimes t = last_cycle_stage_times();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (k < kWarmUp) continue;
    if (stoppedEarly) {
      ++stopped;
      continue;
    }
    const int64_t us[kStages] = {t.cycleUs,        t.frameUs,        t.inferenceUs[0], t.inferenceUs[1],
                                 t.inferenceUs[2], t.inferenceUs[3], t.decodeUs,       t.fusionUs,
                                 t.validationUs,   t.secondDetectorUs, t.analysisUs, t.renderingUs};
    for (size_t i = 0; i < kStages; ++i) stage[i].push_back(ms(us[i]));
    ++counted;
  }
  const double loadEnd = load_average();
  ostrel_shutdown();
  camplatform::log_set_stderr(true);
  if (counted == 0) {
    fprintf(stderr, "ostrel-bench: every cycle stopped early (no frame or a failed model run)\n");
    return 1;
  }

  gchar* quoted = g_strescape(video.c_str(), nullptr);
  const std::vector<double>& cycle = stage[0];
  printf("{\"video\": \"%s\", \"threads\": %d, \"cycles\": %d, \"stopped\": %d, \"cycle_ms\": %.2f, "
         "\"min_ms\": %.2f, \"max_ms\": %.2f",
         quoted, threads, counted, stopped, median(cycle), *std::min_element(cycle.begin(), cycle.end()),
         *std::max_element(cycle.begin(), cycle.end()));
  for (size_t i = 1; i < kStages; ++i) printf(", \"%s_ms\": %.2f", kStageNames[i], median(stage[i]));
  printf(", \"second_detector\": %s, \"load_start\": %.2f, \"load_end\": %.2f}\n", secondDetector ? "true" : "false",
         loadStart, loadEnd);
  g_free(quoted);
  return counted == cycles ? 0 : 1;
}
