// pose-bench: times the pose stages of one analysis cycle.
//
//   pose-bench            runs itself once per thread count (1 and 2)
//   pose-bench THREADS    one thread count
//
// On basketball1.png fitted into the 1280 x 720 analysis frame:
//   decode_ms      PosenetDecoder::DecodeAllPoses on the real model outputs
//   fusion_ms      combineSkeletons of the four runs' lists
//   run_ms         BodypixPoseEstimator::runModel at 0 degrees (frame copy,
//                  inference, dequantisation, decoding)
//   validation_ms  Validator::validateAndRemove of one turned-run person
//                  (high-quality read, crop, resize, turn, inference)
// Prints one JSON object of medians per thread count.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>

#include "app/state/app_state.h"
#include "bench/bench_stats.h"
#include "platform/device/device_profile.h"
#include "platform/log/cam_log.h"
#include "pose/fusion.h"
#include "pose/picture/picture_pose.h"
#include "pose/pose_runs.h"
#include "pose/posenet_decoder.h"

namespace {

using bench::median;
using bench::now_ms;
using bench::timed;

int run(int threads) {
  camplatform::log_set_stderr(false);
  auto profile = camplatform::device_profile();
  profile.inference_threads = threads;
  camplatform::set_device_profile(profile);
  const std::string package = profile.package_dir;
  g_InitialParams.l_InferChipType = INFER_CHIP_TFLITE_NPU;
  g_InitialParams.l_validatorChipType = INFER_CHIP_TFLITE_NPU;
  g_InitialParams.s_validatorModelFileName = kValidatorModelFile;
  g_CalibrationParams.f_Sensitivity = 0.2f;

  RgbPicture picture;
  std::string error;
  if (!loadPicture(std::string(OSTREL_TESTDATA) + "/stills/basketball1.png", picture, error)) {
    std::fprintf(stderr, "pose-bench: %s\n", error.c_str());
    return 1;
  }
  PictureFit fit, hqFit;
  PictureFrameSource frame(fitPicture(picture, 1280, 720, fit));
  PictureFrameSource hq(fitPicture(picture, 1920, 1080, hqFit));
  try {
    BodypixPoseEstimator ns(package + "/" + kLandscapeModelFile);
    BodypixPoseEstimator ew(package + "/" + kPortraitModelFile);
    Validator validator;
    if (!validator.init(g_app_name, 0, &hq)) {
      std::fprintf(stderr, "pose-bench: the validator cannot be set up\n");
      return 1;
    }
    OrientationRuns runs;
    if (!runAllOrientations(ns, ew, frame, runs)) return 1;
    if (!ns.runModel(frame, 0)) return 1;  // leaves the upright maps for the decoder

    PosenetDecoder::PoseKeypoints keypoints[20];
    PosenetDecoder::PoseKeypointScores scores[20];
    float poseScores[20];
    const double decode = timed(200, [&] {
      PosenetDecoder::DecodeAllPoses(ns.dequantizedHeatmaps(), ns.dequantizedShortOffsets(),
                                     ns.dequantizedMidOffsets(), ns.gridHeight(), ns.gridWidth(), 20, 0.01f, 5,
                                     ns.nmsRadiusCells(), 16, keypoints, scores,
                                     poseScores);
    });
    const double fusion =
        timed(200, [&] { combineSkeletons(runs.north, runs.east, runs.south, runs.west, 0.2f, 1280, 720); });
    ns.runModel(frame, 0);  // warm-up
    const double inference = timed(threads == 1 ? 5 : 11, [&] { ns.runModel(frame, 0); });

    Skeletons upright = ns.getSkeletons();
    if (upright.empty()) return 1;
    Skeleton turned = upright[0];
    turned.detectorRotation = 90;
    Skeletons list = {turned};
    validator.validateAndRemove(list, 1280, 720);  // warm-up
    const double validation = timed(15, [&] {
      Skeletons l = {turned};
      validator.validateAndRemove(l, 1280, 720);
    });
    std::printf(
        "{\"threads\": %d, \"decode_ms\": %.3f, \"fusion_ms\": %.3f, \"run_ms\": %.1f, \"validation_ms\": %.1f, "
        "\"poses\": %d}\n",
        threads, decode, fusion, inference, validation, ns.getNumPoses());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pose-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return run(std::atoi(argv[1]));
  return bench::run_per_thread_count(argv[0]);
}
