#include "pose/bodypix_pose_estimator.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "app/state/app_state.h"
#include "platform/clock/cam_clock.h"
#include "platform/log/cam_log.h"
#include "pose/picture/picture_pose.h"
#include "video/VideoStreamSource.h"
#include "tests/support/test_support.h"

namespace {

const std::string kLandscape = "bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite";
const std::string kPortrait = "bodypix_mobilenet_v1_075_720_1280_16_per_tensor_quant.tflite";
const std::string kMovenet = "movenet_single_pose_thunder_ptq.tflite";

TEST(Dequantizer, SignedDifferenceTimesBothScales) {
  const Dequantizer d(210, 0.5f, 0.25f);
  EXPECT_FLOAT_EQ(d._scale, 0.125f);
  EXPECT_FLOAT_EQ(d(210), 0.0f);
  EXPECT_FLOAT_EQ(d(0), -26.25f);
  EXPECT_FLOAT_EQ(d(255), 5.625f);
}

TEST(PoseEstimatorMath, TurnBack) {
  struct Case {
    int rotation, w, h;
    float y, x, ny, nx;
  } cases[] = {
      {90, 720, 1280, 100, 700, 20, 100},
      {180, 1280, 720, 0, 0, 720, 1280},
      {270, 720, 1280, 100, 700, 700, 1180},
      {0, 1280, 720, 5, 6, 5, 6},
  };
  for (const auto& c : cases) {
    float yx[2] = {c.y, c.x};
    BodypixPoseEstimator::turnBack(yx, 1, c.rotation, c.w, c.h);
    EXPECT_FLOAT_EQ(yx[0], c.ny) << c.rotation;
    EXPECT_FLOAT_EQ(yx[1], c.nx) << c.rotation;
  }
}

TEST(PoseEstimatorMath, ScaleToFrameKeepsPixelCentres) {
  struct Case {
    int mw, mh, fw, fh;
    float y, x, ny, nx;
  } cases[] = {
      {1280, 720, 1280, 720, 5, 6, 5, 6},           // the frame itself: unchanged
      {512, 288, 1280, 720, -0.5f, -0.5f, -0.5f, -0.5f},  // the picture's corner is the frame's
      {512, 288, 1280, 720, 287.5f, 511.5f, 719.5f, 1279.5f},
      {288, 512, 720, 1280, 100, 10, 250.75f, 25.75f},   // portrait
      {640, 368, 1280, 720, 183.5f, 319.5f, 359.5f, 639.5f},  // centre, unequal scales
  };
  for (const auto& c : cases) {
    float yx[2] = {c.y, c.x};
    BodypixPoseEstimator::scaleToFrame(yx, 1, c.mw, c.mh, c.fw, c.fh);
    EXPECT_FLOAT_EQ(yx[0], c.ny) << c.mw << "x" << c.mh;
    EXPECT_FLOAT_EQ(yx[1], c.nx) << c.mw << "x" << c.mh;
  }
}

TEST(PoseEstimatorMath, KeypointsInTheBandsAroundThePictureAreDropped) {
  // A 640 x 480 picture fitted into the 1280 x 720 frame: x 160..1119.
  const PictureArea picture{160, 0, 1120, 720};
  struct Case {
    float y, x;
    bool kept;
    float ny, nx;  // where a dropped point goes
  } cases[] = {
      {300, 160, true, 300, 160},       // the picture's first column
      {300, 1119.9f, true, 300, 1119.9f},  // inside its last column
      {300, 159.9f, false, 300, 160},   // the band's last column
      {300, 40, false, 300, 160},       // deep in the left band
      {719.5f, 1180, false, 719, 1119},  // right band, below the frame's last row
      {-0.5f, 500, true, -0.5f, 500},   // above the first row but in its pixel
  };
  for (const auto& c : cases) {
    float yx[2] = {c.y, c.x};
    float score = 0.7f;
    BodypixPoseEstimator::dropOutsidePicture(yx, &score, 1, picture);
    EXPECT_FLOAT_EQ(score, c.kept ? 0.7f : 0.0f) << c.x << "," << c.y;
    EXPECT_FLOAT_EQ(yx[0], c.ny) << c.x << "," << c.y;
    EXPECT_FLOAT_EQ(yx[1], c.nx) << c.x << "," << c.y;
  }
}

TEST(PoseEstimatorMath, PoseCountCut) {
  float scores[20] = {0.9f, 0.5f, 0.05f};
  EXPECT_EQ(BodypixPoseEstimator::countPoses(scores, 3, 0.1f), 2);
  float none[20] = {};
  EXPECT_EQ(BodypixPoseEstimator::countPoses(none, 0, 0.1f), 0);
  float exact[20] = {0.1f, 0.1f};
  EXPECT_EQ(BodypixPoseEstimator::countPoses(exact, 2, 0.1f), 2);
}

// The models of the package (at the input size the package chose) and the
// models that take the analysis frame at its own size.
class PoseEstimatorTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ostrel_test::use_test_profile(dir.path());
    g_InitialParams.l_InferChipType = INFER_CHIP_TFLITE_NPU;
    g_IsDevMode = false;
    ASSERT_TRUE(ostrel_test::models_installed());
  }
  std::string model(const std::string& name) const {
    if (name == kMovenet || GetParam() == "package") return ostrel_test::package_dir() + name;
    return ostrel_test::pose_models_dir(GetParam()) + name;
  }
  ostrel_test::TempDir dir{"pose-est"};
};

