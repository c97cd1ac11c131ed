/*
 * Runs the overlay service through its public calls, with callbacks that paint a red block and
 * record what they were given, then decodes the resulting JPEGs and checks single pixels. Each
 * test adjusts the device profile first and then calls start(), because the service reads the
 * profile only when it starts. Redraws show black until the video source has opened in the
 * background, so tests that need video redraw until it arrives. The callbacks share global state,
 * which the fixture resets before each test, and it stops the service after each.
 */
#include "platform/overlay/camoverlay.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/clock/cam_clock.h"
#include "platform/log/cam_log.h"
#include "platform/overlay/overlay_frames.h"
#include "platform/overlay/overlay_host.h"
#include "platform/video/video_service.h"
#include "tests/support/test_support.h"

namespace of = camplatform::overlay_frames;

namespace {

// What the service told the render callback about a stream and an overlay, next to the size of the
// surface it really supplied.
struct Seen {
  int width, height, rotation, mirrored;
  int overlayWidth, overlayHeight;
  int surfaceWidth, surfaceHeight;
};

// Keyed by the size before rotation, with the newest render replacing the last. A snapshot picture
// has the application stream's size and so shares its key.
std::map<std::string, Seen> g_seen;        // by stream resolution text
// Looking a stream up adds it as false, so streams a test does not name are accepted.
std::map<std::string, bool> g_reject;      // streams the selection refuses
int g_renders = 0;
std::string g_anonymize;  // the stream whose render marks its picture anonymized
int g_snapshots = 0;      // renders of a picture drawn for a snapshot

// Paints an opaque red 40 x 30 block at (20, 10) and leaves the rest clear.
void render(gpointer rendering_context, gint, camoverlay_stream_data* stream, camoverlay_position_type, gfloat,
            gfloat, gint w, gint h, gpointer) {
  cairo_t* cr = static_cast<cairo_t*>(rendering_context);
  // The overlay's own surface, not the composited picture, so its size shows what the service
  // allocated after the adjustment.
  cairo_surface_t* target = cairo_get_target(cr);
  const std::string res = std::to_string(stream->width) + "x" + std::to_string(stream->height);
  g_seen[res] = Seen{stream->width,  stream->height, stream->rotation, stream->is_mirrored, w, h,
                     cairo_image_surface_get_width(target), cairo_image_surface_get_height(target)};
  ++g_renders;
  if (res == g_anonymize) camoverlay_mark_anonymized(stream->id);
  // As the application does: a picture for a snapshot is drawn anonymized.
  if (stream->type == CAMOVERLAY_STREAM_SNAPSHOT) {
    ++g_snapshots;
    camoverlay_mark_anonymized(stream->id);
  }
  cairo_set_source_rgba(cr, 1, 0, 0, 1);
  cairo_rectangle(cr, 20, 10, 40, 30);
  cairo_fill(cr);
}

// Sizes the overlay to the stream as seen (turned for 90 and 270).
void adjust(gint, camoverlay_stream_data* stream, camoverlay_position_type*, gfloat*, gfloat*, gint* w, gint* h,
            gpointer) {
  // Makes the overlay cover the whole picture, 720 x 1280 for a 1280 x 720 stream at 90 degrees.
  // The block's coordinates are then also those in the picture.
  const bool turned = stream->rotation == 90 || stream->rotation == 270;
  *w = turned ? stream->height : stream->width;
  *h = turned ? stream->width : stream->height;
}

gboolean select_stream(gint, guint width, guint height, guint, gboolean, camoverlay_stream_type) {
  return g_reject[std::to_string(width) + "x" + std::to_string(height)] ? FALSE : TRUE;
}

// A decoded picture at four bytes per pixel in the order blue, green, red, unused. The red of (40,
// 25) in a picture 640 wide is byte (25 * 640 + 40) * 4 + 2 = 64162.
struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgrx;
  // Red, green, blue at (x, y).
  std::uint8_t r(int x, int y) const { return bgrx[(static_cast<size_t>(y) * width + x) * 4 + 2]; }
  std::uint8_t g(int x, int y) const { return bgrx[(static_cast<size_t>(y) * width + x) * 4 + 1]; }
  std::uint8_t b(int x, int y) const { return bgrx[(static_cast<size_t>(y) * width + x) * 4 + 0]; }
};

