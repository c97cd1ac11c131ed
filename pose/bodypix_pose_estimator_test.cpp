#include "pose/bodypix_pose_estimator.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "app/app_state.h"
#include "platform/log/cam_log.h"
#include "pose/picture_pose.h"
#include "tests/support/test_support.h"

namespace {

const std::string kLandscape = "bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite";
const std::string kPortrait = "bodypix_mobilenet_v1_075_720_1280_16_per_tensor_quant.tflite";
const std::string kMovenet = "movenet_single_pose_thunder_ptq.tflite";

TEST(Dequantizer, Constants) {
  EXPECT_FLOAT_EQ(heatmapDequantizer(210), 0.0f);
  EXPECT_NEAR(heatmapDequantizer(0), -17.166f, 1e-3);
  EXPECT_NEAR(heatmapDequantizer(255), 3.678f, 1e-3);
  EXPECT_NEAR(shortOffsetDequantizer._scale, 0.0460512713f, 1e-9);
  EXPECT_NEAR(midOffsetDequantizer._scale, 0.0900442600f, 1e-9);
  EXPECT_FLOAT_EQ(shortOffsetDequantizer(143), 0.0460512713f);
  EXPECT_FLOAT_EQ(midOffsetDequantizer(122), -0.0900442600f);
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

TEST(PoseEstimatorMath, PoseCountCut) {
  float scores[20] = {0.9f, 0.5f, 0.05f};
  EXPECT_EQ(BodypixPoseEstimator::countPoses(scores, 3, 0.1f), 2);
  float none[20] = {};
  EXPECT_EQ(BodypixPoseEstimator::countPoses(none, 0, 0.1f), 0);
  float exact[20] = {0.1f, 0.1f};
  EXPECT_EQ(BodypixPoseEstimator::countPoses(exact, 2, 0.1f), 2);
}

class PoseEstimatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel_test::use_test_profile(dir.path());
    g_InitialParams.l_InferChipType = INFER_CHIP_TFLITE_NPU;
    g_IsDevMode = false;
  }
  std::string model(const std::string& name) const { return ostrel_test::package_dir() + name; }
  ostrel_test::TempDir dir{"pose-est"};
};

TEST_F(PoseEstimatorTest, ConstructionFailuresAreClearErrors) {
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

class FailingSource : public ImageFrameSource {
 public:
  bool getFrame(int, int, int, uint8_t*) override { return false; }
};

TEST_F(PoseEstimatorTest, FrameFailureFailsTheRun) {
  BodypixPoseEstimator e(model(kLandscape));
  int w = 0, h = 0;
  e.getModelSize(w, h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  FailingSource source;
  camplatform::log_capture_start();
  EXPECT_FALSE(e.runModel(source, 0));
  EXPECT_TRUE(camplatform::log_contains(LOG_ERR, "BodypixPoseEstimator::runModel Unable to getFrame"));
  camplatform::log_capture_stop();
}

TEST_F(PoseEstimatorTest, TurnedRunsAgreeOnRealPicture) {
  RgbPicture picture;
  std::string error;
  ASSERT_TRUE(loadPicture(ostrel_test::testdata("stills/basketball1.png"), picture, error)) << error;
  PictureFit fit;
  PictureFrameSource frame(fitPicture(picture, 1280, 720, fit));
  BodypixPoseEstimator ns(model(kLandscape));
  BodypixPoseEstimator ew(model(kPortrait));

  ASSERT_TRUE(ns.runModel(frame, 0));
  const Skeletons north = ns.getSkeletons();
  ASSERT_FALSE(north.empty());
  for (const Skeleton& s : north) {
    EXPECT_EQ(s.keypoints.size(), 17u);
    EXPECT_EQ(s.detectorRotation, 0);
    EXPECT_GE(s.score, 0.1f);
  }
  for (int i = 1; i < ns.getNumPoses(); ++i) EXPECT_GE(ns.getPoseScore(i - 1), ns.getPoseScore(i));

  // The best upright person is found again by the turned runs, at the same
  // place once turned back.
  const Point nose = north[0].keypoints.at(LeftShoulder).point;
  struct Run {
    BodypixPoseEstimator* e;
    int rotation;
  } runs[] = {{&ns, 180}, {&ew, 90}, {&ew, 270}};
  for (const auto& r : runs) {
    ASSERT_TRUE(r.e->runModel(frame, r.rotation));
    double best = 1e9;
    for (int i = 0; i < r.e->getNumPoses(); ++i) {
      const Point p = r.e->getKeypoint(i, LeftShoulder);
      best = std::min(best, std::hypot(p.x - nose.x, p.y - nose.y));
    }
    EXPECT_LT(best, 25.0) << r.rotation;
  }
}

}  // namespace
namespace {
TEST_F(PoseEstimatorTest, DISABLED_Dump) {
  RgbPicture picture;
  std::string error;
  ASSERT_TRUE(loadPicture(ostrel_test::testdata("stills/basketball1.png"), picture, error)) << error;
  PictureFit fit;
  PictureFrameSource frame(fitPicture(picture, 1280, 720, fit));
  BodypixPoseEstimator ns(model(kLandscape));
  BodypixPoseEstimator ew(model(kPortrait));
  struct Run { BodypixPoseEstimator* e; int rotation; } runs[] = {{&ns, 0}, {&ns, 180}, {&ew, 90}, {&ew, 270}};
  for (const auto& r : runs) {
    ASSERT_TRUE(r.e->runModel(frame, r.rotation));
    printf("rotation %d: %d poses\n", r.rotation, r.e->getNumPoses());
    for (int i = 0; i < r.e->getNumPoses(); ++i) {
      printf("  %.3f", r.e->getPoseScore(i));
      for (BodyPart b : {Nose, LeftShoulder, RightShoulder, LeftHip, RightHip, LeftAnkle, RightAnkle}) {
        Point p = r.e->getKeypoint(i, b);
        printf(" %s(%d,%d %.2f)", bodyPartToName(b).c_str(), p.x, p.y, r.e->getKeypointScore(i, b));
      }
      printf("\n");
    }
    r.e->writeInputTensor("/tmp/ob-pose/dump_" + std::to_string(r.rotation) + ".pgm");
  }
}
}  // namespace
