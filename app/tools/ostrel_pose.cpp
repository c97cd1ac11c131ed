// ostrel-pose IMAGE: the people the application finds on one picture.
//
// The picture is fitted into the analysis frame (and the high-quality frame)
// the way the video service fits the camera picture; the two pose models
// run in the four orientations, the runs are fused and the validator
// confirms the people of the turned runs, with the installed models and the
// stored settings (sensitivity, camera rotation). The people are printed as
// JSON on standard output in pixels of the given picture; messages go to
// standard error. Exit code 0 on success, 1 on a failure, 2 on wrong use.
#include <syslog.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/state/app_state.h"
#include "platform/device/cam_device.h"
#include "pose/bodypix_pose_estimator.h"
#include "pose/picture/picture_pose.h"
#include "pose/validator.h"
#include "settings/parameter_controller.h"
#include "video/ImageFrameSource.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s IMAGE\n", argc > 0 ? argv[0] : "ostrel-pose");
    return 2;
  }
  RgbPicture picture;
  std::string error;
  if (!loadPicture(argv[1], picture, error)) {
    std::fprintf(stderr, "ostrel-pose: %s\n", error.c_str());
    return 1;
  }

  openlog(g_app_name, LOG_PID | LOG_CONS, LOG_USER);
  g_ParameterController.init_controller(g_app_name);
  if (!g_ParameterController.is_open()) {
    std::fprintf(stderr, "ostrel-pose: the settings cannot be read\n");
    return 1;
  }
  g_CalibrationParams = g_ParameterController.load_calibration();
  g_InitialParams = g_ParameterController.load_initial_params();
  const int rotation = g_ParameterController.get_rotation();
  const bool portrait = isQuarterTurn(rotation);
  const int frameWidth = portrait ? 720 : 1280;
  const int frameHeight = portrait ? 1280 : 720;
  g_StreamWidth = frameWidth;
  g_StreamHeight = frameHeight;
  g_IsPortrait = portrait;

  gchar* package = cam_device_package_dir(g_app_name);
  const std::string prefix = package ? package : "";
  g_free(package);
  const std::string landscape = prefix + g_InitialParams.s_LandscapeModelFileName;
  const std::string portraitModel = prefix + g_InitialParams.s_PortraitModelFileName;

  std::unique_ptr<BodypixPoseEstimator> ns, ew;
  try {
    ns = std::make_unique<BodypixPoseEstimator>(portrait ? portraitModel : landscape);
    ew = std::make_unique<BodypixPoseEstimator>(portrait ? landscape : portraitModel);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-pose: %s\n", e.what());
    return 1;
  }
  ns->getModelSize(g_modelWidth, g_modelHeight);

  PictureFit fit, hqFit;
  PictureFrameSource frame(fitPicture(picture, frameWidth, frameHeight, fit));
  PictureFrameSource hqFrame(fitPicture(picture, portrait ? 1080 : 1920, portrait ? 1920 : 1080, hqFit));
  Validator validator;
  if (!validator.init(g_app_name, rotation, &hqFrame)) {
    std::fprintf(stderr, "ostrel-pose: the validator cannot be set up (see the messages above)\n");
    return 1;
  }

  Skeletons people;
  if (!estimatePeople(*ns, *ew, frame, g_CalibrationParams.f_Sensitivity, &validator, frameWidth, frameHeight,
                      people)) {
    std::fprintf(stderr, "ostrel-pose: a model run failed (see the messages above)\n");
    return 1;
  }
  const std::string json = peopleToJson(people, fit);
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  validator.release();
  closelog();
  return 0;
}
