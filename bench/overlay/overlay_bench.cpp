// Times the overlay path of one analysis cycle: renderCallback with six
// people on a 1920 x 1080 surface, camoverlay_redraw of every stream over a
// room recording, and encoding each stream's picture as JPEG. Prints medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/FindingsHistory.h"
#include "app/state/app_state.h"
#include "platform/clock/cam_clock.h"
#include "platform/log/cam_log.h"
#include "platform/overlay/camoverlay.h"
#include "platform/overlay/overlay_host.h"
#include "output/overlay_manager.h"
#include "bench/bench_stats.h"
#include "tests/support/test_support.h"

namespace {

using bench::median;

// Measures three costs in turn: drawing the findings straight onto a cairo surface, redrawing
// through the overlay manager, and encoding the resulting pictures. All share the six people put
// into g_findingsHistory at the start, and the simulated clock, which is stepped before each
// redraw. The profile, the stream size and the manager must be set up before the first
// measurement.
template <typename F>
double medianMs(int runs, F&& f) {
  return bench::timed(runs, f);
}

// One fixed upright body, shifted sideways by dx pixels; y never changes.
Skeleton person(int dx) {
  const std::pair<BodyPart, Point> parts[] = {
      {Nose, {100, 200}},       {LeftEye, {92, 192}},      {RightEye, {108, 192}},     {LeftEar, {85, 198}},
      {RightEar, {115, 198}},   {LeftShoulder, {70, 260}}, {RightShoulder, {130, 260}}, {LeftElbow, {60, 330}},
      {RightElbow, {140, 330}}, {LeftWrist, {55, 400}},    {RightWrist, {145, 400}},   {LeftHip, {80, 420}},
      {RightHip, {120, 420}},   {LeftKnee, {78, 510}},     {RightKnee, {122, 510}},    {LeftAnkle, {76, 600}},
      {RightAnkle, {124, 600}}};
  Keypoints k;
  for (const auto& [part, p] : parts) k[part] = Keypoint(Point(p.x + dx, p.y), part, 0.9f);
  return Skeleton(k, 0, 0.9f);
}

}  // namespace

int main() {
  camplatform::log_set_stderr(false);
  ostrel_test::TempDir dir("overlay-bench");
  auto profile = ostrel_test::use_test_profile(dir.path());
  profile.video.location = ostrel_test::testdata("rooms/S1_ADL_10.mp4");
  // The profile is a local copy, so the clip's location has to be in it before it is installed
  // here.
  camplatform::set_device_profile(profile);
  cam_clock_simulate(1'700'000'000'000'000);
  // All six people fit this size: the last is shifted by 900, which puts the right wrist at x =
  // 1045.
  g_StreamWidth = 1280;
  g_StreamHeight = 720;
  for (int i = 0; i < 6; ++i) {
    Skeleton s = person(180 * i);
    // Ids run from 1 to 6, with odd ids on bed1 and even ids on the floor.
    one_find f(i + 1, t_one_centroid{s.superior.x, s.superior.y}, s, i % 2 ? Footings::floor : Footings::bed1);
    g_findingsHistory.add(f);
  }

  g_overlayManager = std::make_unique<OverlayManager>();
  SetOverlayStreamResolutionFromString("1920x1080");
  SetAnonymizedStreamResolutionFromString("1280x720");

  camoverlay_stream_data s{};
  s.width = 1920;
  s.height = 1080;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1920, 1080);
  // A new cairo context per run is part of the measured time, while the surface is reused without
  // being cleared here between runs.
  const double render = medianMs(50, [&](int) {
    cairo_t* cr = cairo_create(surface);
    OverlayManager::renderCallback(cr, OverlayManager::m_OverlayID, &s, CAMOVERLAY_TOP_LEFT, 0, 0, 1920, 1080,
                                   &g_OverlayInfo);
    cairo_destroy(cr);
  });
  cairo_surface_destroy(surface);

  const double redraw = medianMs(30, [&](int) {
    cam_clock_advance_us(100'000);
    g_overlayManager->renderFindings();
  });
  const std::vector<std::string> streams = camplatform::overlay_stream_resolutions();
  // One list of times per stream, where index i is also the stream number given to
  // overlay_latest_jpeg.
  std::vector<std::vector<double>> encode(streams.size());
  for (int run = 0; run < 15; ++run) {
    cam_clock_advance_us(100'000);
    // Redrawn before each encoding round and outside the timed span, so only the JPEG call counts.
    g_overlayManager->renderFindings();
    for (size_t i = 0; i < streams.size(); ++i) {
      const auto a = std::chrono::steady_clock::now();
      camplatform::overlay_latest_jpeg(static_cast<int>(i));
      encode[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
  }
  std::printf("renderCallback 1920x1080, 6 people: median %.2f ms\n", render);
  std::printf("camoverlay_redraw, %zu streams: median %.2f ms\n", streams.size(), redraw);
  for (size_t i = 0; i < streams.size(); ++i)
    std::printf("JPEG of %s: median %.2f ms\n", streams[i].c_str(), median(encode[i]));
  // Destroys the manager while main still runs, not during the destruction of globals after it.
  g_overlayManager.reset();
  return 0;
}