// Reads the header first, as the buffer has to be sized before decoding. The pitch of 0 tells
// turbojpeg that the rows are packed without padding.
Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  EXPECT_EQ(0, tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &subsamp, &colorspace));
  d.bgrx.resize(static_cast<size_t>(d.width) * d.height * 4);
  EXPECT_EQ(0, tjDecompress2(h, jpeg.data(), jpeg.size(), d.bgrx.data(), d.width, 0, d.height, TJPF_BGRX, 0));
  tjDestroy(h);
  return d;
}

class OverlayServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    profile = ostrel_test::use_test_profile(dir.path());
    cam_clock_simulate(1'700'000'000'000'000);
    // These globals outlive a test, so a refusal or a mark left over would change the next one.
    g_seen.clear();
    g_reject.clear();
    g_renders = 0;
    g_anonymize.clear();
    g_snapshots = 0;
  }
  void TearDown() override {
    // The service is one object for the whole process. Left running, it would keep this test's
    // streams and overlays, and the next camoverlay_init would not read the new profile.
    camoverlay_cleanup();
    cam_clock_use_real();
  }
  // Has to come after a test's set_device_profile, since the streams are fixed at this point.
  void start() {
    camoverlay_settings settings;
    camoverlay_init_camoverlay_settings(&settings);
    settings.render_callback = render;
    settings.adjustment_callback = adjust;
    settings.select_callback = select_stream;
    GError* error = nullptr;
    ASSERT_TRUE(camoverlay_init(&settings, &error)) << (error ? error->message : "");
    camoverlay_overlay_data data;
    camoverlay_init_overlay_data(&data);
    // Any valid size would do here, because adjust() replaces it for each stream.
    data.width = camoverlay_get_max_resolution_width(1, nullptr);
    data.height = camoverlay_get_max_resolution_height(1, nullptr);
    overlay = camoverlay_create_overlay(&data, nullptr, &error);
    ASSERT_GT(overlay, 0) << (error ? error->message : "");
  }
  void redraw() {
    GError* error = nullptr;
    ASSERT_TRUE(camoverlay_redraw(&error)) << (error ? error->message : "");
  }
  // The streams are opened in the background: redraws show black until
  // their first frames arrive.
  void redrawUntilVideo() {
    // 500 rounds with 10 ms between them give the source about 5 s, plus the time the redraws
    // take.
    for (int attempt = 0; attempt < 500; ++attempt) {
      redraw();
      bool all = true;
      for (const auto& info : of::streams()) {
        of::Picture pic;
        // A stream counts only when its newest picture has video, so on return every stream was
        // composited over a real frame in the same redraw.
        all = all && of::latest_jpeg(info.index, pic) && pic.has_video;
      }
      if (all) return;
      g_usleep(10000);
    }
    FAIL() << "no video on every stream after 5 s";
  }

  ostrel_test::TempDir dir{"overlay"};
  camplatform::DeviceProfile profile;
  gint overlay = 0;
};

