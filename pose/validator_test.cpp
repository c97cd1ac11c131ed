// The validator on the converted single-person model and real pictures.
#include "pose/validator.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <fstream>

#include "app/state/app_state.h"
#include "platform/log/cam_log.h"
#include "pose/picture/picture_pose.h"
#include "tests/support/test_support.h"

namespace {

const std::string kMovenet = "movenet_single_pose_thunder_ptq.tflite";

// Sets up the globals that init and validateAndRemove read, and holds the same picture in two
// sizes: frame for the pose estimator and hq for the validator. A test calls load first, then
// hands hq to a Validator.
class ValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel_test::use_test_profile(dir.path());
    g_InitialParams.l_InferChipType = INFER_CHIP_TFLITE_NPU;
    g_InitialParams.l_validatorChipType = INFER_CHIP_TFLITE_NPU;
    g_InitialParams.s_validatorModelFileName = kMovenet;
    // A model point has to score above this to count, so changing it can change which people the
    // tests below see confirmed.
    g_CalibrationParams.f_Sensitivity = 0.2f;
    g_IsDevMode = false;
    // A fatal failure in SetUp keeps the test body from running, so missing models are reported
    // once here.
    ASSERT_TRUE(ostrel_test::models_installed());
  }
  // Runs even when a test leaves early through a failed ASSERT, so developer mode does not leak
  // into the next test.
  void TearDown() override { g_IsDevMode = false; }

  // A still or a video frame fitted into the analysis and the high-quality
  // frame.
  void load(const std::string& relative, double time = -1) {
    RgbPicture picture;
    std::string error;
    // A negative time, the default, means a still picture; 0.0 is already a valid video position.
    // ASSERT returns from the enclosing function, which is why load returns void.
    ASSERT_TRUE(time < 0 ? loadPicture(ostrel_test::testdata(relative), picture, error)
                         : loadVideoFrame(ostrel_test::testdata(relative), time, picture, error))
        << error;
    PictureFit hqFit;
    frame = std::make_unique<PictureFrameSource>(fitPicture(picture, 1280, 720, fit));
    // Both sizes have the same shape, so a box in the analysis frame maps to this one by a factor
    // of 1.5.
    hq = std::make_unique<PictureFrameSource>(fitPicture(picture, 1920, 1080, hqFit));
  }

  // The skeletons one run finds on the loaded frame.
  Skeletons run(const std::string& modelName, int rotation) {
    BodypixPoseEstimator e(ostrel_test::package_dir() + modelName);
    EXPECT_TRUE(e.runModel(*frame, rotation));
    return e.getSkeletons();
  }

  // A hand-made skeleton whose box covers the given analysis-frame region,
  // lying with the head to the left.
  static Skeleton lyingIn(int x0, int y0, int x1, int y1, int rotation) {
    Keypoints k;
    const int ym = (y0 + y1) / 2;
    // Every part starts in the middle of the box with a modest score, so the skeleton is complete;
    // the lines below move the parts that matter.
    for (BodyPart b : BodyParts) k[b] = Keypoint(Point((x0 + x1) / 2, ym), b, 0.5f);
    k[Nose] = Keypoint(Point(x0, ym), Nose, 0.9f);
    // The shoulders lie a fifth of the way in and span the full height, while nose and ankles span
    // the width. For (360, 330, 640, 420) the shoulders are at x = 416, the nose at (360, 375) and
    // the ankles at (640, 375).
    k[LeftShoulder] = Keypoint(Point(x0 + (x1 - x0) / 5, y0), LeftShoulder, 0.9f);
    k[RightShoulder] = Keypoint(Point(x0 + (x1 - x0) / 5, y1), RightShoulder, 0.9f);
    k[LeftAnkle] = Keypoint(Point(x1, ym), LeftAnkle, 0.9f);
    k[RightAnkle] = Keypoint(Point(x1, ym), RightAnkle, 0.9f);
    return Skeleton(k, rotation, 0.6f);
  }

  ostrel_test::TempDir dir{"pose-val"};
  PictureFit fit;
  // The validator gets hq as a plain pointer while the fixture owns it. The validators are locals
  // of the test bodies, so they are gone before the fixture is destroyed.
  std::unique_ptr<PictureFrameSource> frame, hq;
};