TEST_P(PoseEstimatorTest, ConstructionFailuresAreClearErrors) {
  {
    std::ofstream(dir.file("empty.tflite"));
    std::ofstream(dir.file("text.tflite")) << "this is not a model\n";
    std::ifstream in(model(kLandscape), std::ios::binary);
    std::vector<char> head(4096);
    in.read(head.data(), head.size());
    std::ofstream(dir.file("truncated.tflite"), std::ios::binary).write(head.data(), in.gcount());
  }
  struct Case {
    std::string path;
    inferChip chip;
    std::string text;
  } cases[] = {
      {dir.file("missing.tflite"), INFER_CHIP_TFLITE_NPU, "Failed to open model file " + dir.file("missing.tflite") + ". "},
      {dir.file("empty.tflite"), INFER_CHIP_TFLITE_NPU, "Failed to load model " + dir.file("empty.tflite") + ". "},
      {dir.file("text.tflite"), INFER_CHIP_TFLITE_NPU, "Failed to load model "},
      {dir.file("truncated.tflite"), INFER_CHIP_TFLITE_NPU, "Failed to load model "},
      {model(kLandscape), INFER_CHIP_INVALID, "Failed to load model "},
      // A model of other tensors: one output instead of six.
      {model(kMovenet), INFER_CHIP_TFLITE_NPU, "outputs, expected 1 and 6"},
  };
  for (const auto& c : cases) {
    g_InitialParams.l_InferChipType = c.chip;
    camplatform::log_capture_start();
    std::string what;
    try {
      BodypixPoseEstimator e(c.path);
      ADD_FAILURE() << "constructed from " << c.path;
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    const std::string expectedStart = std::string("BodypixPoseEstimator::BodypixPoseEstimator error:");
    EXPECT_EQ(what.rfind(expectedStart, 0), 0u) << what;
    EXPECT_NE(what.find(c.text), std::string::npos) << what;
    EXPECT_TRUE(camplatform::log_contains(LOG_ERR, what)) << what;
    camplatform::log_capture_stop();
  }
}

TEST(Dequantizer, Constants) {
  EXPECT_FLOAT_EQ(heatmapDequantizer(210), 0.0f);
  EXPECT_NEAR(heatmapDequantizer(0), -17.166f, 1e-3);
  EXPECT_NEAR(heatmapDequantizer(255), 3.678f, 1e-3);
  EXPECT_NEAR(shortOffsetDequantizer._scale, 0.0460512713f, 1e-9);
  EXPECT_NEAR(midOffsetDequantizer._scale, 0.0900442600f, 1e-9);
  EXPECT_FLOAT_EQ(shortOffsetDequantizer(143), 0.0460512713f);
  EXPECT_FLOAT_EQ(midOffsetDequantizer(122), -0.0900442600f);
}

// The package's models declare the quantisation the estimator reads them
// with, so both load.
TEST_P(PoseEstimatorTest, PackageModelsDeclareTheQuantisationTheEstimatorReads) {
  for (const std::string& name : {kLandscape, kPortrait}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(BodypixPoseEstimator e(model(name)));
  }
}

class FailingSource : public ImageFrameSource {
 public:
  bool getFrame(int, int, int, uint8_t*) override { return false; }
};

TEST_P(PoseEstimatorTest, FrameFailureFailsTheRun) {
  BodypixPoseEstimator e(model(kLandscape));
  int w = 0, h = 0;
  e.getFrameSize(w, h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  e.getModelSize(w, h);
  EXPECT_EQ(e.gridWidth(), w / 16 + 1);
  EXPECT_EQ(e.gridHeight(), h / 16 + 1);
  if (GetParam() == "1280x720") {
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    EXPECT_EQ(e.gridWidth(), 81);
    EXPECT_EQ(e.gridHeight(), 46);
    EXPECT_FLOAT_EQ(e.nmsRadiusCells(), 2.0f);
  }
  BodypixPoseEstimator portrait(model(kPortrait));
  portrait.getFrameSize(w, h);
  EXPECT_EQ(w, 720);
  EXPECT_EQ(h, 1280);
  FailingSource source;
  camplatform::log_capture_start();
  EXPECT_FALSE(e.runModel(source, 0));
  EXPECT_TRUE(camplatform::log_contains(LOG_ERR, "BodypixPoseEstimator::runModel Unable to getFrame"));
  camplatform::log_capture_stop();
}

TEST_P(PoseEstimatorTest, RunTimesCoverTheLastRunOnly) {
  cam_clock_use_real();
  BodypixPoseEstimator e(model(kLandscape));
  ConstantStreamSource grey(128);
  ASSERT_TRUE(e.runModel(grey, 180));
  EXPECT_GE(e.lastRunTimes().frameUs, 0);
  EXPECT_GT(e.lastRunTimes().inferUs, 0);
  EXPECT_GE(e.lastRunTimes().decodeUs, 0);
  FailingSource source;
  camplatform::log_capture_start();
  EXPECT_FALSE(e.runModel(source, 0));
  camplatform::log_capture_stop();
  EXPECT_EQ(e.lastRunTimes().inferUs, 0) << "a run that got no frame made no inference";
  EXPECT_EQ(e.lastRunTimes().decodeUs, 0);
}

// The picture turned by a quarter or half turn, and where a pixel of the
// picture lands in it.
RgbPicture turnPicture(const RgbPicture& p, int rotation) {
  RgbPicture out;
  out.pixels.resize(p.pixels.size());
  const bool quarter = rotation == 90 || rotation == 270;
  out.width = quarter ? p.height : p.width;
  out.height = quarter ? p.width : p.height;
  if (rotation == 90) VideoStreamSource::turnQuarterClockwise(p.pixels.data(), p.height, p.width, out.pixels.data());
  if (rotation == 270)
    VideoStreamSource::turnQuarterCounterClockwise(p.pixels.data(), p.height, p.width, out.pixels.data());
  if (rotation == 180) VideoStreamSource::turnHalf(p.pixels.data(), p.height, p.width, out.pixels.data());
  return out;
}

void turnPoint(double& x, double& y, int rotation, int w, int h) {
  const double ox = x, oy = y;
  if (rotation == 90) {
    x = h - 1 - oy;
    y = ox;
  } else if (rotation == 270) {
    x = oy;
    y = w - 1 - ox;
  } else if (rotation == 180) {
    x = w - 1 - ox;
    y = h - 1 - oy;
  }
}

TEST_P(PoseEstimatorTest, TurnedRunsFindTurnedPeopleInFrameCoordinates) {
  RgbPicture picture;
  std::string error;
  ASSERT_TRUE(loadPicture(ostrel_test::testdata("stills/basketball1.png"), picture, error)) << error;
  BodypixPoseEstimator ns(model(kLandscape));
  BodypixPoseEstimator ew(model(kPortrait));

  PictureFit fit;
  PictureFrameSource upright(fitPicture(picture, 1280, 720, fit));
  ASSERT_TRUE(ns.runModel(upright, 0));
  const Skeletons north = ns.getSkeletons();
  ASSERT_FALSE(north.empty());
  for (const Skeleton& s : north) {
    EXPECT_EQ(s.keypoints.size(), 17u);
    EXPECT_EQ(s.detectorRotation, 0);
    EXPECT_GE(s.score, 0.1f);
  }
  for (int i = 1; i < ns.getNumPoses(); ++i) EXPECT_GE(ns.getPoseScore(i - 1), ns.getPoseScore(i));
  const Skeleton& person = north[0];

  // The picture turned so that the person lies with the head to the left
  // (found upright by the 90-degree run), to the right (270) or upside
  // down (180): the turned run finds the same body points, turned.
  struct Case {
    int pictureTurn;
    BodypixPoseEstimator* e;
    int run;
  } cases[] = {{270, &ew, 90}, {90, &ew, 270}, {180, &ns, 180}};
  for (const auto& c : cases) {
    PictureFit turnedFit;
    PictureFrameSource frame(fitPicture(turnPicture(picture, c.pictureTurn), 1280, 720, turnedFit));
    ASSERT_TRUE(c.e->runModel(frame, c.run));
    // Every decoded pose: the upside-down person's feet are near the top of
    // the frame, which getSkeletons rightly rejects.
    Skeletons found;
    for (int i = 0; i < c.e->getNumPoses(); ++i) found.push_back(c.e->getSkeleton(i));
    ASSERT_FALSE(found.empty()) << c.run;
    auto expected = [&](BodyPart b) {
      // Upright frame -> picture -> turned picture -> turned frame.
      double x = (person.keypoints.at(b).point.x - fit.offsetX) / fit.scale;
      double y = (person.keypoints.at(b).point.y - fit.offsetY) / fit.scale;
      turnPoint(x, y, c.pictureTurn, picture.width, picture.height);
      return std::pair<double, double>(x * turnedFit.scale + turnedFit.offsetX, y * turnedFit.scale + turnedFit.offsetY);
    };
    auto distance = [&](const Skeleton& s, BodyPart b) {
      const auto [x, y] = expected(b);
      return std::hypot(s.keypoints.at(b).point.x - x, s.keypoints.at(b).point.y - y);
    };
    // The same person among those found (the picture shows two).
    const Skeleton* same = &found[0];
    for (const Skeleton& s : found)
      if (distance(s, LeftShoulder) < distance(*same, LeftShoulder)) same = &s;
    EXPECT_EQ(same->detectorRotation, c.run);
    int rotation = -5;
    ASSERT_TRUE(same->getRotation(rotation));
    EXPECT_EQ(rotation, c.run);
    // Within 20 px at the frame's own size; a smaller input's cells are
    // that much larger in the frame.
    int mw = 0, mh = 0;
    ns.getModelSize(mw, mh);
    const double tolerance = 20.0 * std::max(1.0, 1280.0 / mw);
    for (BodyPart b : {Nose, LeftShoulder, RightShoulder, LeftHip, RightHip})
      EXPECT_LT(distance(*same, b), tolerance) << "run " << c.run << " " << bodyPartToName(b);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, PoseEstimatorTest, ::testing::Values("1280x720", "package"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           return i.param == "package" ? std::string("Package") : std::string("FullFrame");
                         });

}  // namespace

// One seated person, one skeleton: the decoder suppresses the roots of a
// second pose within two cells of the first one's parts at every input
// size. With the radius held at 32 px of the frame instead (0.7 cells of
// the package's grid), these frames gave her a second, weaker skeleton of
// her own arms and legs.
TEST_P(PoseEstimatorTest, OneSkeletonForOneSeatedPerson) {
  BodypixPoseEstimator ns(model(kLandscape));
  EXPECT_FLOAT_EQ(ns.nmsRadiusCells(), 2.0f);
  // At the frame's own size the two radii are the same; these frames were
  // picked at the package's.
  if (GetParam() != "package") GTEST_SKIP() << "frames of the package's input size";
  struct Case {
    const char* clip;
    double t;
  } cases[] = {{"rooms/S2_ADL_23.mp4", 2.0}, {"rooms/S2_ADL_23.mp4", 6.0}, {"rooms/S1_ADL_16.mp4", 3.0}};
  for (const Case& c : cases) {
    RgbPicture picture;
    std::string error;
    ASSERT_TRUE(loadVideoFrame(ostrel_test::testdata(c.clip), c.t, picture, error)) << error;
    PictureFit fit;
    PictureFrameSource frame(fitPicture(picture, 1280, 720, fit));
    ASSERT_TRUE(ns.runModel(frame, 0));
    EXPECT_EQ(ns.getSkeletons().size(), 1u) << c.clip << " at " << c.t << " s";
  }
}