TEST_F(OverlayServiceTest, CallsBeforeInitFailWithoutEffect) {
  GError* error = nullptr;
  EXPECT_FALSE(camoverlay_redraw(&error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, CAMOVERLAY_ERROR_NOT_INITIALIZED);
  g_clear_error(&error);
  camoverlay_overlay_data data;
  camoverlay_init_overlay_data(&data);
  // A valid size, so the refusal below can only come from the missing camoverlay_init.
  data.width = data.height = 10;
  EXPECT_EQ(0, camoverlay_create_overlay(&data, nullptr, &error));
  g_clear_error(&error);
  camoverlay_settings settings;
  camoverlay_init_camoverlay_settings(&settings);
  // The defaults contain no callbacks, so this call is refused and the service stays stopped, as
  // the empty stream list then shows.
  EXPECT_FALSE(camoverlay_init(&settings, &error)) << "a render callback is required";
  g_clear_error(&error);
  EXPECT_TRUE(of::streams().empty());
  EXPECT_TRUE(camoverlay_is_backend_supported(CAMOVERLAY_CAIRO_IMAGE_BACKEND));
  EXPECT_FALSE(camoverlay_is_backend_supported(CAMOVERLAY_OPENGLES_BACKEND));
}

TEST_F(OverlayServiceTest, BadOverlaysAndIdsAreRefused) {
  start();
  GError* error = nullptr;
  camoverlay_overlay_data data;
  camoverlay_init_overlay_data(&data);
  // A zero side, a negative side and one above the limit of 8192.
  for (auto [w, h] : {std::pair{0, 10}, std::pair{10, -1}, std::pair{9000, 10}}) {
    data.width = w;
    data.height = h;
    EXPECT_EQ(0, camoverlay_create_overlay(&data, nullptr, &error)) << w << "x" << h;
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, CAMOVERLAY_ERROR_INVALID_VALUE);
    g_clear_error(&error);
  }
  // Ids count up one by one, so this one has not been given out.
  camoverlay_destroy_overlay(overlay + 100, &error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, CAMOVERLAY_ERROR_NO_SUCH_OVERLAY);
  g_clear_error(&error);
  EXPECT_EQ(-1, camoverlay_get_max_resolution_width(2, &error));
  g_clear_error(&error);
}

TEST_F(OverlayServiceTest, StreamsAreTheApplicationStreamAndTheProfileChannels) {
  // 800 x 450 is listed second but has to come out as stream 0, and only once; the other channels
  // keep their order behind it.
  profile.streams = {{1920, 1080, 0, false}, {800, 450, 0, false}, {1280, 720, 90, false}, {640, 480, 0, true}};
  camplatform::set_device_profile(profile);
  start();
  const auto streams = of::streams();
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[0].resolution, "800x450");
  EXPECT_EQ(streams[1].resolution, "1920x1080");
  EXPECT_EQ(streams[2].resolution, "1280x720");
  EXPECT_EQ(streams[3].resolution, "640x480");
  // Turned by 90 degrees, the picture swaps its sides while the resolution text keeps the order of
  // the profile.
  EXPECT_EQ(streams[2].picture_width, 720);
  EXPECT_EQ(streams[2].picture_height, 1280);
  EXPECT_TRUE(streams[3].mirrored);
  EXPECT_EQ(camoverlay_get_max_resolution_width(1, nullptr), 1920);
  EXPECT_EQ(camoverlay_get_max_resolution_height(1, nullptr), 1080);
  of::StreamInfo found;
  ASSERT_TRUE(of::find_stream("1280x720", found));
  EXPECT_EQ(found.index, 2);
  EXPECT_FALSE(of::find_stream("1024x768", found));
}

// The host tools' view: the service's streams in its order, and its newest
// picture of a stream, nothing before the first redraw or for a stream
// that does not exist.
TEST_F(OverlayServiceTest, HostViewHandsOutTheStreamsAndTheirNewestPictures) {
  profile.streams = {{1280, 720, 90, false}, {640, 480, 0, true}};
  camplatform::set_device_profile(profile);
  EXPECT_TRUE(camplatform::overlay_stream_resolutions().empty()) << "the service does not run yet";
  start();
  // The application stream leads the list although this profile has no channel of its size.
  EXPECT_EQ(camplatform::overlay_stream_resolutions(), (std::vector<std::string>{"800x450", "1280x720", "640x480"}));
  EXPECT_EQ(camplatform::overlay_latest_jpeg(0), nullptr) << "nothing composited yet";
  redraw();
  for (int index : {0, 1, 2}) {
    of::Picture pic;
    ASSERT_TRUE(of::latest_jpeg(index, pic));
    // Compares the pointers, not the bytes: both ways lead to the one JPEG cached for that
    // picture.
    EXPECT_EQ(camplatform::overlay_latest_jpeg(index), pic.jpeg) << index;
  }
  // The three streams have the indices 0 to 2, so 3 and -1 lie just outside on either side.
  EXPECT_EQ(camplatform::overlay_latest_jpeg(3), nullptr);
  EXPECT_EQ(camplatform::overlay_latest_jpeg(-1), nullptr);
}