TEST_F(ValidatorTest, InitFailuresAreLoggedAndReported) {
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // validator opens the file.
  std::ofstream(dir.file("garbage.tflite")) << "not a model";
  struct Case {
    std::string what;
    std::string file;
    inferChip chip;
    int priority;
    std::string message;
  } cases[] = {
      {"missing file", "no-such-model.tflite", INFER_CHIP_TFLITE_NPU, LOG_INFO, "Unable to open validator model file "},
      {"invalid chip", kMovenet, INFER_CHIP_INVALID, LOG_ERR, "Validator chip type is invalid"},
      {"pose model instead", "bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite", INFER_CHIP_TFLITE_NPU,
       LOG_INFO, "Pose Model has 6 outputs, need exactly 1 output tensor."},
  };
  // Each case changes one thing, the file or the chip, and uses a new validator and a new log
  // capture, so a message cannot come from an earlier case.
  for (const auto& c : cases) {
    g_InitialParams.s_validatorModelFileName = c.file;
    g_InitialParams.l_validatorChipType = c.chip;
    load("stills/basketball1.png");
    Validator v;
    camplatform::log_capture_start();
    EXPECT_FALSE(v.init(g_app_name, 0, hq.get())) << c.what;
    EXPECT_TRUE(camplatform::log_contains(c.priority, c.message)) << c.what;
    // An invalid chip is reported twice: once with its own reason and once for the connection that
    // could not be set up.
    if (c.chip == INFER_CHIP_INVALID) {
      EXPECT_TRUE(camplatform::log_contains(LOG_ERR, "Failed to setup infer connection")) << c.what;
    }
    camplatform::log_capture_stop();
  }
  // A file that is not a model, in the package directory's place.
  auto profile = ostrel_test::use_test_profile(dir.path());
  // The slash is needed because a model's file name is appended directly to the package directory.
  profile.package_dir = dir.path() + "/";
  camplatform::set_device_profile(profile);
  g_InitialParams.s_validatorModelFileName = "garbage.tflite";
  g_InitialParams.l_validatorChipType = INFER_CHIP_TFLITE_NPU;
  Validator v;
  camplatform::log_capture_start();
  EXPECT_FALSE(v.init(g_app_name, 0, hq.get()));
  EXPECT_TRUE(camplatform::log_contains(LOG_INFO, "inferSetup: Unable to load validator model: "));
  camplatform::log_capture_stop();
}

TEST_F(ValidatorTest, UprightPersonConfirmed) {
  load("stills/basketball1.png");
  Validator v;
  ASSERT_TRUE(v.init(g_app_name, 0, hq.get()));
  EXPECT_EQ(v.hqWidth(), 1920u);
  EXPECT_EQ(v.hqHeight(), 1080u);
  Skeletons north = run("bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite", 0);
  ASSERT_FALSE(north.empty());
  // The same person as if a quarter-turned run had found it: validated,
  // unturned (its body is upright), and kept.
  Skeleton s = north[0];
  // A skeleton from the upright run would be skipped, so the mark is changed to send it through
  // the model.
  s.detectorRotation = 90;
  Skeletons list = {s};
  ASSERT_TRUE(v.validateAndRemove(list, 1280, 720));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(v.framesRead(), 1);
  EXPECT_EQ(v.modelRuns(), 1);
  // The source's own count must agree with the validator's: one frame is read for the cycle.
  EXPECT_EQ(hq->reads(), 1);
}

TEST_F(ValidatorTest, LyingPersonTurnedHeadUpConfirmed) {
  struct Case {
    const char* clip;
    double time;
    const char* model;
    int rotation;
  } cases[] = {
      {"rooms/S4_ADL_21_rev-b75ae7e.mp4", 2.0, "bodypix_mobilenet_v1_075_720_1280_16_per_tensor_quant.tflite", 270},
      {"rooms/S4_Fall_02.mp4", 0.0, "bodypix_mobilenet_v1_075_720_1280_16_per_tensor_quant.tflite", 90},
  };
  // load replaces hq on each pass. The validator is declared inside the loop after it, so the
  // previous one no longer exists when its source goes away.
  for (const auto& c : cases) {
    load(c.clip, c.time);
    Validator v;
    ASSERT_TRUE(v.init(g_app_name, 0, hq.get()));
    Skeletons found = run(c.model, c.rotation);
    ASSERT_FALSE(found.empty()) << c.clip;
    int rotation = -1;
    // Checks that the body's own direction matches the run that found it, since otherwise the case
    // would not exercise the intended turn.
    ASSERT_TRUE(found[0].getRotation(rotation));
    EXPECT_EQ(rotation, c.rotation) << c.clip;
    Skeletons list = {found[0]};
    ASSERT_TRUE(v.validateAndRemove(list, 1280, 720));
    EXPECT_EQ(list.size(), 1u) << c.clip;
    EXPECT_EQ(v.modelRuns(), 1);
  }
}

