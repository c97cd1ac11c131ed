// The video service on real recordings: pictures against an independent
// decoder, shared decode, replay timing, settings and channel lists.
#include "platform/video/vidstream.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <algorithm>
#include <cctype>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/clock/cam_clock.h"
#include "platform/device/device_profile.h"
#include "platform/log/cam_log.h"
#include "platform/video/video_service.h"
#include "tests/support/app_process.h"
#include "tests/support/test_support.h"

namespace {

constexpr gint64 kEpoch = 1'700'000'000'000'000;

// A test name from free text: letters and digits kept, the rest '_'.
[[maybe_unused]] std::string caseName(std::string s) {
  for (char& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

// A stream opened, attached and started with the given settings.
struct Stream {
  VidStream* s = nullptr;
  Stream(guint width, guint height, guint rotation = 0, guint mirror = 0) {
    VidMap* m = vid_map_new();
    vid_map_set_uint32(m, "channel", 1);
    vid_map_set_uint32(m, "format", VID_FORMAT_YUV);
    vid_map_set_uint32(m, "width", width);
    vid_map_set_uint32(m, "height", height);
    vid_map_set_uint32(m, "rotation", rotation);
    vid_map_set_uint32(m, "mirror", mirror);
    GError* e = nullptr;
    s = vid_stream_new(m, nullptr, &e);
    g_object_unref(m);
    EXPECT_TRUE(s) << (e ? e->message : "");
    g_clear_error(&e);
    if (!s) return;
    EXPECT_TRUE(vid_stream_attach(s, nullptr, &e)) << (e ? e->message : "");
    g_clear_error(&e);
    EXPECT_TRUE(vid_stream_start(s, nullptr)) << "start";
  }
  ~Stream() {
    if (s) g_object_unref(s);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

// One read of a stream: the frame as BGR (through OpenCV's own NV12
// conversion), its timestamp and number.
struct Read {
  bool ok = false;
  std::string error;
  cv::Mat bgr;
  std::vector<uint8_t> nv12;
  gint64 ts = 0;
  guint64 seq = 0;
};

Read read(VidStream* s) {
  Read r;
  GError* e = nullptr;
  VidBuffer* b = vid_stream_get_buffer(s, &e);
  if (!b) {
    r.error = e ? e->message : "";
    g_clear_error(&e);
    return r;
  }
  const int w = static_cast<int>(vid_buffer_get_width(b));
  const int h = static_cast<int>(vid_buffer_get_height(b));
  EXPECT_EQ(vid_buffer_get_size(b), static_cast<gsize>(w) * h * 3 / 2);
  const auto* data = static_cast<const uint8_t*>(vid_buffer_get_data(b));
  r.nv12.assign(data, data + vid_buffer_get_size(b));
  cv::Mat yuv(h * 3 / 2, w, CV_8UC1, r.nv12.data());
  cv::cvtColor(yuv, r.bgr, cv::COLOR_YUV2BGR_NV12);
  r.ts = vid_buffer_get_timestamp_us(b);
  r.seq = vid_buffer_get_sequence_number(b);
  EXPECT_TRUE(vid_stream_buffer_unref(s, b, nullptr));
  r.ok = true;
  return r;
}

// Frame `index` of a clip decoded by OpenCV's FFmpeg backend.
cv::Mat independent_frame(const std::string& path, int index) {
  cv::VideoCapture cap(path, cv::CAP_FFMPEG);
  EXPECT_TRUE(cap.isOpened()) << path;
  cv::Mat frame;
  for (int i = 0; i <= index; ++i) cap.read(frame);
  return frame.clone();
}

double mean_abs_diff(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  const cv::Scalar m = cv::mean(d);
  return (m[0] + m[1] + m[2]) / 3.0;
}

class VideoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { profile_ = ostrel_test::use_test_profile(dir_.path()); }
  void TearDown() override { cam_clock_use_real(); }

  void use_source(const std::string& kind, const std::string& location, bool loop) {
    profile_.video.kind = kind;
    profile_.video.location = location;
    profile_.video.loop = loop;
    camplatform::set_device_profile(profile_);
  }

  ostrel_test::TempDir dir_{"video"};
  camplatform::DeviceProfile profile_;
};

// ---------------------------------------------------------------------------
struct PictureCase {
  const char* clip;
  guint width, height, rotation;
  int frame;
  // The other decoder reads the clip's full-range flag as we do (its 640x480
  // recordings carry the flag in a form it ignores): compare the colours too.
  bool colours;
};

class PictureTest : public VideoServiceTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(PictureTest, MatchesAnIndependentDecodeOfTheSameFrame) {
  const PictureCase c = GetParam();
  const std::string path = ostrel_test::testdata(c.clip);
  use_source("file", path, false);
  cam_clock_simulate(kEpoch);
  Stream stream(c.width, c.height, c.rotation);
  const camplatform::video::SourceStatus st = camplatform::video::source_status();
  ASSERT_TRUE(st.synchronous);
  ASSERT_GT(st.framerate, 0.0);
  cam_clock_advance_us(static_cast<gint64>((c.frame + 0.5) * 1e6 / st.framerate));
  Read r = read(stream.s);
  ASSERT_TRUE(r.ok) << r.error;
  // Frames are numbered from 1 in decoding order, as the other decoder reads them.
  EXPECT_NEAR(static_cast<double>(r.seq), c.frame + 1, 3.0);
  cv::Mat expected = independent_frame(path, static_cast<int>(r.seq) - 1);
  ASSERT_FALSE(expected.empty());
  // Fit into the stream size (black bands), then turn clockwise.
  const double scale = std::min(double(c.width) / expected.cols, double(c.height) / expected.rows);
  const int cw = static_cast<int>(std::lround(expected.cols * scale / 2)) * 2;
  const int ch = static_cast<int>(std::lround(expected.rows * scale / 2)) * 2;
  cv::Mat canvas(static_cast<int>(c.height), static_cast<int>(c.width), CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat fitted;
  cv::resize(expected, fitted, cv::Size(cw, ch), 0, 0, cv::INTER_AREA);
  fitted.copyTo(canvas(cv::Rect(((int(c.width) - cw) / 2) & ~1, ((int(c.height) - ch) / 2) & ~1, cw, ch)));
  if (c.rotation == 90) cv::rotate(canvas, canvas, cv::ROTATE_90_CLOCKWISE);
  if (c.rotation == 180) cv::rotate(canvas, canvas, cv::ROTATE_180);
  if (c.rotation == 270) cv::rotate(canvas, canvas, cv::ROTATE_90_COUNTERCLOCKWISE);
  ASSERT_EQ(r.bgr.size(), canvas.size());
  if (c.colours) {
    EXPECT_LT(mean_abs_diff(r.bgr, canvas), 2.0);
  }
  // The same picture in the same place: the grey levels correlate closely
  // (whatever the range), and the bands are black in both.
  cv::Mat ga, gb;
  cv::cvtColor(r.bgr, ga, cv::COLOR_BGR2GRAY);
  cv::cvtColor(canvas, gb, cv::COLOR_BGR2GRAY);
  ga.convertTo(ga, CV_32F);
  gb.convertTo(gb, CV_32F);
  cv::Scalar ma, sa, mb, sb;
  cv::meanStdDev(ga, ma, sa);
  cv::meanStdDev(gb, mb, sb);
  const double corr = cv::mean((ga - ma[0]).mul(gb - mb[0]))[0] / (sa[0] * sb[0]);
  EXPECT_GT(corr, 0.98);

  // The picture is not trivially dark or uniform.
  cv::Scalar mean, dev;
  cv::meanStdDev(r.bgr, mean, dev);
  EXPECT_GT(dev[0] + dev[1] + dev[2], 30.0);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, PictureTest,
    ::testing::Values(PictureCase{"rooms/S1_ADL_10.mp4", 1280, 720, 0, 45, true},
                      PictureCase{"rooms/S1_ADL_10.mp4", 1280, 720, 90, 45, true},
                      PictureCase{"rooms/S1_ADL_10.mp4", 1280, 720, 180, 45, true},
                      PictureCase{"rooms/S1_ADL_10.mp4", 1280, 720, 270, 45, true},
                      PictureCase{"rooms/S3_Fall_01.mp4", 1280, 720, 90, 60, true},
                      PictureCase{"rooms/S1_ADL_10.mp4", 1920, 1080, 0, 10, true},
                      // a 4:3 clip fitted into 16:9 and into a portrait stream
                      PictureCase{"rooms/S2_Fall_12.mp4", 1280, 720, 0, 20, false},
                      PictureCase{"rooms/S2_Fall_12.mp4", 720, 1280, 90, 20, false}),
    [](const auto& info) {
      const PictureCase& c = info.param;
      return caseName(std::string(c.clip).substr(6, 8) + "_" + std::to_string(c.width) + "x" +
                      std::to_string(c.height) + "_r" + std::to_string(c.rotation));
    });

// ---------------------------------------------------------------------------
TEST_F(VideoServiceTest, StreamsOfOneChannelShareOneDecode) {
  use_source("file", ostrel_test::testdata("rooms/S1_ADL_10.mp4"), false);
  cam_clock_simulate(kEpoch);
  Stream hq(1920, 1080), analysis(1280, 720), app(800, 450), turned(1280, 720, 90);
  for (int cycle = 0; cycle < 4; ++cycle) {
    cam_clock_advance_us(500'000);
    Read a = read(hq.s), b = read(analysis.s), c = read(app.s), d = read(turned.s);
    ASSERT_TRUE(a.ok && b.ok && c.ok && d.ok);
    EXPECT_EQ(a.seq, b.seq);
    EXPECT_EQ(a.seq, c.seq);
    EXPECT_EQ(a.seq, d.seq);
    EXPECT_EQ(a.ts, b.ts);
    EXPECT_EQ(a.bgr.size(), cv::Size(1920, 1080));
    EXPECT_EQ(c.bgr.size(), cv::Size(800, 450));
    EXPECT_EQ(d.bgr.size(), cv::Size(720, 1280));
    // The same picture at two sizes.
    cv::Mat small;
    cv::resize(a.bgr, small, cv::Size(1280, 720), 0, 0, cv::INTER_AREA);
    EXPECT_LT(mean_abs_diff(small, b.bgr), 3.0);
  }
  EXPECT_EQ(camplatform::video::source_status().frame_count, read(app.s).seq);
}

TEST_F(VideoServiceTest, SimulatedClockGivesTheFrameAtThatVideoTimeOnEveryRun) {
  const std::string clip = ostrel_test::testdata("rooms/S3_Fall_16.mp4");  // 15 fps, uneven frame times
  use_source("file", clip, false);

  // Every frame's presentation time, seen by stepping 5 ms at a time.
  std::map<guint64, gint64> frame_ts;
  gint64 duration = 0;
  {
    cam_clock_simulate(kEpoch);
    Stream stream(640, 360);
    const auto st = camplatform::video::source_status();
    ASSERT_TRUE(st.duration_us.has_value());
    duration = *st.duration_us;
    for (gint64 t = 0; t <= duration + 200'000; t += 5'000, cam_clock_advance_us(5'000)) {
      Read r = read(stream.s);
      ASSERT_TRUE(r.ok) << r.error;
      frame_ts.emplace(r.seq, r.ts);
    }
  }
  ASSERT_GT(frame_ts.size(), 50u);

  std::vector<std::vector<guint64>> runs;
  for (int run = 0; run < 2; ++run) {
    cam_clock_simulate(kEpoch);
    Stream stream(1280, 720);
    std::vector<guint64> seen;
    Read r;
    for (gint64 elapsed = 0; elapsed <= duration + 1'500'000; elapsed += 500'000) {
      r = read(stream.s);
      ASSERT_TRUE(r.ok) << r.error;
      // The latest frame whose time is not after the elapsed time.
      guint64 expected = 0;
      for (const auto& [seq, ts] : frame_ts)
        if (ts <= elapsed) expected = seq;
      EXPECT_EQ(r.seq, expected) << "at " << elapsed;
      EXPECT_EQ(r.ts, frame_ts[r.seq]);
      seen.push_back(r.seq);
      seen.push_back(static_cast<guint64>(cv::sum(r.bgr)[1]));
      cam_clock_advance_us(500'000);
    }
    // Past the end the last frame stays.
    EXPECT_TRUE(camplatform::video::source_status().reached_end);
    EXPECT_EQ(r.seq, frame_ts.rbegin()->first);
    Read again = read(stream.s);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.seq, r.seq);
    EXPECT_EQ(again.nv12, r.nv12);
    runs.push_back(seen);
  }
  EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(VideoServiceTest, LoopingFileStartsOverWithGrowingTimestamps) {
  use_source("file", ostrel_test::testdata("rooms/S4_Fall_02.mp4"), true);
  cam_clock_simulate(kEpoch);
  Stream stream(640, 480);
  const auto st = camplatform::video::source_status();
  ASSERT_TRUE(st.duration_us.has_value());
  cam_clock_advance_us(200'000);
  Read first = read(stream.s);
  cam_clock_advance_us(*st.duration_us);  // one pass later: the same picture again
  Read later = read(stream.s);
  ASSERT_TRUE(first.ok && later.ok);
  EXPECT_GT(later.seq, first.seq);
  EXPECT_NEAR(static_cast<double>(later.ts - first.ts), static_cast<double>(*st.duration_us), 40'000.0);
  EXPECT_LT(mean_abs_diff(first.bgr, later.bgr), 2.0);
  EXPECT_FALSE(camplatform::video::source_status().reached_end);
}

TEST_F(VideoServiceTest, LiveReadsGetTheNewestFrame) {
  use_source("file", "/usr/share/doc/opencv-doc/examples/data/vtest.avi", true);
  Stream stream(1280, 720);
  Read a = read(stream.s);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_FALSE(camplatform::video::source_status().synchronous);
  g_usleep(500'000);
  Read b = read(stream.s);
  ASSERT_TRUE(b.ok) << b.error;
  // About 500 ms of video later (5 frames at 10 fps), not the next frame of
  // a backlog.
  EXPECT_GE(b.seq, a.seq + 3);
  EXPECT_GT(b.ts - a.ts, 250'000);
  EXPECT_LT(b.ts - a.ts, 1'500'000);
}

TEST_F(VideoServiceTest, SourceThatCannotBeOpenedFailsReadsWithTheReason) {
  use_source("file", dir_.file("missing.mp4"), false);
  cam_clock_simulate(kEpoch);
  Stream stream(1280, 720);
  Read r = read(stream.s);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("missing.mp4"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("cannot be read"), std::string::npos) << r.error;
  EXPECT_FALSE(camplatform::video::source_status().error.empty());
}

TEST_F(VideoServiceTest, AProfileWithoutAVideoLocationSaysNoVideoSourceIsConfigured) {
  for (const char* kind : {"file", "v4l2", "uri", "images"}) {
    use_source(kind, "", false);
    cam_clock_simulate(kEpoch);
    Stream stream(1280, 720);
    Read r = read(stream.s);
    EXPECT_FALSE(r.ok) << kind;
    EXPECT_NE(r.error.find("no video source configured"), std::string::npos) << kind << ": " << r.error;
    EXPECT_EQ(camplatform::video::source_status().error.rfind("no video source configured", 0), 0u) << kind;
  }
}

TEST_F(VideoServiceTest, ImageSequencePlaysAtTheProfileRateAndLoops) {
  // Three stills: dark, middle and bright grey.
  const int levels[3] = {40, 120, 200};
  for (int i = 0; i < 3; ++i) {
    cv::Mat still(240, 320, CV_8UC3, cv::Scalar(levels[i], levels[i], levels[i]));
    ASSERT_TRUE(cv::imwrite(dir_.file("still-" + std::to_string(i) + ".png"), still));
  }
  profile_.video.framerate = 10;
  use_source("images", dir_.file("still-%d.png"), true);
  cam_clock_simulate(kEpoch);
  Stream stream(320, 240);
  // 10 frames a second: 0.05 s -> still 0, 0.15 s -> still 1, 0.25 s -> still 2,
  // 0.35 s -> still 0 again.
  const int expected[4] = {0, 1, 2, 0};
  cam_clock_advance_us(50'000);
  for (int step = 0; step < 4; ++step) {
    Read r = read(stream.s);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NEAR(cv::mean(r.bgr)[1], levels[expected[step]], 3.0) << "step " << step;
    cam_clock_advance_us(100'000);
  }
}

// A camera that cannot be reached: neither the error nor the log shows the
// password of its URI.
TEST_F(VideoServiceTest, AnUnreachableCameraNeverShowsItsPassword) {
  const int closed = ostrel_test::free_loopback_port();
  camplatform::log_capture_start();
  use_source("uri", "rtsp://nurse:S3cret@127.0.0.1:" + std::to_string(closed) + "/room12", true);
  std::string error;
  {
    Stream stream(1280, 720);
    for (int i = 0; i < 50 && error.empty(); ++i) {
      Read r = read(stream.s);
      ASSERT_FALSE(r.ok);
      if (r.error.find("cannot be reached") != std::string::npos || r.error.find("failed") != std::string::npos ||
          r.error.find("opened") != std::string::npos)
        error = r.error;
      else
        g_usleep(100000);
    }
  }
  const auto lines = camplatform::log_capture_stop();
  EXPECT_NE(error.find("rtsp://nurse@127.0.0.1:" + std::to_string(closed) + "/room12"), std::string::npos) << error;
  EXPECT_EQ(error.find("S3cret"), std::string::npos) << error;
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.text.find("S3cret"), std::string::npos) << l.text;
}

// A camera's RTSP server (tests/support/rtsp_test_server.cpp) serving a
// room recording; the profile's transport and latency reach the RTSP source.
struct RtspCase {
  const char* transport;
  int latency_ms;
  const char* setup;   // the start of the Transport header of the client's SETUP
  const char* logged;  // what the source logs of its settings
};

void PrintTo(const RtspCase& c, std::ostream* os) { *os << (*c.transport ? c.transport : "default") << " " << c.latency_ms; }

class RtspSourceTest : public VideoServiceTest, public ::testing::WithParamInterface<RtspCase> {};

TEST_P(RtspSourceTest, TakesTheTransportAndLatencyOfTheProfile) {
  using namespace std::chrono_literals;
  const RtspCase& c = GetParam();
  const int port = ostrel_test::free_loopback_port();
  ostrel_test::AppProcess server(std::string(OSTREL_BINARY_DIR) + "/ostrel-rtsp-test-server", "",
                                 {std::to_string(port), ostrel_test::testdata("rooms/S1_ADL_10.mp4")});
  ASSERT_TRUE(server.wait_for_line("serving", 30s)) << server.output();
  profile_.video.rtsp_transport = c.transport;
  profile_.video.rtsp_latency_ms = c.latency_ms;
  camplatform::log_capture_start();
  use_source("uri", "rtsp://127.0.0.1:" + std::to_string(port) + "/room", false);
  cam_clock_simulate(kEpoch);  // a network source is never replayed on demand
  Stream stream(1280, 720);
  Read r;
  for (int i = 0; i < 100 && !r.ok; ++i) {
    r = read(stream.s);
    if (!r.ok) g_usleep(100000);
  }
  ASSERT_TRUE(r.ok) << r.error << "\n" << server.output();
  EXPECT_EQ(r.bgr.cols, 1280);
  EXPECT_TRUE(server.wait_for_line(std::string("SETUP ") + c.setup, 1s)) << server.output();
  EXPECT_TRUE(camplatform::log_contains(LOG_INFO, c.logged));
  camplatform::log_capture_stop();
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspSourceTest,
                         ::testing::Values(RtspCase{"tcp", 300, "RTP/AVP/TCP;unicast;interleaved=",
                                                    "RTSP source over tcp, latency 300 ms"},
                                           RtspCase{"udp", 150, "RTP/AVP;unicast;client_port=",
                                                    "RTSP source over udp, latency 150 ms"},
                                           RtspCase{"", -1, "RTP/AVP", "RTSP source over udp or tcp, latency 2000 ms"}),
                         [](const ::testing::TestParamInfo<RtspCase>& i) {
                           return std::string(*i.param.transport ? i.param.transport : "default");
                         });

TEST_F(VideoServiceTest, UriSourceServesFramesLive) {
  gchar* uri = g_filename_to_uri(ostrel_test::testdata("rooms/S1_ADL_10.mp4").c_str(), nullptr, nullptr);
  use_source("uri", uri, true);
  g_free(uri);
  cam_clock_simulate(kEpoch);  // a network source is never replayed on demand
  Stream stream(1280, 720);
  Read r = read(stream.s);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(camplatform::video::source_status().synchronous);
}

TEST_F(VideoServiceTest, TestPatternServesFrames) {
  use_source("test", "", true);
  Stream stream(800, 450);
  Read r = read(stream.s);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.bgr.size(), cv::Size(800, 450));
}

// ---------------------------------------------------------------------------
struct BadSettings {
  const char* what;
  guint channel, format, width, height, rotation;
  int code;
};

class SettingsTest : public VideoServiceTest, public ::testing::WithParamInterface<BadSettings> {};

TEST_P(SettingsTest, StreamIsRefused) {
  const BadSettings c = GetParam();
  VidMap* m = vid_map_new();
  vid_map_set_uint32(m, "channel", c.channel);
  vid_map_set_uint32(m, "format", c.format);
  vid_map_set_uint32(m, "width", c.width);
  vid_map_set_uint32(m, "height", c.height);
  vid_map_set_uint32(m, "rotation", c.rotation);
  GError* e = nullptr;
  VidStream* s = vid_stream_new(m, nullptr, &e);
  g_object_unref(m);
  EXPECT_EQ(s, nullptr) << c.what;
  ASSERT_NE(e, nullptr) << c.what;
  EXPECT_EQ(e->code, c.code) << c.what;
  g_clear_error(&e);
  if (s) g_object_unref(s);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsTest,
                         ::testing::Values(BadSettings{"channel 2", 2, 3, 1280, 720, 0, VID_ERROR_NOT_FOUND},
                                           BadSettings{"format 1", 1, 1, 1280, 720, 0, VID_ERROR_INVALID},
                                           BadSettings{"odd width", 1, 3, 1279, 720, 0, VID_ERROR_INVALID},
                                           BadSettings{"zero height", 1, 3, 1280, 0, 0, VID_ERROR_INVALID},
                                           BadSettings{"rotation 45", 1, 3, 1280, 720, 45, VID_ERROR_INVALID}),
                         [](const auto& info) { return caseName(info.param.what); });

TEST_F(VideoServiceTest, CallsOutOfOrderAndForeignBuffersAreRefused) {
  use_source("file", ostrel_test::testdata("rooms/S1_ADL_10.mp4"), false);
  cam_clock_simulate(kEpoch);
  VidMap* m = vid_map_new();
  vid_map_set_uint32(m, "format", VID_FORMAT_YUV);
  vid_map_set_uint32(m, "width", 640);
  vid_map_set_uint32(m, "height", 360);
  GError* e = nullptr;
  VidStream* s = vid_stream_new(m, nullptr, &e);
  g_object_unref(m);
  ASSERT_TRUE(s);
  EXPECT_EQ(vid_stream_get_settings(s, &e), nullptr);
  EXPECT_EQ(e->code, VID_ERROR_STATE);
  g_clear_error(&e);
  ASSERT_TRUE(vid_stream_attach(s, nullptr, nullptr));
  EXPECT_EQ(vid_stream_get_buffer(s, &e), nullptr);
  EXPECT_EQ(e->code, VID_ERROR_STATE);
  g_clear_error(&e);
  VidMap* eff = vid_stream_get_settings(s, nullptr);
  ASSERT_TRUE(eff);
  EXPECT_EQ(vid_map_get_uint32(eff, "width", 0), 640u);
  EXPECT_EQ(vid_map_get_uint32(eff, "framerate", 0), 29u);  // 88/3 in the container
  g_object_unref(eff);
  ASSERT_TRUE(vid_stream_start(s, nullptr));

  Stream other(640, 360);
  VidBuffer* mine = vid_stream_get_buffer(s, nullptr);
  ASSERT_TRUE(mine);
  EXPECT_FALSE(vid_stream_buffer_unref(other.s, mine, &e));
  EXPECT_EQ(e->code, VID_ERROR_INVALID);
  g_clear_error(&e);
  EXPECT_TRUE(vid_stream_buffer_unref(s, mine, nullptr));
  EXPECT_FALSE(vid_stream_buffer_unref(s, mine, nullptr));  // given back twice

  // At most eight buffers out at a time.
  std::vector<VidBuffer*> held;
  for (int i = 0; i < 8; ++i) held.push_back(vid_stream_get_buffer(s, nullptr));
  for (VidBuffer* b : held) EXPECT_TRUE(b);
  EXPECT_EQ(vid_stream_get_buffer(s, &e), nullptr);
  g_clear_error(&e);
  for (VidBuffer* b : held) EXPECT_TRUE(vid_stream_buffer_unref(s, b, nullptr));
  g_object_unref(s);
}

// A buffer given back is converted into again: a stream read one buffer at
// a time keeps one; a buffer still held keeps its picture while newer
// frames go into another.
TEST_F(VideoServiceTest, BuffersGivenBackAreReusedAndHeldOnesKeepTheirPicture) {
  use_source("file", ostrel_test::testdata("rooms/S1_ADL_10.mp4"), false);
  cam_clock_simulate(kEpoch);
  Stream stream(640, 360);
  std::set<VidBuffer*> used;
  guint64 last = 0;
  for (int i = 0; i < 4; ++i, cam_clock_advance_us(500'000)) {
    VidBuffer* b = vid_stream_get_buffer(stream.s, nullptr);
    ASSERT_TRUE(b);
    EXPECT_GT(vid_buffer_get_sequence_number(b), last);
    last = vid_buffer_get_sequence_number(b);
    used.insert(b);
    EXPECT_TRUE(vid_stream_buffer_unref(stream.s, b, nullptr));
  }
  EXPECT_EQ(used.size(), 1u);

  VidBuffer* held = vid_stream_get_buffer(stream.s, nullptr);
  ASSERT_TRUE(held);
  const guint64 held_seq = vid_buffer_get_sequence_number(held);
  const auto* data = static_cast<const uint8_t*>(vid_buffer_get_data(held));
  const std::vector<uint8_t> picture(data, data + vid_buffer_get_size(held));
  cam_clock_advance_us(500'000);
  Read newer = read(stream.s);
  ASSERT_TRUE(newer.ok) << newer.error;
  EXPECT_GT(newer.seq, held_seq);
  EXPECT_EQ(vid_buffer_get_sequence_number(held), held_seq);
  EXPECT_TRUE(std::equal(picture.begin(), picture.end(), data)) << "a held buffer was written into";
  EXPECT_TRUE(vid_stream_buffer_unref(stream.s, held, nullptr));
}

TEST_F(VideoServiceTest, ChannelListsTheProfileResolutions) {
  profile_.streams = {{1920, 1080, 0, false}, {1280, 720, 0, false}, {800, 450, 0, true}};
  camplatform::set_device_profile(profile_);
  GList* channels = vid_channel_get_all(nullptr);
  ASSERT_EQ(g_list_length(channels), 1u);
  auto* channel = VID_CHANNEL(channels->data);
  EXPECT_EQ(vid_channel_get_id(channel), 1u);
  VidResolutionSet* set = vid_channel_get_resolutions(channel, nullptr, nullptr);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->count, 3u);
  EXPECT_EQ(set->resolutions[0].width, 1920u);
  EXPECT_EQ(set->resolutions[0].height, 1080u);
  EXPECT_EQ(set->resolutions[2].width, 800u);
  EXPECT_EQ(set->resolutions[2].height, 450u);
  g_free(set);
  VidMap* filter = vid_map_new();
  vid_map_set_uint32(filter, "rotation", 90);
  set = vid_channel_get_resolutions(channel, filter, nullptr);
  g_object_unref(filter);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->resolutions[1].width, 720u);
  EXPECT_EQ(set->resolutions[1].height, 1280u);
  g_free(set);
  g_list_free_full(channels, g_object_unref);
}

TEST_F(VideoServiceTest, ProbeGivesTheLengthOfAFile) {
  std::string error;
  auto d = camplatform::video::probe_file_duration_us(ostrel_test::testdata("rooms/S1_ADL_10.mp4"), &error);
  ASSERT_TRUE(d.has_value()) << error;
  EXPECT_GT(*d, 2'000'000);
  EXPECT_LT(*d, 12'000'000);
  EXPECT_FALSE(camplatform::video::probe_file_duration_us(dir_.file("none.mp4"), &error).has_value());
  EXPECT_NE(error.find("none.mp4"), std::string::npos);
}

}  // namespace