TEST_F(OverlayServiceTest, RedrawPaintsEveryStreamOverItsVideoFrame) {
  profile.streams = {{1280, 720, 90, false}, {640, 480, 0, true}};
  camplatform::set_device_profile(profile);
  // A refused stream is still composited and announced, only without overlays.
  g_reject["640x480"] = true;
  start();
  redrawUntilVideo();
  // Lets the main loop finish what is already waiting, so that nothing left over is mistaken for
  // an effect of the next redraw.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // One count serves for all streams, because each redraw composites every stream once.
  const std::uint64_t before = of::latest_sequence(0);
  std::vector<int> announced;
  // The redraws so far left their indices queued, as there was no listener. The next redraw adds
  // no duplicates, so each stream is still announced just once.
  const unsigned handle = of::add_listener([&](int index) { announced.push_back(index); });
  redraw();
  EXPECT_TRUE(announced.empty()) << "announced from the main loop, not inside the redraw";
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  of::remove_listener(handle);
  EXPECT_EQ(announced, (std::vector<int>{0, 1, 2})) << "one announcement per stream";

  // The callbacks see the stream before rotation and a surface of the
  // adjusted (turned) size.
  ASSERT_EQ(g_seen.count("1280x720"), 1u);
  const Seen& turned = g_seen["1280x720"];
  EXPECT_EQ(turned.rotation, 90);
  EXPECT_EQ(turned.surfaceWidth, 720);
  EXPECT_EQ(turned.surfaceHeight, 1280);
  EXPECT_EQ(g_seen.count("640x480"), 0u) << "the selection callback refused this stream";

  for (const auto& info : of::streams()) {
    of::Picture pic;
    ASSERT_TRUE(of::latest_jpeg(info.index, pic)) << info.resolution;
    EXPECT_EQ(pic.sequence, before + 1);
    EXPECT_TRUE(pic.has_video) << info.resolution;
    const Decoded d = decode(*pic.jpeg);
    ASSERT_EQ(d.width, info.picture_width);
    ASSERT_EQ(d.height, info.picture_height);
    const bool painted = info.resolution != "640x480";
    // Inside the block: red where the overlay was painted.
    if (painted) {
      // (40, 25) is the middle of the block, which covers x from 20 to 59 and y from 10 to 39. The
      // wide margins allow for JPEG loss.
      EXPECT_GT(d.r(40, 25), 200) << info.resolution;
      EXPECT_LT(d.g(40, 25), 60) << info.resolution;
      EXPECT_LT(d.b(40, 25), 60) << info.resolution;
    }
    // Away from it the video shows: not uniformly black.
    int lit = 0;
    // Samples every seventh pixel of the middle half, which the red block does not reach. For 640
    // x 480 that makes 46 x 35 = 1610 samples, of which more than 20 have to be brighter than near
    // black.
    for (int y = d.height / 4; y < d.height * 3 / 4; y += 7)
      for (int x = d.width / 4; x < d.width * 3 / 4; x += 7) lit += (d.r(x, y) + d.g(x, y) + d.b(x, y)) > 90;
    EXPECT_GT(lit, 20) << info.resolution;
  }

  // The same picture is encoded once and shared.
  of::Picture a, b;
  ASSERT_TRUE(of::latest_jpeg("800x450", a));
  ASSERT_TRUE(of::latest_jpeg(0, b));
  EXPECT_EQ(a.jpeg.get(), b.jpeg.get());
  redraw();
  ASSERT_TRUE(of::latest_jpeg(0, b));
  EXPECT_EQ(b.sequence, before + 2);
  // a still holds the older JPEG, so its memory cannot have been reused and a different address
  // proves a new encoding.
  EXPECT_NE(a.jpeg.get(), b.jpeg.get());
}

