// Frame sources on the real video service: read paths and turns, the
// convert-once rule, loss and return of the source, and the test stand-ins.
#include "video/VideoStreamSource.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cctype>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clock/cam_clock.h"
#include "platform/log/cam_log.h"
#include "tests/support/test_support.h"
#include "video/imgconverter.h"

namespace {

// Start of the simulated clock in microseconds; the digit separators group it by thousands.
constexpr gint64 kEpoch = 1'700'000'000'000'000;
using Picture = std::vector<uint8_t>;

// A test name from free text: letters and digits kept, the rest '_'.
[[maybe_unused]] std::string caseName(std::string s) {
  // GoogleTest accepts only letters, digits and underscores in parameter names: "quarter
  // counter-clockwise" becomes "quarter_counter_clockwise". The cast matters because isalnum is
  // undefined for negative char values.
  for (char& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

// ---------------------------------------------------------------------------
// The turns on a 2 x 3 picture whose pixel (r, c) is (10r + c, 100 + 10r + c,
// 200 + 10r + c): every pixel and every channel can be told apart.

struct Pixel {
  int r, g, b;
};
// The largest value is 200 + 10 + 2 = 212, so the casts to a byte lose nothing.
Picture twoByThree() {
  Picture p;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) {
      p.push_back(static_cast<uint8_t>(10 * r + c));
      p.push_back(static_cast<uint8_t>(100 + 10 * r + c));
      p.push_back(static_cast<uint8_t>(200 + 10 * r + c));
    }
  return p;
}

using TurnFn = void (*)(const uint8_t*, int, int, uint8_t*);

// One turn and where it must put the four corners of the source. outCols is the row length of the
// result, 2 after a quarter turn and 3 otherwise, and is needed to find a pixel in the packed
// output.
struct TurnCase {
  const char* name;
  TurnFn fn;
  int outCols;
  // destination (row, column) of source pixels (0,0), (0,2), (1,0), (1,2)
  int dest[4][2];
};

class TurnTable : public ::testing::TestWithParam<TurnCase> {};

// Looks up each corner at its expected place and checks all three channels, so a wrong position
// and a swapped channel order both fail. For the clockwise turn, source pixel (0, 2) is expected
// at (2, 1): pixel 2 * 2 + 1 = 5, byte 15, with the values 2, 102, 202.
TEST_P(TurnTable, MovesWholePixelsKeepingRGB) {
  const TurnCase c = GetParam();
  const Picture src = twoByThree();
  Picture dst(src.size(), 0);
  c.fn(src.data(), 2, 3, dst.data());
  // Same order as TurnCase::dest; the two arrays are matched by index.
  const int probes[4][2] = {{0, 0}, {0, 2}, {1, 0}, {1, 2}};
  for (int i = 0; i < 4; ++i) {
    const int sr = probes[i][0], sc = probes[i][1];
    const uint8_t* px = &dst[(c.dest[i][0] * c.outCols + c.dest[i][1]) * 3];
    EXPECT_EQ(px[0], 10 * sr + sc) << c.name << " pixel " << i;
    EXPECT_EQ(px[1], 100 + 10 * sr + sc) << c.name << " pixel " << i;
    EXPECT_EQ(px[2], 200 + 10 * sr + sc) << c.name << " pixel " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnTable,
    ::testing::Values(
        TurnCase{"copy", &VideoStreamSource::turnCopy, 3, {{0, 0}, {0, 2}, {1, 0}, {1, 2}}},
        // a quarter turn clockwise: (0, 0) lands at row 0, column 1
        TurnCase{"quarter clockwise", &VideoStreamSource::turnQuarterClockwise, 2, {{0, 1}, {2, 1}, {0, 0}, {2, 0}}},
        // counter-clockwise: (0, 0) lands at row 2, column 0
        TurnCase{"quarter counter-clockwise", &VideoStreamSource::turnQuarterCounterClockwise, 2,
                 {{2, 0}, {0, 0}, {2, 1}, {0, 1}}},
        // the half turn keeps each pixel's R, G, B order
        TurnCase{"half", &VideoStreamSource::turnHalf, 3, {{1, 2}, {1, 0}, {0, 2}, {0, 0}}}),
    [](const auto& info) { return caseName(info.param.name); });

// ---------------------------------------------------------------------------
// Independent expectations on an R x C picture.
enum class Expect { Same, Half, Clockwise, CounterClockwise, CropScale };

// Moves pixels one by one from the index formulas, without libyuv, so it can check the plane-based
// turns. In a 2 x 3 picture, clockwise takes (0, 0) to row 0, column 2 - 1 - 0 = 1 of a picture 2
// wide. CropScale is not handled here and would give an unturned copy.
Picture expectedTurn(const Picture& p, int R, int C, Expect e) {
  Picture out(p.size());
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      int dr = r, dc = c, dcols = C;
      if (e == Expect::Half) dr = R - 1 - r, dc = C - 1 - c;
      // dcols changes together with the position: the result of a quarter turn has R pixels a row.
      if (e == Expect::Clockwise) dr = c, dc = R - 1 - r, dcols = R;
      if (e == Expect::CounterClockwise) dr = C - 1 - c, dc = r, dcols = R;
      std::memcpy(&out[(static_cast<size_t>(dr) * dcols + dc) * 3], &p[(static_cast<size_t>(r) * C + c) * 3], 3);
    }
  return out;
}

// Points the video service at a recording before each test. A test that needs another clip edits
// profile_ and installs it again before it opens its source.
class SourceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = ostrel_test::use_test_profile(dir_.path());
    profile_.video.kind = "file";
    profile_.video.location = ostrel_test::testdata("rooms/S1_ADL_10.mp4");
    profile_.video.loop = false;
    camplatform::set_device_profile(profile_);
  }
  // Goes back to the real clock even when an ASSERT left the test early, so simulated time does
  // not leak into the next test.
  void TearDown() override { cam_clock_use_real(); }

