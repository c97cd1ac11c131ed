// video-bench: times the frame work of one analysis cycle.
//
//   video-bench [--clip PATH] [--runs N]
//
// On a real 1280 x 720 recording played live through the video service:
//   convert_ms   one NV12 to RGB conversion of the 1280 x 720 frame
//   turn180_ms, turn90_ms, turn270_ms   the turned copies of the RGB picture
//   analysis_read_ms   a whole getFrame of the analysis source after setDirty
//                      (fetch, shape, convert, copy) on a new frame
//   hq_read_ms   the same for the 1920 x 1080 high-quality source
// Everything runs on the calling thread (one core). Prints one JSON object
// of medians in milliseconds.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock/cam_clock.h"
#include "bench/bench_stats.h"
#include "platform/device/device_profile.h"
#include "platform/log/cam_log.h"
#include "video/VideoStreamSource.h"
#include "video/imgconverter.h"

namespace {

using bench::median;
using bench::now_ms;
using bench::timed;

// A read timed on a new frame: waits (untimed) until the service has one.
double timed_reads(VideoStreamSource& source, int height, int width, int runs, std::vector<uint8_t>& out) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    g_usleep(40'000);
    source.setDirty();
    const double a = now_ms();
    if (!source.getFrame(height, width, 0, out.data())) {
      std::fprintf(stderr, "video-bench: a read failed\n");
      std::exit(1);
    }
    t.push_back(now_ms() - a);
  }
  return median(t);
}

}  // namespace

int main(int argc, char** argv) {
  std::string clip = std::string(OSTREL_TESTDATA) + "/rooms/S1_ADL_10.mp4";
  int runs = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--clip")) clip = argv[i + 1];
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  if (runs < 1) {
    std::fprintf(stderr, "usage: video-bench [--clip PATH] [--runs N]\n");
    return 2;
  }
  camplatform::log_set_stderr(false);
  camplatform::DeviceProfile profile = camplatform::device_profile();
  profile.video.kind = "file";
  profile.video.location = clip;
  profile.video.loop = true;
  camplatform::set_device_profile(profile);

  try {
    VideoStreamSource analysis(720, 1280, 0);
    VideoStreamSource hq(1080, 1920, 0);
    std::vector<uint8_t> rgb(1280 * 720 * 3), turned(1280 * 720 * 3), big(1920 * 1080 * 3);

    // One NV12 frame of the recording, as the service delivers it.
    VidMap* m = vid_map_new();
    vid_map_set_uint32(m, "format", VID_FORMAT_YUV);
    vid_map_set_uint32(m, "width", 1280);
    vid_map_set_uint32(m, "height", 720);
    VidStream* s = vid_stream_new(m, nullptr, nullptr);
    g_object_unref(m);
    std::vector<uint8_t> nv12;
    if (s && vid_stream_attach(s, nullptr, nullptr) && vid_stream_start(s, nullptr)) {
      if (VidBuffer* b = vid_stream_get_buffer(s, nullptr)) {
        const auto* d = static_cast<const uint8_t*>(vid_buffer_get_data(b));
        nv12.assign(d, d + vid_buffer_get_size(b));
        vid_stream_buffer_unref(s, b, nullptr);
      }
    }
    if (s) g_object_unref(s);
    if (nv12.empty()) {
      std::fprintf(stderr, "video-bench: no frame from %s\n", clip.c_str());
      return 1;
    }

    const double convert = timed(runs, [&] { convertU8yuvToRGBlibYuv(1280, 720, nv12.data(), rgb.data()); });
    const double t180 = timed(runs, [&] { VideoStreamSource::turnHalf(rgb.data(), 720, 1280, turned.data()); });
    const double t90 =
        timed(runs, [&] { VideoStreamSource::turnQuarterClockwise(rgb.data(), 720, 1280, turned.data()); });
    const double t270 =
        timed(runs, [&] { VideoStreamSource::turnQuarterCounterClockwise(rgb.data(), 720, 1280, turned.data()); });
    const int read_runs = std::min(runs, 60);
    const double analysis_read = timed_reads(analysis, 720, 1280, read_runs, rgb);
    const double hq_read = timed_reads(hq, 1080, 1920, read_runs, big);
    std::printf(
        "{\"clip\": \"%s\", \"runs\": %d, \"convert_ms\": %.3f, \"turn180_ms\": %.3f, \"turn90_ms\": %.3f, "
        "\"turn270_ms\": %.3f, \"cycle_frame_ms\": %.3f, \"analysis_read_ms\": %.3f, \"hq_read_ms\": %.3f}\n",
        clip.c_str(), runs, convert, t180, t90, t270, convert + t180 + t90 + t270, analysis_read, hq_read);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "video-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