// Every stream shows the 16:9 view at its full height, centred: the test
// video is 4:3, so the 16:9 stream has black bands at its sides while the
// 4:3 stream, the central part of that view, shows the whole video.
TEST_F(OverlayServiceTest, NarrowStreamsShowTheCentralPartOfTheView) {
  profile.streams = {{1280, 720, 0, false}, {640, 480, 0, false}};
  camplatform::set_device_profile(profile);
  // Refuses the overlays everywhere, or the red block would count as lit pixels.
  g_reject["1280x720"] = g_reject["640x480"] = g_reject["800x450"] = true;
  start();
  redrawUntilVideo();
  // Counts the lit pixels in one column, looking at every fourth row: 180 samples at a height of
  // 720, 120 at 480.
  auto columnLit = [](const Decoded& d, int x) {
    int lit = 0;
    for (int y = 0; y < d.height; y += 4) lit += (d.r(x, y) + d.g(x, y) + d.b(x, y)) > 60;
    return lit;
  };
  of::Picture wide, narrow;
  ASSERT_TRUE(of::latest_jpeg("1280x720", wide));
  ASSERT_TRUE(of::latest_jpeg("640x480", narrow));
  const Decoded w = decode(*wide.jpeg), n = decode(*narrow.jpeg);
  // 1280 x 720: the 4:3 video is 960 wide in the middle.
  EXPECT_EQ(columnLit(w, 100), 0);
  // The video leaves (1280 - 960) / 2 = 160 black columns on each side, so 100 and 1180 lie in the
  // bands and 200 lies in the video.
  EXPECT_EQ(columnLit(w, 1180), 0);
  EXPECT_GT(columnLit(w, 200), 20);
  // 640 x 480: lit from edge to edge and from top to bottom.
  EXPECT_GT(columnLit(n, 3), 20);
  EXPECT_GT(columnLit(n, 636), 20);
  int top = 0, bottom = 0;
  // Rows 3 and 476 are each three pixels from their edge, with 160 samples per row.
  for (int x = 0; x < 640; x += 4) {
    top += (n.r(x, 3) + n.g(x, 3) + n.b(x, 3)) > 60;
    bottom += (n.r(x, 476) + n.g(x, 476) + n.b(x, 476)) > 60;
  }
  EXPECT_GT(top, 20);
  EXPECT_GT(bottom, 20);
}

TEST_F(OverlayServiceTest, WithoutVideoTheOverlaysAreLaidOverBlack) {
  // The video source is shared by the whole process. If an earlier test has opened it, the missing
  // file below could not bring about the state this test needs.
  if (camplatform::video::source_status(1).open) GTEST_SKIP() << "the video source of this process is open already";
  profile.video.location = dir.file("missing.avi");
  profile.streams = {{640, 480, 0, false}};
  camplatform::set_device_profile(profile);
  camplatform::log_set_stderr(false);
  start();
  // Gives the background opening about 300 ms, so the black picture is not just that of the very
  // first redraw.
  for (int i = 0; i < 30; ++i) {
    redraw();
    g_usleep(10000);
  }
  camplatform::log_set_stderr(true);
  of::Picture pic;
  ASSERT_TRUE(of::latest_jpeg("640x480", pic));
  EXPECT_FALSE(pic.has_video);
  const Decoded d = decode(*pic.jpeg);
  EXPECT_GT(d.r(40, 25), 200);
  // (300, 300) lies far from the block, so it shows what is under the overlay: black, with a
  // little room for JPEG loss.
  EXPECT_LT(d.r(300, 300) + d.g(300, 300) + d.b(300, 300), 30);
}

// Live, a stream is opened in the background: the redraw that starts it
// returns at once with the overlays over black, and video follows.
TEST_F(OverlayServiceTest, LiveRedrawsDoNotWaitForTheVideoSource) {
  cam_clock_use_real();
  profile.streams = {{640, 480, 0, false}};
  camplatform::set_device_profile(profile);
  start();
  redraw();
  of::Picture first;
  ASSERT_TRUE(of::latest_jpeg("640x480", first));
  // Having no video here shows that the redraw did not wait for the source to open.
  EXPECT_FALSE(first.has_video);
  EXPECT_GT(decode(*first.jpeg).r(40, 25), 200) << "the overlays are there from the first picture";
  redrawUntilVideo();
}