  // The NV12 frame the service delivers now to a second stream of the same
  // settings (the same decoded frame: the clock is simulated).
  static std::vector<uint8_t> deliveredNV12(int height, int width, int rotation) {
    // Sends the same size, format and rotation as the VideoStreamSource constructor; if the
    // settings differed, the two streams' frames could not be compared.
    VidMap* m = vid_map_new();
    vid_map_set_uint32(m, "format", VID_FORMAT_YUV);
    vid_map_set_uint32(m, "width", static_cast<guint>(width));
    vid_map_set_uint32(m, "height", static_cast<guint>(height));
    vid_map_set_uint32(m, "rotation", static_cast<guint>(rotation));
    VidStream* s = vid_stream_new(m, nullptr, nullptr);
    g_object_unref(m);
    std::vector<uint8_t> out;
    // Any failure on the way gives an empty vector, which the caller's size check catches.
    if (s && vid_stream_attach(s, nullptr, nullptr) && vid_stream_start(s, nullptr)) {
      VidBuffer* b = vid_stream_get_buffer(s, nullptr);
      if (b) {
        const auto* d = static_cast<const uint8_t*>(vid_buffer_get_data(b));
        // Copied out before the buffer goes back to the stream.
        out.assign(d, d + vid_buffer_get_size(b));
        vid_stream_buffer_unref(s, b, nullptr);
      }
    }
    if (s) g_object_unref(s);
    return out;
  }

  ostrel_test::TempDir dir_{"vss"};
  camplatform::DeviceProfile profile_;
};

// ---------------------------------------------------------------------------
struct PathCase {
  int streamRotation;
  int height, width, rotation;
  Expect expect;
};

class ReadPathTest : public SourceFixture, public ::testing::WithParamInterface<PathCase> {};

// Builds the expected picture from the raw frame of a second stream and requires an exact match.
// The matching cases go through the plain conversion and expectedTurn, the others through the crop
// and scale function alone, which shows that their rotation has no effect.
TEST_P(ReadPathTest, RequestPicksThePathOfTheTable) {
  const PathCase c = GetParam();
  cam_clock_simulate(kEpoch);
  VideoStreamSource source(720, 1280, c.streamRotation);
  // The clock must stand still from here until getFrame returns; otherwise the second stream and
  // the source could deliver different frames.
  cam_clock_advance_us(1'000'000);
  const bool turned = c.streamRotation == 90 || c.streamRotation == 270;
  const int dw = turned ? 720 : 1280, dh = turned ? 1280 : 720;  // delivered frame
  const std::vector<uint8_t> nv12 = deliveredNV12(720, 1280, c.streamRotation);
  // Confirms the swapped sides are the right total, 1,382,400 bytes, before the data is read as a
  // dw x dh frame.
  ASSERT_EQ(nv12.size(), static_cast<size_t>(dw) * dh * 3 / 2);

  Picture expected(static_cast<size_t>(c.height) * c.width * 3);
  if (c.expect == Expect::CropScale) {
    ASSERT_TRUE(convertCropScaleU8yuvToRGB(nv12.data(), dw, dh, expected.data(), c.width, c.height));
  } else {
    Picture upright(static_cast<size_t>(dw) * dh * 3);
    convertU8yuvToRGBlibYuv(dw, dh, nv12.data(), upright.data());
    expected = expectedTurn(upright, dh, dw, c.expect);
  }
  // Without this mark the matching cases would return the black starting picture.
  source.setDirty();
  Picture out(expected.size(), 0);
  ASSERT_TRUE(source.getFrame(c.height, c.width, c.rotation, out.data()));
  EXPECT_TRUE(out == expected);
}

