// Framings of a recording: where its points go, and the room and camera
// written with the framed video.
#include "app/tools/framing.h"

#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/support/test_support.h"

namespace {

using replay_tool::Framing;
using replay_tool::FramingError;

// Checks the point map alone, without any video, on a 640 x 480 recording.
TEST(Framing, PointsOfTheRecordingInTheFramedOne) {
  // Each case holds a framing, a point (u, v) of the recording, the place (nu, nv) it must move to
  // and the size of the framed picture.
  struct Case {
    const char* what;
    Framing f;
    double u, v, nu, nv;
    int outWidth, outHeight;
  } cases[] = {
      {"none", {}, 100, 200, 100, 200, 640, 480},
      {"crop", {std::array<int, 4>{40, 0, 600, 420}, 1.0, 0, 0}, 100, 200, 60, 200, 600, 420},
      {"scale about the centre", {std::nullopt, 0.5, 0, 0}, 0, 0, 160, 120, 640, 480},
      {"scale keeps the centre", {std::nullopt, 0.5, 0, 0}, 320, 240, 320, 240, 640, 480},
      {"shift", {std::nullopt, 1.0, 30, -20}, 100, 200, 130, 180, 640, 480},
      {"crop, scale, shift", {std::array<int, 4>{0, 60, 640, 420}, 0.5, 10, 0}, 320, 270, 330, 210, 640, 420},
      {"darken moves nothing", {std::nullopt, 1.0, 0, 0, 0.4}, 100, 200, 100, 200, 640, 480},
  };
  // The combined case pins down the order. Its crop turns v = 270 into 210, the centre of the 420
  // rows left, so the scale does not move it; about the recording's centre of 240 it would become
  // 225. Only the shift of 10 then acts, giving 330, 210.
  for (const Case& c : cases) {
    const replay_tool::FramingMap m = replay_tool::framing_map(c.f, 640, 480);
    double u = c.u, v = c.v;
    m.apply(u, v);
    EXPECT_DOUBLE_EQ(u, c.nu) << c.what;
    EXPECT_DOUBLE_EQ(v, c.nv) << c.what;
    EXPECT_EQ(m.outWidth, c.outWidth) << c.what;
    EXPECT_EQ(m.outHeight, c.outHeight) << c.what;
  }
  // Each framing breaks a limit: a crop 700 wide, one that is 641 wide and so both too wide and
  // odd, a scale below 0.2, and a darken value below 0.1 and one above 1.
  for (const Framing& bad : {Framing{std::array<int, 4>{0, 0, 700, 480}, 1.0, 0, 0},
                             Framing{std::array<int, 4>{0, 0, 641, 480}, 1.0, 0, 0}, Framing{std::nullopt, 0.1, 0, 0},
                             Framing{std::nullopt, 1.0, 0, 0, 0.05}, Framing{std::nullopt, 1.0, 0, 0, 1.5}})
    EXPECT_THROW(replay_tool::framing_map(bad, 640, 480), FramingError);
}

// Reads one value of a written JSON file as text, so that the room's texts and the profile's whole
// numbers can be compared the same way. The key must be present. The text is copied into the
// result before the parser frees it.
std::string member(const std::string& file, const char* key) {
  g_autoptr(JsonParser) p = json_parser_new();
  EXPECT_TRUE(json_parser_load_from_file(p, file.c_str(), nullptr)) << file;
  JsonObject* o = json_node_get_object(json_parser_get_root(p));
  JsonNode* n = json_object_get_member(o, key);
  if (json_node_get_value_type(n) == G_TYPE_STRING) return json_node_get_string(n);
  return std::to_string(json_node_get_int(n));
}

// Makes a real clip and follows one crop through all three files: the video exists, the room's
// points moved and the focal length grew.
TEST(Framing, VideoRoomAndCameraOfACrop) {
  ostrel_test::TempDir dir("framing");
  const std::string room = std::string(OSTREL_SOURCE_DIR) + "/tests/rooms/S1-640x480.json";
  const std::string video = ostrel_test::testdata("rooms/S1_Fall_14.mp4");
  // The bottom 24 rows cut off: the picture is 640 x 456, fitted into the
  // frame at 720 / 456 instead of 1.5.
  const Framing f{std::array<int, 4>{0, 0, 640, 456}, 1.0, 0, 0};
  const replay_tool::FramedClip out = replay_tool::make_framing(f, video, room, "CX-D210-LE", 4950, dir.path(), "c");
  ASSERT_TRUE(g_file_test(out.video.c_str(), G_FILE_TEST_IS_REGULAR));
  // The floor's top-left corner, 12 % 71 % of the frame: recording
  // (-4.3, 340.8) -> frame (128.0, 538.1) = 10 %, 75 %.
  EXPECT_EQ(member(out.room, "FLR_X1"), "10");
  // Height, traced: 71 % of 720 is 511.2, divided by 1.5 is row 340.8; times 720 / 456 that is
  // 538.1, or 74.7 %, rounded to 75.
  EXPECT_EQ(member(out.room, "FLR_Y1"), "75");
  EXPECT_EQ(member(out.room, "FLR_Y3"), "100");  // the bottom stays at the bottom, clamped
  EXPECT_EQ(member(out.room, "XM"), "2.00");     // sizes are kept
  // The crop is enlarged more to fill the frame, which acts like a longer lens: 4950 * 1.5789 /
  // 1.5 rounds to 5211.
  EXPECT_EQ(member(out.profile, "focal_length_um"), std::to_string(std::lround(4950 * (720.0 / 456) / 1.5)));
  // A crop that leaves a calibration corner out of the picture is refused.
  const Framing tooMuch{std::array<int, 4>{0, 0, 640, 400}, 1.0, 0, 0};
  // With 400 of 480 rows left, a corner stored below 400 / 480 = 0.833 of the frame height falls
  // outside. The stem "d" keeps this attempt's files apart from the first clip's.
  EXPECT_THROW(replay_tool::make_framing(tooMuch, video, room, "CX-D210-LE", 4950, dir.path(), "d"), FramingError);
}

// The mean luma of a video's pictures, each shrunk to 32 x 24, one a second.
double mean_luma(const std::string& video, const ostrel_test::TempDir& dir) {
  // The raw file has a fixed name, so a second call with the same directory overwrites it. That is
  // fine because each call reads it completely before returning.
  const std::string raw = dir.file("luma.raw");
  gchar* loc = g_strescape(video.c_str(), nullptr);
  gchar* out = g_strescape(raw.c_str(), nullptr);
  // GRAY8 at 32 x 24 is one byte per pixel, 768 bytes a picture with no header, so the mean of all
  // bytes is the mean over the pictures.
  const std::string desc = std::string("filesrc location=\"") + loc +
                           "\" ! decodebin ! videorate ! videoconvert ! videoscale ! "
                           "video/x-raw,format=GRAY8,width=32,height=24,framerate=1/1 ! filesink location=\"" +
                           out + "\"";
  g_free(loc);
  g_free(out);
  GstElement* p = gst_parse_launch(desc.c_str(), nullptr);
  EXPECT_NE(p, nullptr);
  // EXPECT_NE records the failure but does not stop, so the null pipeline must be left here.
  if (!p) return -1;
  gst_element_set_state(p, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(p);
  GstMessage* m =
      gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  // A timeout gives a null message and counts as a failure, like an error does.
  EXPECT_TRUE(m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS);
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  // Stopping the pipeline closes the raw file before it is read back.
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty());
  double sum = 0;
  // Read as unsigned, or bright pixels above 127 could count as negative.
  for (unsigned char c : bytes) sum += c;
  return bytes.empty() ? -1 : sum / static_cast<double>(bytes.size());
}

TEST(Framing, ADarkenedVideoKeepsItsRoomAndLosesLight) {
  ostrel_test::TempDir dir("framing-dark");
  const std::string room = std::string(OSTREL_SOURCE_DIR) + "/tests/rooms/S1-640x480.json";
  const std::string video = ostrel_test::testdata("rooms/S1_Fall_14.mp4");
  // The reference is a clip made with the default framing rather than the recording itself, so
  // both have been through the same decoder and encoder and differ only in darkening.
  const replay_tool::FramedClip plain =
      replay_tool::make_framing(Framing{}, video, room, "CX-D210-LE", 4950, dir.path(), "p");
  const replay_tool::FramedClip dark =
      replay_tool::make_framing(Framing{std::nullopt, 1.0, 0, 0, 0.4}, video, room, "CX-D210-LE", 4950, dir.path(), "d");
  // Luma 16 is black: what is above it keeps 0.4 of its height (within
  // the encoder's rounding).
  const double before = mean_luma(plain.video, dir) - 16, after = mean_luma(dark.video, dir) - 16;
  // Guards the ratio below: near black, small rounding errors would swamp it. As an example, a
  // mean of 116 is 100 above black and should fall to 56, which is 40 above it.
  ASSERT_GT(before, 20);
  EXPECT_NEAR(after / before, 0.4, 0.06);
  // Darkening does not enter the point map or the magnification, so room and camera must match
  // those of the plain clip.
  EXPECT_EQ(member(dark.room, "FLR_X1"), member(plain.room, "FLR_X1"));
  EXPECT_EQ(member(dark.profile, "focal_length_um"), member(plain.profile, "focal_length_um"));
}

}  // namespace
