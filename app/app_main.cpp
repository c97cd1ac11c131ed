#include "app/app_main.h"

#include <glib-unix.h>
#include <opencv2/core/version.hpp>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/analysis_cycle.h"
#include "analysis/areas/area_of_interest.h"
#include "analysis/tracker.h"
#include "app/cycle_metrics.h"
#include "app/state/app_state.h"
#include "app/request_handler.h"
#include "app/settings_effects.h"
#include "geometry/Calibrator.h"
#include "geometry/distance_controller.h"
#include "output/events/event_manager.h"
#include "output/events/event_names.h"
#include "output/overlay_manager.h"
#include "pose/bodypix_pose_estimator.h"
#include "pose/multipose_estimator.h"
#include "pose/validator.h"
#include "platform/device/cam_device.h"
#include "platform/http/cam_http.h"
#include "platform/optics/cam_optics.h"
#include "platform/service/cam_service.h"
#include "settings/parameter_controller.h"
#include "settings/parameter_io.h"
#include "video/VideoStreamSource.h"

namespace {

GMainLoop* gp_Loop = nullptr;

// SIGTERM and SIGINT (Ctrl+C) are taken by a plain signal handler that only writes a byte into a
// pipe; the main loop reads it and runs handle_sigterm, so the loop's own
// state is never touched from inside a signal handler.
int g_sigterm_pipe[2] = {-1, -1};
volatile sig_atomic_t g_loop_exists = 0;
guint g_sigterm_watch = 0;

void on_sigterm_signal(int) {
  if (!g_loop_exists) _exit(1);
  const char byte = 1;
  ssize_t ignored = write(g_sigterm_pipe[1], &byte, 1);
  (void)ignored;
}

gboolean on_sigterm_pipe(gint fd, GIOCondition, gpointer) {
  char buf[16];
  ssize_t ignored = read(fd, buf, sizeof buf);
  (void)ignored;
  handle_sigterm(SIGTERM);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void init_signals() {
  struct sigaction pipe_action = {};
  pipe_action.sa_handler = SIG_IGN;
  sigemptyset(&pipe_action.sa_mask);
  sigaddset(&pipe_action.sa_mask, SIGPIPE);
  pipe_action.sa_flags = 0;
  sigaction(SIGPIPE, &pipe_action, nullptr);

  if (g_sigterm_pipe[0] < 0) {
    GError* error = nullptr;
    if (!g_unix_open_pipe(g_sigterm_pipe, FD_CLOEXEC, &error)) {
      syslog(LOG_ERR, "init_signals: %s", error->message);
      g_clear_error(&error);
    } else {
      g_unix_set_fd_nonblocking(g_sigterm_pipe[1], TRUE, nullptr);
    }
  }
  struct sigaction term_action = {};
  term_action.sa_handler = on_sigterm_signal;
  sigemptyset(&term_action.sa_mask);
  term_action.sa_flags = 0;
  sigaction(SIGTERM, &term_action, nullptr);
  sigaction(SIGINT, &term_action, nullptr);
}

void handle_sigterm(int i_Signo) {
  (void)i_Signo;
  cam_service_stopping();
  if (g_ThreadID != 0) g_source_remove(g_ThreadID);
  g_ThreadID = 0;
  if (gp_Loop)
    g_main_loop_quit(gp_Loop);
  else
    exit(1);
}

void init_parameter_controller() {
  g_ParameterController.init_controller(g_app_name);
  g_CalibrationParams = g_ParameterController.load_calibration();
  g_InitialParams = g_ParameterController.load_initial_params();
  g_DetectionParams = g_ParameterController.load_detection_params();
  parameter_io::store_points_into_AOI();
  parameter_io::store_points_into_exclusions();
  const int rotation = g_ParameterController.get_rotation();
  if (isQuarterTurn(rotation)) g_IsPortrait = true;
  g_IsDevMode = false;
  apply_calibration_markers(g_DetectionParams, g_CalibrationParams);
  install_settings_effects();
}

int init_ai() {
  syslog(LOG_INFO, "OpenCV version: %s (%d.%d.%d)", CV_VERSION, CV_VERSION_MAJOR, CV_VERSION_MINOR,
         CV_VERSION_REVISION);
  gchar* package = cam_device_package_dir(g_app_name);
  const std::string pathPrefix = package ? package : "";
  g_free(package);
  const std::string modelPathLandscape = pathPrefix + g_InitialParams.s_LandscapeModelFileName;
  const std::string modelPathPortrait = pathPrefix + g_InitialParams.s_PortraitModelFileName;
  const int rotation = g_ParameterController.get_rotation();
  const bool portrait = isQuarterTurn(rotation);
  const std::string& nsModel = portrait ? modelPathPortrait : modelPathLandscape;
  const std::string& ewModel = portrait ? modelPathLandscape : modelPathPortrait;
  g_StreamWidth = portrait ? 720 : 1280;
  g_StreamHeight = portrait ? 1280 : 720;
  try {
    g_bodypixPoseEstimatorNS = std::make_unique<BodypixPoseEstimator>(nsModel);
    g_bodypixPoseEstimatorEW = std::make_unique<BodypixPoseEstimator>(ewModel);
  } catch (const std::exception& e) {
    // The estimator has logged the cause; start-up cannot go on without it.
    syslog(LOG_ERR, "init_ai Failed to create the pose estimators: %s", e.what());
    g_bodypixPoseEstimatorNS.reset();
    g_bodypixPoseEstimatorEW.reset();
    return -1;
  }
  g_bodypixPoseEstimatorNS->getModelSize(g_modelWidth, g_modelHeight);
  syslog(LOG_INFO, "init_ai Model size (WxH): %d x %d", g_modelWidth, g_modelHeight);
  try {
    g_videoStreamSource = std::make_unique<VideoStreamSource>(720, 1280, rotation);
  } catch (const std::exception& e) {
    // The source has logged the service's refusal; no analysis without frames.
    syslog(LOG_ERR, "init_ai Failed to create the video source: %s", e.what());
    g_videoStreamSource.reset();
    return -1;
  }
  if (!g_validator.init(g_app_name, g_ParameterController.get_rotation())) {
    syslog(LOG_ERR, "init_ai Validator init failed");
    return -1;
  }
  try {
    g_multiPoseEstimator = std::make_unique<MultiPoseEstimator>(pathPrefix + g_InitialParams.s_secondDetectorModelFileName);
  } catch (const std::exception& e) {
    // The estimator has logged the cause; the program does not run without
    // the detector it was built with.
    syslog(LOG_ERR, "init_ai Failed to create the second detector: %s", e.what());
    return -1;
  }
  return 0;
}

void init_overlay_manager() {
  g_overlayManager = std::make_unique<OverlayManager>();
  apply_stream_resolutions(g_CalibrationParams);
}

void init_event_manager() {
  // The publisher lives until the process ends; a second start-up in the
  // same process keeps the events already declared.
  if (g_EventManager) return;
  g_EventManager = new EventManager();
  g_EventManager->addEvent(kEventOutOfBed);
  g_EventManager->addEvent(kEventFall);
  g_EventManager->addEvent(kEventVideoInaccessible);
}

bool init_3D() {
  return calibrate_floor(g_DetectionParams);
}

gboolean thread_function(gpointer p_data) {
  (void)p_data;
  do_one_analysis();
  return TRUE;
}

int ostrel_startup() {
  openlog(g_app_name, LOG_PID | LOG_CONS, LOG_USER);
  g_StatusCode = 100;
  init_signals();
  // The floor model needs the lens; a profile without it is named now, not
  // after the models have been loaded.
  GError* optics_error = nullptr;
  if (!cam_optics_get_focal_length(nullptr, &optics_error)) {
    syslog(LOG_ERR, "Failed start-up: %s\n", optics_error ? optics_error->message : "no lens focal length");
    g_clear_error(&optics_error);
    g_StatusCode = 401;
    return -1;
  }
  init_parameter_controller();
  if (!g_ParameterController.is_open()) {
    // Running on without the stored settings would show the installer an
    // empty configuration and overwrite the real one on the next save.
    syslog(LOG_ERR, "Failed init_parameter_controller: the settings cannot be read\n");
    g_StatusCode = 401;
    return -1;
  }
  if (init_ai() != 0) {
    syslog(LOG_ERR, "Failed init_ai\n");
    g_StatusCode = 401;
    return -1;
  }
  // The stored settings must be settings the page could have saved (the
  // stream size for the corners is known from here on): a hostile or
  // damaged value stops start-up, named, and is left as it is.
  std::string stored = g_ParameterController.stored_value_error();
  if (stored.empty())
    stored = parameter_io::check_settings({g_CalibrationParams, g_DetectionParams, g_InitialParams});
  if (!stored.empty()) {
    syslog(LOG_ERR, "Failed start-up: the settings database holds a refused value, %s; it has been left as it is\n",
           stored.c_str());
    g_StatusCode = 401;
    return -1;
  }
  init_overlay_manager();
  init_event_manager();
  if (!init_3D()) {
    syslog(LOG_ERR, "Failed init_3D\n");
    g_StatusCode = 401;
    return -1;
  }
  g_Tracker.init(g_CalibrationParams.i_MaxDisappeared);
  g_AreaofInterest.init();
  return 0;
}

int ostrel_run_loop() {
  gp_Loop = g_main_loop_new(nullptr, FALSE);
  if (g_sigterm_pipe[0] >= 0) g_sigterm_watch = g_unix_fd_add(g_sigterm_pipe[0], G_IO_IN, on_sigterm_pipe, nullptr);
  g_loop_exists = 1;
  cycle_metrics_register();
  CamHttpHandler* handler = cam_http_handler_new(request_handler, NULL);
  if (!handler) {
    // Without its web server no one could see the camera's state or set it
    // up: stop rather than analyse unseen.
    syslog(LOG_ERR, "Failed to start the web server (the reason is logged above); stopping\n");
    g_loop_exists = 0;
    closelog();
    return 1;
  }
  g_ThreadID = g_timeout_add(g_main_loop_time, thread_function, nullptr);
  cam_service_ready();
  g_main_loop_run(gp_Loop);
  cam_http_handler_free(handler);
  cycle_metrics_unregister();
  closelog();
  return 0;
}

void ostrel_shutdown() {
  // The long-lived objects that hold platform resources, in the reverse
  // order of their creation.
  g_validator.release();
  g_videoHQStreamSource.reset();
  g_overlayManager.reset();
  g_videoStreamSource.reset();
  g_multiPoseEstimator.reset();
  g_bodypixPoseEstimatorEW.reset();
  g_bodypixPoseEstimatorNS.reset();
}

int ostrel_main() {
  if (ostrel_startup() != 0) {
    ostrel_shutdown();
    return -1;
  }
  int rc = ostrel_run_loop();
  ostrel_shutdown();
  return rc;
}
