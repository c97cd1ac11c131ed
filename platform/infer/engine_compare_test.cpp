// The two engines on the same inputs: the package's models run by libtorch
// and by oneDNN on frames of the room recordings must agree within the
// rule of docs/models.md (quantised outputs within one step, fewer than
// 1 % of the values one step off; floats within 1e-4 of their range).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/infer/engine.h"
#include "platform/infer/test_engine_runs.h"
#include "platform/infer/test_pictures.h"
#include "tests/support/test_support.h"

namespace {

using camplatform::infer::Engine;
using camplatform::infer::EngineModel;
using infer_test::read_file;
using infer_test::run;

const char kLandscape[] = "bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite";
const char kPortrait[] = "bodypix_mobilenet_v1_075_720_1280_16_per_tensor_quant.tflite";
const char kMoveNet[] = "movenet_single_pose_thunder_ptq.tflite";
// Six people with the graph's own post-processing (peaks, top six, boxes).
const char kMultiPose[] = "movenet_multipose_lightning.tflite";

// Made once and kept: an engine's worker thread lives as long as the
// process.
Engine& torch_engine() {
  static Engine* e = camplatform::infer::make_engine("torch", 1).release();
  return *e;
}
Engine& onednn_engine() {
  static Engine* e = camplatform::infer::make_engine("onednn", 1).release();
  return *e;
}

// Frames of the room recordings, RGB, at the times given.
std::vector<cv::Mat> room_frames() {
  cv::setNumThreads(0);
  std::vector<cv::Mat> frames;
  for (const char* clip : {"rooms/S3_Fall_01.mp4", "rooms/S1_ADL_10.mp4", "rooms/S4_Fall_02.mp4"}) {
    cv::VideoCapture cap(ostrel_test::testdata(clip), cv::CAP_FFMPEG);
    for (int index : {20, 75}) {
      cv::Mat rgb;
      if (infer_test::rgb_frame(cap, index, rgb)) frames.push_back(rgb);
    }
  }
  return frames;
}

struct Case {
  const char* file;
  bool pose;  // quantised PoseNet outputs; floats otherwise
  const char* label;
};

class EngineCompare : public ::testing::TestWithParam<Case> {};

TEST_P(EngineCompare, OneDnnGivesLibtorchsOutputsOnRoomFrames) {
  const std::string path = ostrel_test::package_dir() + GetParam().file;
  if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "the converted models are not in " << path;
  ostrel_test::TempDir dir;
  const std::string bytes = read_file(path);
  auto torch_model = torch_engine().load(bytes, path);
  auto dnn_model = onednn_engine().load(bytes, path);
  // Both engines read the same description from the file.
  const auto& desc = dnn_model->description;
  ASSERT_EQ(desc.outputs.size(), torch_model->description.outputs.size());
  for (size_t i = 0; i < desc.outputs.size(); ++i) {
    EXPECT_TRUE(desc.outputs[i].same_shape(torch_model->description.outputs[i]));
    EXPECT_EQ(desc.outputs[i].quantization, torch_model->description.outputs[i].quantization);
  }
  const int height = static_cast<int>(desc.inputs[0].dims[1]), width = static_cast<int>(desc.inputs[0].dims[2]);
  auto frames = room_frames();
  ASSERT_GE(frames.size(), 4u);
  for (size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    auto input = infer_test::fitted(frames[f], width, height);
    auto want = run(torch_engine(), torch_model, input, dir.path());
    auto got = run(onednn_engine(), dnn_model, input, dir.path());
    ASSERT_EQ(want.size(), got.size());
    for (size_t o = 0; o < want.size(); ++o) {
      SCOPED_TRACE(desc.outputs[o].name);
      ASSERT_EQ(want[o].size(), got[o].size());
      if (GetParam().pose) {
        size_t off = 0;
        int worst = 0;
        for (size_t k = 0; k < want[o].size(); ++k) {
          int d = std::abs(int{want[o][k]} - int{got[o][k]});
          off += d > 0;
          worst = std::max(worst, d);
        }
        EXPECT_LE(worst, 1);
        EXPECT_LT(static_cast<double>(off), 0.01 * static_cast<double>(want[o].size()));
      } else {
        const size_t n = want[o].size() / sizeof(float);
        std::vector<float> a(n), b(n);
        std::memcpy(a.data(), want[o].data(), want[o].size());
        std::memcpy(b.data(), got[o].data(), got[o].size());
        float range = 1, worst = 0;
        for (size_t k = 0; k < n; ++k) {
          range = std::max(range, std::fabs(a[k]));
          worst = std::max(worst, std::fabs(a[k] - b[k]));
        }
        EXPECT_LE(worst, 1e-4f * range);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PackageModels, EngineCompare,
                         ::testing::Values(Case{kLandscape, true, "PoseLandscape"}, Case{kPortrait, true, "PosePortrait"},
                                           Case{kMoveNet, false, "MoveNet"}, Case{kMultiPose, false, "MultiPose"}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
