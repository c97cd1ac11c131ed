// People on real pictures: the four runs, fusion and validation against
// the golden expectations in pose/testdata, and the ostrel-pose tool.
#include "pose/picture/picture_pose.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <cmath>
#include <fstream>
#include <memory>

#include "app/state/app_state.h"
#include "tests/support/test_support.h"

namespace {

// Used twice: passed to fusion as an argument, and put into g_CalibrationParams before each test.
constexpr float kSensitivity = 0.2f;
// A keypoint may lie this fraction of the person's size from where it is.
constexpr double kTolerance = 0.1;

// One person of a golden file, with keypoints in pixels of the original picture. Only the parts
// listed there are compared.
struct ExpectedPerson {
  bool lying = false;
  std::map<BodyPart, std::pair<double, double>> keypoints;
};

// An empty video name means the still is used; time is in seconds and is read only along with a
// video.
struct Golden {
  std::string name;
  std::string picture;  // still, or
  std::string video;    // video frame at time
  double time = 0;
  std::vector<ExpectedPerson> people;
};

// An unknown name records a failure without stopping, so the returned Nose only lets the reading
// finish; the test fails regardless.
BodyPart partByName(const std::string& name) {
  for (BodyPart b : BodyParts)
    if (bodyPartToName(b) == name) return b;
  ADD_FAILURE() << "unknown body part " << name;
  return Nose;
}

// Strings from json-glib belong to the parser's tree and are copied into the Golden before the
// parser is released. If the file cannot be parsed, the failure is recorded and a Golden with just
// its name comes back.
Golden readGolden(const std::string& name) {
  Golden g;
  g.name = name;
  const std::string path = std::string(OSTREL_SOURCE_DIR) + "/pose/testdata/" + name + ".json";
  JsonParser* parser = json_parser_new();
  GError* error = nullptr;
  if (!json_parser_load_from_file(parser, path.c_str(), &error)) {
    ADD_FAILURE() << path << ": " << error->message;
    g_clear_error(&error);
    g_object_unref(parser);
    return g;
  }
  JsonObject* root = json_node_get_object(json_parser_get_root(parser));
  if (json_object_has_member(root, "picture")) g.picture = json_object_get_string_member(root, "picture");
  if (json_object_has_member(root, "video")) {
    g.video = json_object_get_string_member(root, "video");
    g.time = json_object_get_double_member(root, "time");
  }
  JsonArray* people = json_object_get_array_member(root, "people");
  for (guint i = 0; i < json_array_get_length(people); ++i) {
    JsonObject* p = json_array_get_object_element(people, i);
    ExpectedPerson e;
    e.lying = json_object_get_boolean_member(p, "lying");
    JsonObject* k = json_object_get_object_member(p, "keypoints");
    // The list is the caller's but the names in it belong to the JSON object, so g_list_free
    // releases the list alone.
    GList* names = json_object_get_members(k);
    for (GList* n = names; n; n = n->next) {
      JsonArray* xy = json_object_get_array_member(k, static_cast<const char*>(n->data));
      e.keypoints[partByName(static_cast<const char*>(n->data))] = {json_array_get_double_element(xy, 0),
                                                                    json_array_get_double_element(xy, 1)};
    }
    g_list_free(names);
    g.people.push_back(e);
  }
  g_object_unref(parser);
  return g;
}

// The two estimators are static, so the models load once for the suite and not again for each
// picture. The chip types and the validator's file name are globals and are set before anything
// that reads them is created.
class PicturePoseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new ostrel_test::TempDir("pose-pic");
    ostrel_test::use_test_profile(dir->path());
    g_InitialParams.l_InferChipType = INFER_CHIP_TFLITE_NPU;
    g_InitialParams.l_validatorChipType = INFER_CHIP_TFLITE_NPU;
    g_InitialParams.s_validatorModelFileName = "movenet_single_pose_thunder_ptq.tflite";
    // The expectations were taken at the analysis frame's own size.
    ns = new BodypixPoseEstimator(ostrel_test::pose_models_dir("1280x720") +
                                  "bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite");
    ew = new BodypixPoseEstimator(ostrel_test::pose_models_dir("1280x720") +
                                  "bodypix_mobilenet_v1_075_720_1280_16_per_tensor_quant.tflite");
  }
  static void TearDownTestSuite() {
    // The estimators go first, while the profile directory they were created under still exists.
    delete ns;
    delete ew;
    delete dir;
  }
  void SetUp() override {
    g_IsDevMode = false;
    ASSERT_TRUE(ostrel_test::models_installed());
    g_CalibrationParams.f_Sensitivity = kSensitivity;
  }

  static ostrel_test::TempDir* dir;
  static BodypixPoseEstimator* ns;
  static BodypixPoseEstimator* ew;
};
ostrel_test::TempDir* PicturePoseTest::dir = nullptr;
BodypixPoseEstimator* PicturePoseTest::ns = nullptr;
BodypixPoseEstimator* PicturePoseTest::ew = nullptr;

