// Calibration aids of the floor model that use a chessboard laid on the
// floor: floor calibration from the board, and the check of the camera's
// intrinsic parameters.
#include <syslog.h>

#include <exception>
#include <opencv2/calib3d.hpp>
#include <sstream>
#include <vector>

#include "app/state/app_state.h"
#include "geometry/Calibrator.h"
#include "geometry/distance_controller.h"
#include "settings/parameter_controller.h"
#include "video/ImageFrameSource.h"

namespace {
// Inner corners of a complete board. It has to equal the area of m_boardSize, since detected lists
// are checked against this number while the object points are generated from m_boardSize.
constexpr int kBoardCorners = 9 * 6;
}

// Expects CV_32F elements, as at<float> does not convert. Each row is gathered in a stream first
// so that it reaches syslog as one message.
void logMatrixf2(const std::string& name, const cv::Mat& matrix) {
  syslog(LOG_INFO, "[%s] logMatrixf Size=%d rows x %d cols", name.c_str(), matrix.rows, matrix.cols);
  for (int r = 0; r < matrix.rows; ++r) {
    std::ostringstream line;
    line << "[" << name << "] Row " << r << ": ";
    for (int c = 0; c < matrix.cols; ++c) line << matrix.at<float>(r, c) << " ";
    syslog(LOG_INFO, "%s", line.str().c_str());
  }
}

// Reads one frame at the global stream size and returns the corners found in it, in analysis
// pixels. No frame or an OpenCV exception gives an empty list, but an incomplete board can give a
// partial one, so callers check the size.
std::vector<cv::Point2f> Distance_Controller::detect_chessboard(ImageFrameSource& source) const {
  syslog(LOG_INFO, "Detecting chessboard with stream of %d x %d", g_StreamWidth, g_StreamHeight);
  std::vector<cv::Point2f> corners;
  if (g_StreamWidth <= 0 || g_StreamHeight <= 0) {
    syslog(LOG_ERR, "Distance_Controller::detect_chessboard Unable to getFrame");
    return corners;
  }
  // Widening to size_t before multiplying keeps the byte count out of int arithmetic. Three bytes
  // per pixel match CV_8UC3 below.
  std::vector<uint8_t> pixels(static_cast<size_t>(g_StreamHeight) * g_StreamWidth * 3);
  if (!source.getFrame(g_StreamHeight, g_StreamWidth, 0, pixels.data())) {
    syslog(LOG_ERR, "Distance_Controller::detect_chessboard Unable to getFrame");
    return corners;
  }
  // This Mat only wraps the pixel buffer without copying it, so pixels must outlive its use.
  const cv::Mat image(g_StreamHeight, g_StreamWidth, CV_8UC3, pixels.data());
  try {
    cv::findChessboardCorners(image, m_boardSize, corners, 0);
  } catch (const cv::Exception& e) {
    syslog(LOG_ERR, "Distance_Controller::detect_chessboard %s", e.what());
    // Drops whatever the detector wrote before throwing, so that callers see no board.
    corners.clear();
  }
  return corners;
}

// Fills the floor rectangle and its sides in io_Detection from a complete board. On failure it
// returns before the first write, so the caller's values stay as they were.
bool Distance_Controller::find_pattern(ImageFrameSource& source, DetectionParams& io_Detection) const {
  const std::vector<cv::Point2f> corners = detect_chessboard(source);
  // The picks below index up to 53, so a shorter list must not get past this point.
  if (corners.size() != static_cast<size_t>(kBoardCorners)) {
    syslog(LOG_INFO, "Could not find chessboard corners, size is %d", static_cast<int>(corners.size()));
    return false;
  }
  // Pair 0..3 of the stored rectangle: the last corner of the last row, the
  // first of the last row, the first of the first row, the last of the first.
  const int pick[4] = {53, 45, 0, 8};
  for (int i = 0; i < 4; ++i) {
    // The settings store whole pixels, so the fraction is cut off: 470.8 becomes 470.
    io_Detection.i_FallCalibration[2 * i] = static_cast<int>(corners[pick[i]].x);
    io_Detection.i_FallCalibration[2 * i + 1] = static_cast<int>(corners[pick[i]].y);
  }
  // Sides are counted in squares between the outermost inner corners: 9 corners in a row enclose 8
  // squares, 6 rows enclose 5. Pairs 0 and 1 are the ends of one row, which makes the row length
  // the width.
  io_Detection.f_WRectM = 8 * m_squareSize;
  io_Detection.f_HRectM = 5 * m_squareSize;
  return true;
}

