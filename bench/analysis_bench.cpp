// analysis-bench: times the four detection-processing steps of one cycle.
//
//   analysis-bench [--people N] [--cycles C]
//
// N people (default 6) stand, walk and lie in a calibrated room; each cycle
// runs monitor_AOI, fallen_detection, out_of_bed_detection and
// manage_events on the simulated clock. Prints one JSON object:
//   {"people": N, "cycles": C, "step_us": median, "min_us": ..., "max_us": ...}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "analysis/FindingsHistory.h"
#include "analysis/areas/area_of_interest.h"
#include "analysis/detection_processing.h"
#include "analysis/test_scene/test_scene.h"
#include "analysis/tracker.h"
#include "platform/clock/cam_clock.h"
#include "platform/log/cam_log.h"

// Builds a synthetic scene once, then measures only the processing of its people. Camera
// calibration, the floor and bed polygons and the detection switches are global state set before
// the loop. Each cycle then places fresh skeletons in g_skeletons and calls the four steps in a
// fixed order. Scene building stays outside the timed span.
int main(int argc, char** argv) {
  int people = 6, cycles = 2000;
  // Options are read in name and value pairs, so a last option without a value is ignored. A value
  // that is not a number becomes 0 through atoi and is refused below.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--people")) people = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--cycles")) cycles = std::atoi(argv[i + 1]);
  }
  if (people < 1 || cycles < 1) {
    std::fprintf(stderr, "usage: analysis-bench [--people N] [--cycles C]\n");
    return 2;
  }
  camplatform::log_set_stderr(false);
  cam_clock_simulate(1'800'000'000'000'000);
  if (!scene::calibrate_room(g_DistanceController)) {
    std::fprintf(stderr, "analysis-bench: the floor model could not be calibrated\n");
    return 1;
  }
  g_AreaofInterest.set_floor({{0, 0}, {1280, 0}, {1280, 720}, {0, 720}});
  g_AreaofInterest.set_detection(1, {{800, 200}, {1100, 200}, {1100, 400}, {800, 400}});
  g_DetectionParams.b_Detection1Active = true;
  g_DetectionParams.b_DetectPatientOutOfBed = true;
  g_DetectionParams.b_DetectFallenPersons = true;
  g_DetectionParams.i_OutOfBedSeconds = 10;
  g_Tracker.init(5);

  std::vector<double> us;
  us.reserve(cycles);
  for (int c = 0; c < cycles; ++c) {
    Skeletons frame;
    for (int p = 0; p < people; ++p) {
      // With 6 people x runs from -0.5 to about 2.83, while y climbs from 1.0 to 1.95 over 20
      // cycles and then jumps back. People 2 and 5 lie, the others stand.
      const float x = -0.5f + 4.0f * p / people, y = 1.0f + 0.05f * (c % 20);
      frame.push_back(p % 3 == 2 ? scene::lying_at(g_DistanceController, x, y) : scene::standing_at(g_DistanceController, x, y));
    }
    g_skeletons = frame;
    const auto t0 = std::chrono::steady_clock::now();
    DetectionProcessing::monitor_AOI();
    DetectionProcessing::fallen_detection();
    DetectionProcessing::out_of_bed_detection();
    DetectionProcessing::manage_events();
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    // The simulated clock moves only here, half a second a cycle, so durations are taken from
    // steady_clock instead.
    cam_clock_advance_us(500'000);
  }
  std::sort(us.begin(), us.end());
  std::printf("{\"people\": %d, \"cycles\": %d, \"step_us\": %.1f, \"min_us\": %.1f, \"max_us\": %.1f}\n", people, cycles,
              us[us.size() / 2], us.front(), us.back());
  return 0;
}