// The cases cover both sides of each choice in getFrame. Stream 90 with a 720 x 1280 request at 90
// is turned from the cache, while the same request at 0 has the right size but the wrong rotation
// and is cropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPathTest,
    ::testing::Values(PathCase{0, 720, 1280, 0, Expect::Same}, PathCase{0, 720, 1280, 180, Expect::Half},
                      PathCase{0, 1280, 720, 90, Expect::Clockwise},
                      PathCase{0, 1280, 720, 270, Expect::CounterClockwise},
                      PathCase{180, 720, 1280, 180, Expect::Half},
                      PathCase{0, 360, 640, 90, Expect::CropScale},    // other size: rotation ignored
                      PathCase{0, 720, 1280, 90, Expect::CropScale},   // size matches, rotation does not
                      PathCase{0, 1280, 720, 0, Expect::CropScale},
                      PathCase{90, 1280, 720, 0, Expect::Same}, PathCase{90, 1280, 720, 180, Expect::Half},
                      PathCase{90, 720, 1280, 90, Expect::Clockwise},
                      PathCase{270, 720, 1280, 270, Expect::CounterClockwise},
                      PathCase{90, 720, 1280, 0, Expect::CropScale}, PathCase{90, 512, 512, 0, Expect::CropScale}),
    [](const auto& info) {
      const PathCase& c = info.param;
      // Builds names such as stream90_720x1280_r0. Rotation and size are all part of it because
      // GoogleTest needs the names of a suite to be unique.
      return "stream" + std::to_string(c.streamRotation) + "_" + std::to_string(c.height) + "x" +
             std::to_string(c.width) + "_r" + std::to_string(c.rotation);
    });

TEST_F(SourceFixture, HalfTurnKeepsTheColoursOfTheRecording) {
  cam_clock_simulate(kEpoch);
  VideoStreamSource source(720, 1280, 0);
  cam_clock_advance_us(1'000'000);
  source.setDirty();
  // Both reads follow one setDirty and so come from one converted picture, which is what makes the
  // sums comparable.
  Picture upright(720 * 1280 * 3), half(720 * 1280 * 3);
  ASSERT_TRUE(source.getFrame(720, 1280, 0, upright.data()));
  ASSERT_TRUE(source.getFrame(720, 1280, 180, half.data()));
  // The blue tiles of the room stay blue: the channel sums are the same.
  double sumUp[3] = {}, sumHalf[3] = {};
  for (size_t i = 0; i < upright.size(); ++i) {
    sumUp[i % 3] += upright[i];
    sumHalf[i % 3] += half[i];
  }
  // The sums are whole numbers of at most 720 x 1280 x 255 = 235,008,000, which a double holds
  // exactly, so no tolerance is needed.
  for (int ch = 0; ch < 3; ++ch) EXPECT_DOUBLE_EQ(sumUp[ch], sumHalf[ch]) << ch;
  // Gives the comparison its force: with red and blue at least 5% apart, a half turn that swapped
  // them would change the sums. If the two were equal, the swap would go unnoticed.
  EXPECT_GT(sumUp[2], sumUp[0] * 1.05) << "the S1 room is blue";
}

