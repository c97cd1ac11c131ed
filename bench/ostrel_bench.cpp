// ostrel-bench: times the application's analysis cycle on a recorded video.
//
//   ostrel-bench VIDEO [--threads N] [--cycles C]
//
// Runs the same start-up and do_one_analysis() as the camera application,
// with the platform clock simulated (one cycle per 500 ms of video, the
// video looping), on N inference threads (0: all cores). The first cycles
// warm up and are not counted. Prints one JSON object:
//   {"video": ..., "threads": N, "cycles": C, "cycle_ms": median, "min_ms": ..., "max_ms": ...}
// The times are wall-clock durations of whole cycles.

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/analysis_cycle.h"
#include "app/app_main.h"
#include "app/app_state.h"
#include "platform/clock/cam_clock.h"
#include "platform/device/device_profile.h"
#include "platform/log/cam_log.h"

namespace {

constexpr gint64 kCycleUs = 500'000;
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
  fprintf(stderr, "ostrel-bench: %s\nusage: ostrel-bench VIDEO [--threads N] [--cycles C]\n", why);
  return 2;
}

bool parse_int(const char* text, int lo, int hi, int& out) {
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (!*text || *end || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string video;
  int threads = 0;
  int cycles = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" || a == "--cycles") {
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
  cam_clock_simulate(1'767'254'400'000'000);
  if (ostrel_startup() != 0) {
    camplatform::log_set_stderr(true);
    fprintf(stderr, "ostrel-bench: the application did not start\n");
    ostrel_shutdown();
    return 1;
  }

  // The cycle does nothing until the EULA is accepted; the bench accepts it
  // for this run only (nothing is stored beyond the temporary state).
  g_InitialParams.b_EulaAccepted = true;

  std::vector<double> ms;
  for (int k = 0; k < kWarmUp + cycles; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    do_one_analysis();
    const auto t1 = std::chrono::steady_clock::now();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (k >= kWarmUp) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    cam_clock_advance_us(kCycleUs);
  }
  ostrel_shutdown();
  camplatform::log_set_stderr(true);

  gchar* quoted = g_strescape(video.c_str(), nullptr);
  printf("{\"video\": \"%s\", \"threads\": %d, \"cycles\": %d, \"cycle_ms\": %.2f, \"min_ms\": %.2f, \"max_ms\": %.2f}\n",
         quoted, threads, cycles, median(ms), *std::min_element(ms.begin(), ms.end()),
         *std::max_element(ms.begin(), ms.end()));
  g_free(quoted);
  return 0;
}