// Adds one view of the board to those kept by this object and estimates the camera matrix again
// from all of them. The return value tells whether corners were found, not whether the estimate
// succeeded.
bool Distance_Controller::log_intrinsic_matrix(ImageFrameSource& source, std::vector<cv::Point2f>& o_Corners) {
  syslog(LOG_INFO, "log_intrinsic_matrix");
  o_Corners = detect_chessboard(source);
  const std::vector<cv::Point2f>& corners = o_Corners;
  if (corners.empty()) {
    syslog(LOG_INFO, "Could not find chessboard corners, size is %d", 0);
    return false;
  }
  syslog(LOG_INFO, "The chessboard corners size is %d", static_cast<int>(corners.size()));
  // Only a complete board is a view: one partial list would make every
  // later estimate fail.
  if (corners.size() == static_cast<size_t>(kBoardCorners)) {
    std::vector<cv::Point3f> board;
    // Board points lie in the plane z = 0 and run row by row like the detected corners, so equal
    // indices in both lists mean the same corner.
    for (int i = 0; i < m_boardSize.height; ++i)
      for (int j = 0; j < m_boardSize.width; ++j) board.emplace_back(j * m_squareSize, i * m_squareSize, 0.0f);
    m_imagePointsForLogIntrinsic.push_back(corners);
    m_objectPointsForLogIntrinsic.push_back(board);
  } else {
    syslog(LOG_INFO, "log_intrinsic_matrix: the board is not complete (%d of %d corners), view not kept",
           static_cast<int>(corners.size()), kBoardCorners);
  }

  syslog(LOG_INFO, "imageSize.width %d ", g_StreamWidth);
  syslog(LOG_INFO, "imageSize.height %d ", g_StreamHeight);
  syslog(LOG_INFO, "m_objectPoints.size %d ", static_cast<int>(m_objectPointsForLogIntrinsic.size()));
  syslog(LOG_INFO, "m_imagePoints.size %d ", static_cast<int>(m_imagePointsForLogIntrinsic.size()));

  try {
    // Aspect ratio 0 lets OpenCV estimate fx and fy independently. With no complete view kept yet
    // the call throws, and the handler below logs it.
    const cv::Mat K64 = cv::initCameraMatrix2D(m_objectPointsForLogIntrinsic, m_imagePointsForLogIntrinsic,
                                               cv::Size(g_StreamWidth, g_StreamHeight), 0);
    cv::Mat K;
    // OpenCV returns doubles, while logMatrixf2 and the reads below use at<float>.
    K64.convertTo(K, CV_32F, 1, 0);
    logMatrixf2("initCameraMatrix2D with", K);
    const float f_mm = static_cast<float>(getFocalLength()) / 1000.0f;
    const float fx = K.at<float>(0, 0);
    const float fy = K.at<float>(1, 1);
    float sensorWidth, sensorHeight;
    // Turns the formula of calculate_camera_matrix around to get the sensor size the estimate
    // implies: 1280 pixels at 3.1 mm with fx = 640 give 6.2 mm. In portrait the image width runs
    // along the sensor's height, so the two results swap.
    if (!g_IsPortrait) {
      sensorWidth = static_cast<float>(g_StreamWidth) * f_mm / fx;
      sensorHeight = static_cast<float>(g_StreamHeight) * f_mm / fy;
    } else {
      sensorHeight = static_cast<float>(g_StreamWidth) * f_mm / fx;
      sensorWidth = static_cast<float>(g_StreamHeight) * f_mm / fy;
    }
    syslog(LOG_INFO, "sensorWidthInMM %f ", static_cast<double>(sensorWidth));
    syslog(LOG_INFO, "sensorHeightInMM %f ", static_cast<double>(sensorHeight));
  } catch (const std::exception& e) {
    syslog(LOG_INFO, "initCameraMatrix2D Exception: %s", e.what());
  }
  return true;
}
