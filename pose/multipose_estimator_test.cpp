// The second detector on the converted multi-person model and a real
// picture, and its refusals of a missing or damaged model file.
#include "pose/multipose_estimator.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/state/app_state.h"
#include "pose/fusion.h"
#include "pose/multipose_decoder.h"
#include "pose/picture/picture_pose.h"
#include "tests/support/test_support.h"

namespace {

// Appended straight to package_dir(), which therefore has to end in a separator.
const std::string kMultiPose = "movenet_multipose_lightning.tflite";

// Each test gets its own temporary directory as device profile. The chip type is a global that the
// estimator's constructor reads, so it has to be set before an estimator is built.
class MultiPoseEstimatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel_test::use_test_profile(dir.path());
    g_InitialParams.l_InferChipType = INFER_CHIP_TFLITE_NPU;
    ASSERT_TRUE(ostrel_test::models_installed());
  }
  ostrel_test::TempDir dir{"pose-mp"};
};

TEST_F(MultiPoseEstimatorTest, FindsTheStandingPlayerInThePackageModel) {
  RgbPicture picture;
  std::string error;
  ASSERT_TRUE(loadPicture(ostrel_test::testdata("stills/basketball1.png"), picture, error)) << error;
  PictureFit fit;
  PictureFrameSource frame(fitPicture(picture, 1280, 720, fit));
  MultiPoseEstimator e(ostrel_test::package_dir() + kMultiPose);
  // The size comes from the model file, so the test pins no exact value: MoveNet MultiPose takes
  // sides that are multiples of 32.
  EXPECT_EQ(e.modelWidth() % 32, 0);
  EXPECT_EQ(e.modelHeight() % 32, 0);
  ASSERT_TRUE(e.runModel(frame, 1280, 720));
  const Skeletons people = decodeMultiPose(e.people(), kMultiPosePeople, 1280, 720, wholeFrame(1280, 720), 0.3f);
  ASSERT_FALSE(people.empty());
  const Skeleton& p = people[0];
  EXPECT_TRUE(p.bySecondDetector);
  // Upright: the head above the hips above the ankles, inside the picture.
  EXPECT_LT(p.keypoints.at(Nose).point.y, p.keypoints.at(LeftHip).point.y);
  EXPECT_LT(p.keypoints.at(LeftHip).point.y, p.keypoints.at(LeftAnkle).point.y);
  // Measured in the 1280 x 720 frame, where the 640 x 480 still is enlarged 1.5 times, so 150 here
  // is 100 pixels of the still.
  EXPECT_GT(p.boundingBox.height(), 150);
}

TEST_F(MultiPoseEstimatorTest, AMissingOrDamagedModelIsRefusedNamingTheFile) {
  // The unnamed stream is destroyed at the end of the statement, which closes the file before the
  // model loader opens it.
  std::ofstream(dir.file("garbage.tflite")) << "not a model";
  struct Case {
    std::string what;
    std::string file;
    std::string message;
  } cases[] = {
      {"missing", dir.file("absent.tflite"), "Failed to open multi-person model " + dir.file("absent.tflite")},
      {"not a model", dir.file("garbage.tflite"), "Failed to load multi-person model " + dir.file("garbage.tflite")},
      // The single-person model gives 17 triples, not six people.
      {"another model", ostrel_test::package_dir() + "movenet_single_pose_thunder_ptq.tflite",
       "does not take one picture and give 6 people of 56 values"},
  };
  // The three cases stop at different steps: opening, loading and the tensor check. Messages are
  // matched as substrings, since the error also carries a prefix and the session's own cause.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      MultiPoseEstimator e(c.file);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& err) {
      EXPECT_NE(std::string(err.what()).find(c.message), std::string::npos) << err.what();
    }
  }
}

}  // namespace