TEST_F(OverlayServiceTest, DestroyedOverlaysAreNoLongerPainted) {
  // With no channels in the profile only the application stream remains, at index 0.
  profile.streams = {};
  camplatform::set_device_profile(profile);
  start();
  GError* error = nullptr;
  camoverlay_destroy_overlay(overlay, &error);
  ASSERT_EQ(error, nullptr);
  redraw();
  // No redraw took place before the overlay was destroyed, so a single render would show here.
  EXPECT_EQ(g_renders, 0);
  of::Picture pic;
  ASSERT_TRUE(of::latest_jpeg(0, pic)) << "the stream still shows its video";
}

}  // namespace

TEST_F(OverlayServiceTest, OnlyAPictureMarkedAnonymizedInItsRedrawIsHandedOutSmall) {
  profile.streams = {{1280, 720, 0, false}, {640, 480, 0, false}};
  camplatform::set_device_profile(profile);
  start();
  redrawUntilVideo();
  of::Picture pic;
  EXPECT_FALSE(of::latest_anonymized_jpeg(480, pic)) << "nothing marked: never the plain video";
  // 2 is a real id, that of the 1280 x 720 stream at index 1. The call has no effect only because
  // nothing is being painted.
  camoverlay_mark_anonymized(2);  // outside a render callback: ignored
  redraw();
  EXPECT_FALSE(of::latest_anonymized_jpeg(480, pic));

  g_anonymize = "1280x720";
  redraw();
  ASSERT_TRUE(of::latest_anonymized_jpeg(480, pic));
  const Decoded d = decode(*pic.jpeg);
  EXPECT_EQ(d.width, 480);
  // 720 * 480 / 1280 = 270 keeps the proportions of the marked stream.
  EXPECT_EQ(d.height, 270);
  // Scaled by 480 / 1280 = 0.375, the block covers about x 8 to 22 and y 4 to 15, so (12, 8) lies
  // inside it.
  EXPECT_GT(d.r(12, 8), 200) << "the overlay is part of the small picture";

  g_anonymize = "640x480";
  redraw();
  ASSERT_TRUE(of::latest_anonymized_jpeg(1000, pic));
  // The limit of 1000 is above the stream's width, so the picture keeps its own size.
  EXPECT_EQ(pic.width, 640) << "a smaller stream is not enlarged";

  g_anonymize.clear();
  redraw();
  EXPECT_FALSE(of::latest_anonymized_jpeg(480, pic)) << "the mark holds for one redraw only";
}

// With no stream drawn anonymized, a wanted anonymized picture is drawn for
// the snapshot once, apart from the streams; with one drawn, none is.
TEST_F(OverlayServiceTest, AnAnonymizedPictureIsDrawnForTheSnapshotWhenNoStreamIsDrawnSo) {
  profile.streams = {{1280, 720, 0, false}, {640, 480, 0, false}};
  camplatform::set_device_profile(profile);
  start();
  redrawUntilVideo();
  of::Picture pic;
  EXPECT_FALSE(of::latest_anonymized_jpeg(480, pic));
  EXPECT_EQ(g_snapshots, 0) << "nothing is drawn for a snapshot nobody wants";

  of::want_anonymized_picture();
  redraw();
  EXPECT_EQ(g_snapshots, 1);
  ASSERT_TRUE(of::latest_anonymized_jpeg(480, pic));
  EXPECT_EQ(pic.width, 480);
  // The snapshot has the application stream's 800 x 450 and is scaled by 480 / 800 = 0.6. The
  // block then covers x 12 to 36 and y 6 to 24, with (22, 14) near its middle.
  EXPECT_GT(decode(*pic.jpeg).r(22, 14), 200) << "the overlay is part of the snapshot";
  redraw();
  // The first redraw produced an anonymized picture with video, which ended the wish.
  EXPECT_EQ(g_snapshots, 1) << "drawn once per wish";
  for (const auto& info : of::streams()) EXPECT_NE(info.id, of::kSnapshotStreamId) << "no stream a viewer can ask for";

  g_anonymize = "640x480";
  of::want_anonymized_picture();
  redraw();
  EXPECT_EQ(g_snapshots, 1) << "a stream drawn anonymized anyway serves";
  ASSERT_TRUE(of::latest_anonymized_jpeg(1000, pic));
  // The earlier snapshot is still held and would be 800 wide under this limit. The stream wins
  // because a snapshot is preferred only when it is strictly newer.
  EXPECT_EQ(pic.width, 640);
}