TEST_F(ValidatorTest, NoPersonRejected) {
  // The first frame of S3_ADL_18: a man walks in on the right; the bed on
  // the left and the floor in front of it are empty.
  struct Case {
    const char* what;
    const char* clip;
    double time;
    Skeleton skeleton;
  } cases[] = {
      {"empty bed", "rooms/S3_ADL_18.mp4", 0.0, lyingIn(360, 330, 640, 420, 90)},
      {"empty floor", "rooms/S3_ADL_18.mp4", 0.0, lyingIn(200, 620, 350, 700, 90)},
      {"empty floor, other way", "rooms/S3_ADL_18.mp4", 0.0, lyingIn(200, 620, 350, 700, 270)},
  };
  for (auto& c : cases) {
    load(c.clip, c.time);
    Validator v;
    ASSERT_TRUE(v.init(g_app_name, 0, hq.get()));
    Skeletons list = {c.skeleton};
    // True although the skeleton is removed: the return value tells whether a frame could be read,
    // not whether a person was confirmed.
    ASSERT_TRUE(v.validateAndRemove(list, 1280, 720));
    EXPECT_TRUE(list.empty()) << c.what;
    // One model run shows that the rejection came from looking at the picture and not from an
    // earlier exit.
    EXPECT_EQ(v.modelRuns(), 1);
  }
}

TEST_F(ValidatorTest, OnlyUprightRunsReadNoFrameAndRunNoModel) {
  load("stills/basketball1.png");
  Validator v;
  ASSERT_TRUE(v.init(g_app_name, 0, hq.get()));
  Skeletons north = run("bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite", 0);
  ASSERT_FALSE(north.empty());
  Skeletons list = north;
  // Repeated on the same list to show that neither reads nor model runs build up over cycles.
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_TRUE(v.validateAndRemove(list, 1280, 720));
    EXPECT_EQ(list.size(), north.size());
  }
  EXPECT_EQ(v.framesRead(), 0);
  EXPECT_EQ(v.modelRuns(), 0);
  EXPECT_EQ(hq->reads(), 0);
}

TEST_F(ValidatorTest, RejectedRemovedOrMarkedInDeveloperMode) {
  load("rooms/S4_Fall_02.mp4", 0.0);
  Validator v;
  ASSERT_TRUE(v.init(g_app_name, 0, hq.get()));
  Skeletons found = run("bodypix_mobilenet_v1_075_720_1280_16_per_tensor_quant.tflite", 90);
  ASSERT_FALSE(found.empty());
  const Skeleton person = found[0];  // on the bed, confirmed
  // Small boxes on the empty floor below the bed.
  Skeleton upright = lyingIn(230, 650, 330, 700, 0);
  // The box and points are the same as for upright; just the run's rotation differs, and that
  // decides whether the model is asked.
  Skeleton floor180 = lyingIn(230, 650, 330, 700, 180);
  Skeleton floor270 = lyingIn(230, 650, 330, 700, 270);
  // Rejected and kept skeletons alternate, so the checks below also cover removal at both ends and
  // the order of those that stay.
  const Skeletons all = {floor180, upright, person, floor270};

  Skeletons list = all;
  ASSERT_TRUE(v.validateAndRemove(list, 1280, 720));
  ASSERT_EQ(list.size(), 2u);
  // The upright one stays although its floor is empty, because skeletons of the unturned run are
  // not checked.
  EXPECT_EQ(list[0].detectorRotation, 0);
  EXPECT_EQ(list[1].detectorRotation, 90);
  EXPECT_FALSE(list[1].isWestEmbryo);

  g_IsDevMode = true;
  // Starts again from the full list, since the first call removed two entries.
  list = all;
  ASSERT_TRUE(v.validateAndRemove(list, 1280, 720));
  ASSERT_EQ(list.size(), 4u);
  // The mark follows the run's rotation: 180 sets the south flag and 270 the east flag. The
  // confirmed person from the 90 run keeps its west flag clear.
  EXPECT_TRUE(list[0].isSouthEmbryo);
  EXPECT_FALSE(list[1].isSouthEmbryo || list[1].isEastEmbryo || list[1].isWestEmbryo);
  EXPECT_FALSE(list[2].isWestEmbryo);
  EXPECT_TRUE(list[3].isEastEmbryo);
}

// Stands for a source that can be opened but delivers no picture, so init succeeds and the failure
// appears in the cycle.
class FailingSource : public ImageFrameSource {
 public:
  bool getFrame(int, int, int, uint8_t*) override { return false; }
};

TEST_F(ValidatorTest, FrameReadFailureKeepsTheList) {
  FailingSource failing;
  Validator v;
  ASSERT_TRUE(v.init(g_app_name, 0, &failing));
  // The first skeleton is from a turned run and forces a read; the second would need none. Both
  // must survive the failure.
  Skeletons list = {lyingIn(100, 560, 560, 680, 90), lyingIn(100, 560, 560, 680, 0)};
  camplatform::log_capture_start();
  EXPECT_FALSE(v.validateAndRemove(list, 1280, 720));
  EXPECT_TRUE(camplatform::log_contains(LOG_ERR, "Validator::validateAndRemoveSouth Unable to getFrame"));
  camplatform::log_capture_stop();
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(v.modelRuns(), 0);
}

}  // namespace