// The areas are written as left, top, right, bottom edges. A 4:3 picture 720 high is 720 * 4 / 3 =
// 960 wide, which leaves (1280 - 960) / 2 = 160 on either side, so it runs from 160 to 1120. With
// the camera turned, the same numbers appear on the vertical axis.
TEST_F(SourceFixture, PictureAreaIsThePartOutsideTheBandsOfTheStream) {
  struct Case {
    const char* clip;
    int rotation;
    PictureArea area;
  } cases[] = {
      {"rooms/S1_ADL_10.mp4", 0, {0, 0, 1280, 720}},     // 16:9 fills the frame
      {"rooms/S1_Fall_14.mp4", 0, {160, 0, 1120, 720}},  // 4:3: bands at the sides
      {"rooms/S1_Fall_14.mp4", 90, {0, 160, 720, 1120}},  // turned camera: above and below
  };
  for (const Case& c : cases) {
    profile_.video.location = ostrel_test::testdata(c.clip);
    camplatform::set_device_profile(profile_);
    cam_clock_simulate(kEpoch);
    VideoStreamSource source(720, 1280, c.rotation);
    cam_clock_advance_us(1'000'000);
    EXPECT_FALSE(source.pictureArea()) << "nothing read yet";
    source.setDirty();
    const bool turned = c.rotation == 90;
    Picture out(720 * 1280 * 3);
    // The request swaps its sides for the turned camera so that it matches the delivered frame,
    // although the area is found for any requested size.
    ASSERT_TRUE(source.getFrame(turned ? 1280 : 720, turned ? 720 : 1280, 0, out.data()));
    ASSERT_TRUE(source.pictureArea()) << c.clip;
    EXPECT_EQ(*source.pictureArea(), c.area) << c.clip << " at " << c.rotation;
    cam_clock_use_real();
  }
}

// ---------------------------------------------------------------------------
enum class Step { Dirty, Advance, Read, ReadTurned };
// A script of marks, clock steps and reads for one source, run in order.
struct OnceCase {
  const char* name;
  std::vector<Step> steps;
  // What the last read returns: the picture of the first read (true) or a
  // newer one (false).
  bool sameAsFirst;
};

class ConvertOnceTest : public SourceFixture, public ::testing::WithParamInterface<OnceCase> {};

// Plays the script and compares the last picture read with the first. The stream starts half a
// second in, and each Advance moves it a full second, so a fresh conversion after an Advance shows
// up as a different picture.
TEST_P(ConvertOnceTest, OneConversionPerDirtyMark) {
  const OnceCase c = GetParam();
  cam_clock_simulate(kEpoch);
  VideoStreamSource source(720, 1280, 0);
  cam_clock_advance_us(500'000);
  Picture first, last(720 * 1280 * 3);
  for (Step s : c.steps) {
    if (s == Step::Dirty) source.setDirty();
    if (s == Step::Advance) cam_clock_advance_us(1'000'000);
    if (s == Step::Read || s == Step::ReadTurned) {
      Picture out(720 * 1280 * 3);
      ASSERT_TRUE(source.getFrame(720, 1280, s == Step::ReadTurned ? 180 : 0, out.data()));
      // A half turn undoes itself, so turning the picture back lets a turned read be compared with
      // an upright one.
      last = s == Step::ReadTurned ? expectedTurn(out, 720, 1280, Expect::Half) : out;
      if (first.empty()) first = last;
    }
  }
  EXPECT_EQ(last == first, c.sameAsFirst) << c.name;
}

// The second case shows that the cache holds the unturned picture and is shared by all turns. In
// the last case the second mark does convert again, but the clock has not moved, so the same frame
// comes back.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertOnceTest,
    ::testing::Values(
        OnceCase{"reads after one mark share a frame",
                 {Step::Dirty, Step::Read, Step::Advance, Step::Read}, true},
        OnceCase{"a turned read of the same cycle", {Step::Dirty, Step::Read, Step::Advance, Step::ReadTurned}, true},
        OnceCase{"a new mark fetches a new frame",
                 {Step::Dirty, Step::Read, Step::Advance, Step::Dirty, Step::Read}, false},
        OnceCase{"a mark without a new frame", {Step::Dirty, Step::Read, Step::Dirty, Step::Read}, true}),
    [](const auto& info) { return caseName(info.param.name); });

TEST_F(SourceFixture, ReadBeforeAnyMarkGivesTheEmptyPicture) {
  cam_clock_simulate(kEpoch);
  VideoStreamSource source(720, 1280, 0);
  // Filled with 99 so that the zeros found afterwards must have been written by getFrame, not left
  // over.
  Picture out(720 * 1280 * 3, 99);
  ASSERT_TRUE(source.getFrame(720, 1280, 0, out.data()));
  EXPECT_EQ(out, Picture(out.size(), 0));
}