class GoldenPictures : public PicturePoseTest, public ::testing::WithParamInterface<const char*> {};

// Checks the head count first, then pairs each expected person with the nearest found one, and
// finally compares keypoints and rotation.
TEST_P(GoldenPictures, EachPersonOnceAtTheRightPlace) {
  const Golden g = readGolden(GetParam());
  RgbPicture picture;
  std::string error;
  const bool loaded = g.video.empty() ? loadPicture(ostrel_test::testdata(g.picture), picture, error)
                                      : loadVideoFrame(ostrel_test::testdata(g.video), g.time, picture, error);
  ASSERT_TRUE(loaded) << error;

  // Two separate fits, because the validator gets a larger frame of its own. People are measured
  // in the 1280 x 720 frame, so fit, not hqFit, maps them back.
  PictureFit fit, hqFit;
  PictureFrameSource frame(fitPicture(picture, 1280, 720, fit));
  PictureFrameSource hq(fitPicture(picture, 1920, 1080, hqFit));
  Validator validator;
  ASSERT_TRUE(validator.init(g_app_name, 0, &hq));
  Skeletons people;
  ASSERT_TRUE(estimatePeople(*ns, *ew, frame, kSensitivity, &validator, 1280, 720, people));
  ASSERT_EQ(people.size(), g.people.size()) << peopleToJson(people, fit);

  // Undoes the letterbox: with offset 160 and scale 1.5, frame x 400 is picture x (400 - 160) /
  // 1.5 = 160.
  auto inPicture = [&](const Point& p) {
    return std::pair<double, double>((p.x - fit.offsetX) / fit.scale, (p.y - fit.offsetY) / fit.scale);
  };
  std::vector<bool> taken(people.size(), false);
  for (const ExpectedPerson& e : g.people) {
    // The extremes start inverted so that the first keypoint sets all four. The tolerance then
    // grows with the person: keypoints spanning 100 x 300 pixels allow 30 pixels of error.
    double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
    for (const auto& [b, xy] : e.keypoints) {
      minX = std::min(minX, xy.first);
      maxX = std::max(maxX, xy.first);
      minY = std::min(minY, xy.second);
      maxY = std::max(maxY, xy.second);
    }
    const double tolerance = kTolerance * std::max(maxX - minX, maxY - minY);
    // Averages over the expected parts. A part the skeleton lacks makes at() throw, so it fails
    // the test instead of being passed over.
    auto meanDistance = [&](const Skeleton& s) {
      double sum = 0;
      for (const auto& [b, xy] : e.keypoints) {
        const auto [x, y] = inPicture(s.keypoints.at(b).point);
        sum += std::hypot(x - xy.first, y - xy.second);
      }
      return sum / e.keypoints.size();
    };
    // Starting at index 0 is valid: the counts were asserted equal, and this loop body runs only
    // when at least one person is expected.
    size_t best = 0;
    for (size_t i = 1; i < people.size(); ++i)
      if (meanDistance(people[i]) < meanDistance(people[best])) best = i;
    // With equal counts and no found person taken twice, each found person ends up matched as
    // well, so duplicates and strays cannot slip through.
    ASSERT_FALSE(taken[best]) << "two expected people matched one found";
    taken[best] = true;
    const Skeleton& s = people[best];
    for (const auto& [b, xy] : e.keypoints) {
      const auto [x, y] = inPicture(s.keypoints.at(b).point);
      EXPECT_LT(std::hypot(x - xy.first, y - xy.second), tolerance)
          << bodyPartToName(b) << " at " << x << "," << y << " expected " << xy.first << "," << xy.second;
    }
    // Starts at a value that neither branch below accepts, so a getRotation that returned true
    // without setting it would still fail.
    int rotation = -5;
    ASSERT_TRUE(s.getRotation(rotation));
    if (e.lying) {
      EXPECT_TRUE(rotation == 90 || rotation == 270) << rotation;
      // Found by a turned run (alone or merged with an upright one).
      EXPECT_NE(s.detectorRotation, 0);
    } else {
      EXPECT_EQ(rotation, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, GoldenPictures,
                         ::testing::Values("basketball1", "S1_ADL_10", "S4_ADL_21", "S4_Fall_02"));

// Each pixel's first byte is a multiple of ten, so the rows read 0 10 20 and 30 40 50. A clockwise
// turn makes the top row 30 0, and a counter-clockwise one puts 20 at the top left. The half turn
// reverses the pixels but keeps the channel order within each.
TEST(PictureSource, TurnsLikeTheStreamSource) {
  RgbPicture p;
  p.width = 3;
  p.height = 2;
  p.pixels = {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52};
  PictureFrameSource s(p);
  std::vector<uint8_t> out(18);
  ASSERT_TRUE(s.getFrame(2, 3, 0, out.data()));
  EXPECT_EQ(out, p.pixels);
  ASSERT_TRUE(s.getFrame(2, 3, 180, out.data()));
  EXPECT_EQ(out, (std::vector<uint8_t>{50, 51, 52, 40, 41, 42, 30, 31, 32, 20, 21, 22, 10, 11, 12, 0, 1, 2}));
  // Clockwise: the bottom-left pixel goes to the top left.
  ASSERT_TRUE(s.getFrame(3, 2, 90, out.data()));
  EXPECT_EQ(out[0], 30);
  EXPECT_EQ(out[3], 0);
  ASSERT_TRUE(s.getFrame(3, 2, 270, out.data()));
  EXPECT_EQ(out[0], 20);
  // The unturned request with exchanged sides and the 45 degree one must both be refused.
  EXPECT_FALSE(s.getFrame(3, 2, 0, out.data()));
  EXPECT_FALSE(s.getFrame(2, 3, 45, out.data()));
}

// The ratios are 2.0 across and 1.5 down, so the picture becomes 960 x 720 and covers columns 160
// to 1119. On row 100, column 100 lies in the left band and column 640 inside the picture.
TEST(PictureFit, LetterboxKeepsAspect) {
  RgbPicture p;
  p.width = 640;
  p.height = 480;
  p.pixels.assign(640 * 480 * 3, 200);
  PictureFit fit;
  const RgbPicture f = fitPicture(p, 1280, 720, fit);
  EXPECT_DOUBLE_EQ(fit.scale, 1.5);
  EXPECT_DOUBLE_EQ(fit.offsetX, 160);
  EXPECT_DOUBLE_EQ(fit.offsetY, 0);
  EXPECT_EQ(f.pixels[(100 * 1280 + 100) * 3], 0);    // black band
  EXPECT_EQ(f.pixels[(100 * 1280 + 640) * 3], 200);  // picture
}

TEST(PictureLoad, BadFilesAreClearErrors) {
  ostrel_test::TempDir dir("pose-load");
  std::ofstream(dir.file("x.png")) << "not a picture";
  RgbPicture p;
  std::string error;
  EXPECT_FALSE(loadPicture(dir.file("missing.png"), p, error));
  EXPECT_NE(error.find("missing.png"), std::string::npos);
  EXPECT_FALSE(loadPicture(dir.file("x.png"), p, error));
  EXPECT_NE(error.find("not a picture"), std::string::npos);
  // Only the refusal is checked here, as either of the loader's messages for an unreadable file
  // would do.
  EXPECT_FALSE(loadVideoFrame(dir.file("x.png"), 0.0, p, error));
  // The clip opens but runs out of frames long before 1000 s, so this reaches the read loop's own
  // message.
  EXPECT_FALSE(loadVideoFrame(ostrel_test::testdata("rooms/S1_ADL_10.mp4"), 1000.0, p, error));
  EXPECT_NE(error.find("ends before"), std::string::npos) << error;
}

// The installer's tool, as a process with its own device profile.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the tool and waits for it to end. argv holds bare pointers into exe and args, so those
// strings must stay alive and unchanged until the spawn returns, and the list must end in a null.
ToolRun runTool(const std::vector<std::string>& args, const std::string& profile) {
  std::vector<gchar*> argv;
  const std::string exe = std::string(OSTREL_BINARY_DIR) + "/ostrel-pose";
  argv.push_back(const_cast<gchar*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gchar** env = g_get_environ();
  // g_environ_setenv may move the array, so its return value replaces the old pointer.
  env = g_environ_setenv(env, "CAM_DEVICE_PROFILE", profile.c_str(), TRUE);
  gchar *out = nullptr, *err = nullptr;
  gint status = -1;
  GError* error = nullptr;
  ToolRun r;
  if (g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error)) {
    // The raw value is a wait status, not an exit code. A tool ended by a signal gives -1, the
    // same as one that could not be started; in the latter case err holds the reason.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = out ? out : "";
    r.err = err ? err : "";
  } else {
    r.err = error->message;
    g_clear_error(&error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(env);
  return r;
}

// Covers the tool's three exit codes: 0 with JSON on standard output, 1 with the file named on
// standard error when the picture cannot be read, and 2 when no argument is given.
TEST(PoseTool, PrintsPeopleInPicturePixels) {
  ostrel_test::TempDir dir("pose-tool");
  const std::string profile = dir.file("profile.json");
  std::ofstream(profile) << "{\"state_dir\": \"" << dir.file("state") << "\", \"package_dir\": \""
                         << ostrel_test::package_dir() << "\"}";
  const ToolRun r = runTool({ostrel_test::testdata("stills/basketball1.png")}, profile);
  ASSERT_EQ(r.status, 0) << r.err;

  JsonParser* parser = json_parser_new();
  ASSERT_TRUE(json_parser_load_from_data(parser, r.out.c_str(), -1, nullptr)) << r.out;
  JsonArray* people = json_object_get_array_member(json_node_get_object(json_parser_get_root(parser)), "people");
  ASSERT_GE(json_array_get_length(people), 1u) << r.out;
  // Set when some nose lies within 15 pixels of (95, 114). Coordinates left in the analysis frame
  // would put that nose near (302, 171), so a missing conversion is caught.
  bool leftPerson = false;
  for (guint i = 0; i < json_array_get_length(people); ++i) {
    JsonObject* p = json_array_get_object_element(people, i);
    EXPECT_TRUE(json_object_has_member(p, "score"));
    EXPECT_TRUE(json_object_has_member(p, "rotation"));
    EXPECT_EQ(json_array_get_length(json_object_get_array_member(p, "box")), 4u);
    JsonObject* k = json_object_get_object_member(p, "keypoints");
    EXPECT_EQ(json_object_get_size(k), 17u);
    for (BodyPart b : BodyParts) EXPECT_TRUE(json_object_has_member(k, bodyPartToName(b).c_str()));
    JsonArray* nose = json_object_get_array_member(k, "Nose");
    // Coordinates are in the 640 x 480 picture, not in the analysis frame.
    if (std::hypot(json_array_get_double_element(nose, 0) - 95, json_array_get_double_element(nose, 1) - 114) < 15)
      leftPerson = true;
  }
  EXPECT_TRUE(leftPerson) << r.out;
  g_object_unref(parser);

  const ToolRun bad = runTool({dir.file("missing.png")}, profile);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("missing.png"), std::string::npos) << bad.err;
  EXPECT_EQ(runTool({}, profile).status, 2);
}

}  // namespace
