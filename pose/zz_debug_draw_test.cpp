// TEMPORARY debugging aid, removed before hand-over.
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include "app/app_state.h"
#include "pose/picture_pose.h"
#include "tests/support/test_support.h"
// The DISABLED_ prefix makes GoogleTest skip this unless disabled tests are asked for. It is
// steered by environment variables: PICS lists the pictures, SENS sets the sensitivity and NOVAL
// leaves out the validator.
TEST(DebugDraw, DISABLED_Draw) {
  ostrel_test::TempDir dir{"dbg"};
  ostrel_test::use_test_profile(dir.path());
  g_InitialParams.l_InferChipType = INFER_CHIP_TFLITE_NPU;
  g_InitialParams.l_validatorChipType = INFER_CHIP_TFLITE_NPU;
  g_InitialParams.s_validatorModelFileName = "movenet_single_pose_thunder_ptq.tflite";
  g_InitialParams.i_validatorModelWidth = 256; g_InitialParams.i_validatorModelHeight = 256;
  g_CalibrationParams.f_Sensitivity = std::stof(getenv("SENS") ? getenv("SENS") : "0.3");
  BodypixPoseEstimator ns(ostrel_test::package_dir() + "bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite");
  BodypixPoseEstimator ew(ostrel_test::package_dir() + "bodypix_mobilenet_v1_075_720_1280_16_per_tensor_quant.tflite");
  // PICS must be set, because a std::string cannot be built from a null pointer.
  std::string list = getenv("PICS");
  size_t pos = 0; int n = 0;
  while (pos < list.size()) {
    // The last item has no comma after it: e becomes the list size, pos lands one past it and the
    // loop ends.
    size_t e = list.find(',', pos); if (e == std::string::npos) e = list.size();
    std::string item = list.substr(pos, e - pos); pos = e + 1;
    RgbPicture pic; std::string err;
    size_t at = item.find('@');
    bool ok = at == std::string::npos ? loadPicture(item, pic, err) : loadVideoFrame(item.substr(0, at), std::stod(item.substr(at + 1)), pic, err);
    ASSERT_TRUE(ok) << err;
    PictureFit fit, hq;
    PictureFrameSource frame(fitPicture(pic, 1280, 720, fit));
    PictureFrameSource hqf(fitPicture(pic, 1920, 1080, hq));
    Validator v; ASSERT_TRUE(v.init("ostrel", &hqf));
    Skeletons people, raw;
    ASSERT_TRUE(estimatePeople(ns, ew, frame, g_CalibrationParams.f_Sensitivity, getenv("NOVAL") ? nullptr : &v, 1280, 720, people));
    printf("== %s\n%s\n", item.c_str(), peopleToJson(people, fit).c_str());
    // img only wraps the pixels of pic; the conversion gives bgr its own buffer, in the channel
    // order imwrite expects.
    cv::Mat img(pic.height, pic.width, CV_8UC3, pic.pixels.data());
    cv::Mat bgr; cv::cvtColor(img, bgr, cv::COLOR_RGB2BGR);
    for (const auto& s : people) {
      for (const auto& [b, k] : s.keypoints) {
        // Undoes the fit to get back to picture pixels: with offset 160 and scale 0.5, x 400
        // becomes 480.
        cv::Point p((k.point.x - fit.offsetX) / fit.scale, (k.point.y - fit.offsetY) / fit.scale);
        // In BGR order: nose red, shoulders green, hips blue, ankles yellow, the rest grey.
        cv::Scalar col = b == Nose ? cv::Scalar(0,0,255) : (b == LeftShoulder || b == RightShoulder) ? cv::Scalar(0,255,0) : (b == LeftHip || b == RightHip) ? cv::Scalar(255,0,0) : (b == LeftAnkle || b == RightAnkle) ? cv::Scalar(0,255,255) : cv::Scalar(200,200,200);
        cv::circle(bgr, p, 4, col, -1);
      }
    }
    // imwrite does not create directories, so the target directory must exist.
    cv::imwrite("/tmp/ob-pose/dbg_" + std::to_string(n++) + ".png", bgr);
  }
}