TEST_F(SourceFixture, RefusedStreamThrowsAndLogsTheComposedMessage) {
  camplatform::log_capture_start();
  std::string what;
  try {
    // 45 is not a quarter turn, and the expected text shows that the stream is refused at
    // creation, before attach or start.
    VideoStreamSource source(720, 1280, 45);
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  // The thrown text and the logged text must be the same string. The checks below also catch the
  // case where nothing was thrown and what is still empty.
  EXPECT_TRUE(camplatform::log_contains(LOG_ERR, what));
  camplatform::log_capture_stop();
  EXPECT_EQ(what.rfind("VideoStreamSource::VideoStreamSource error :Failed to create new VID stream from settings. ",
                       0),
            0u)
      << what;
  EXPECT_NE(what.find("rotation 45"), std::string::npos) << what;
}

TEST_F(SourceFixture, StartLogsTheEffectiveSettings) {
  cam_clock_simulate(kEpoch);
  camplatform::log_capture_start();
  { VideoStreamSource source(720, 1280, 90); }
  // The size is logged as requested, 1280x720, even though a stream at rotation 90 delivers frames
  // 720 wide and 1280 high.
  EXPECT_TRUE(camplatform::log_contains(LOG_INFO, "Starting stream: VID_FORMAT_YUV, 1280x720, rotation 90, 29 fps"));
  EXPECT_TRUE(camplatform::log_contains(LOG_INFO, "Successfully created VideoStreamSource instance"));
  camplatform::log_capture_stop();
}

// ---------------------------------------------------------------------------
// Source loss and return, live: a short recording that ends without looping,
// is removed, and comes back.

bool writeClip(const std::string& path, int frames) {
  // Encodes a test pattern to a motion JPEG AVI of 320 x 240 at 10 frames a second, so 15 frames
  // last 1.5 s. It is written under a temporary name and renamed at the end, so a reader of path
  // never sees a half-written recording.
  gst_init(nullptr, nullptr);
  const std::string tmp = path + ".part";
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* src = gst_element_factory_make("videotestsrc", nullptr);
  GstElement* caps = gst_element_factory_make("capsfilter", nullptr);
  GstElement* enc = gst_element_factory_make("jpegenc", nullptr);
  GstElement* mux = gst_element_factory_make("avimux", nullptr);
  GstElement* sink = gst_element_factory_make("filesink", nullptr);
  if (!pipeline || !src || !caps || !enc || !mux || !sink) return false;
  g_object_set(src, "num-buffers", frames, "pattern", 18 /* ball */, nullptr);
  GstCaps* c = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, 320, "height", G_TYPE_INT, 240, "framerate",
                                   GST_TYPE_FRACTION, 10, 1, nullptr);
  g_object_set(caps, "caps", c, nullptr);
  // The filter holds its own reference to the caps, so this one can go.
  gst_caps_unref(c);
  g_object_set(sink, "location", tmp.c_str(), nullptr);
  // The bin takes ownership of the elements, so releasing the pipeline below releases them too.
  gst_bin_add_many(GST_BIN(pipeline), src, caps, enc, mux, sink, nullptr);
  bool ok = gst_element_link_many(src, caps, enc, mux, sink, nullptr);
  ok = ok && gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  GstBus* bus = gst_element_get_bus(pipeline);
  // Waits for the end of the stream or an error. After 20 s without either, msg is null and the
  // clip counts as failed.
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ok = ok && msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
  if (msg) gst_message_unref(msg);
  gst_object_unref(bus);
  // The pipeline has to be in the NULL state before its last reference is dropped; this also
  // closes the file ahead of the rename.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Reads every 100 ms until getFrame gives `want` or timeout_s pass.
bool readUntil(VideoStreamSource& source, bool want, double timeout_s) {
  Picture out(240 * 320 * 3);
  // Ten tries for each second of timeout_s, so 10 gives 100 reads. The time spent inside getFrame
  // comes on top.
  for (int i = 0; i < timeout_s * 10; ++i) {
    source.setDirty();
    if (source.getFrame(240, 320, 0, out.data()) == want) return true;
    g_usleep(100'000);
  }
  return false;
}

// Runs on the real clock because it waits for the service to notice files that appear, end and
// vanish. One source lives through all of it, which shows that a lost recording needs no new
// VideoStreamSource.
TEST_F(SourceFixture, ReadsFailWhileTheSourceIsGoneAndSucceedWhenItReturns) {
  const std::string clip = dir_.file("ward.avi");
  profile_.video.location = clip;
  camplatform::set_device_profile(profile_);
  camplatform::log_capture_start();
  VideoStreamSource source(240, 320, 0);  // the recording is not there yet
  Picture out(240 * 320 * 3);
  source.setDirty();
  // Opening succeeds without the recording; its absence shows only when a frame is read.
  EXPECT_FALSE(source.getFrame(240, 320, 0, out.data()));
  EXPECT_TRUE(camplatform::log_contains(LOG_ERR, "VideoStreamSource::getFrame failed to get VID buffer. "));
  EXPECT_TRUE(camplatform::log_contains(LOG_ERR, "ward.avi) cannot be read"));

  ASSERT_TRUE(writeClip(clip, 15));
  EXPECT_TRUE(readUntil(source, true, 10)) << "frames after the recording appeared";

  // 1.5 s of video that does not loop: then reads fail because it ended.
  camplatform::log_capture_start();
  EXPECT_TRUE(readUntil(source, false, 10)) << "failure after the end";
  EXPECT_TRUE(camplatform::log_contains(LOG_ERR, "ward.avi) ended"));
  std::remove(clip.c_str());
  g_usleep(700'000);
  // No setDirty is needed for this to fail: getFrame asks the service for a buffer before it looks
  // at the cache, so the picture kept from earlier reads is not served.
  EXPECT_FALSE(source.getFrame(240, 320, 0, out.data()));

  ASSERT_TRUE(writeClip(clip, 15));
  EXPECT_TRUE(readUntil(source, true, 10)) << "frames after the recording came back";
  camplatform::log_capture_stop();
}

// ---------------------------------------------------------------------------
TEST(ConstantStreamSourceTest, FillsEveryByteWhateverTheRotation) {
  ConstantStreamSource source(77);
  for (int rotation : {0, 90, 180, 270}) {
    Picture out(5 * 7 * 3, 0);
    ASSERT_TRUE(source.getFrame(5, 7, rotation, out.data()));
    EXPECT_EQ(out, Picture(out.size(), 77));
  }
}

// What lies in the file, what is requested, and the outcome. logged is a part of the expected
// error text, or null when no message is checked.
struct FileCase {
  const char* name;
  int fileBytes;  // -1: no file
  int reqHeight, reqWidth;
  bool result;
  const char* logged;
};

class BinaryFileTest : public ::testing::TestWithParam<FileCase> {};

// The source is always 4 x 6, that is 72 bytes. A request with rotation 90 must still return the
// bytes in file order, which shows that the rotation is ignored.
TEST_P(BinaryFileTest, ServesItsOwnSizeOnly) {
  const FileCase c = GetParam();
  ostrel_test::TempDir dir("raw");
  const std::string path = dir.file("picture.rgb");
  if (c.fileBytes >= 0) {
    std::ofstream f(path, std::ios::binary);
    // The picture has 72 bytes, fewer than 251, so all its values differ and a shifted or
    // reordered copy would be seen.
    for (int i = 0; i < c.fileBytes; ++i) f.put(static_cast<char>(i % 251));
  }
  camplatform::log_capture_start();
  ImageFromBinaryFileSource source(4, 6, path);
  Picture out(static_cast<size_t>(c.reqHeight) * c.reqWidth * 3, 0);
  EXPECT_EQ(source.getFrame(c.reqHeight, c.reqWidth, 90, out.data()), c.result) << c.name;
  if (c.logged) {
    EXPECT_TRUE(camplatform::log_contains(LOG_ERR, c.logged)) << c.name;
  }
  camplatform::log_capture_stop();
  if (c.result) {
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i % 251) << i;
  }
}

// The 6 x 4 request needs 72 bytes as well, so only the comparison of the dimensions can refuse
// it. The missing and the short file are logged on loading, and the read then fails because no
// picture is held.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryFileTest,
    ::testing::Values(
        FileCase{"own size", 72, 4, 6, true, nullptr},
        FileCase{"other size", 72, 6, 4, false,
                 "ImageFromBinaryFileSource::getFrame mismatch in image dimensions. Expect 6 == 4 and 4 == 6 "},
        FileCase{"missing file", -1, 4, 6, false, "cannot open"},
        FileCase{"short file", 50, 4, 6, false, "holds 50 bytes, 72 needed"}),
    [](const auto& info) { return caseName(info.param.name); });

}  // namespace
