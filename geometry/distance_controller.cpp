/*
 * Maps between analysis-image pixels and metres on the floor. Calibration takes the four image
 * corners of a floor rectangle with known sides and derives two models from them: a homography for
 * screen to floor, and a camera matrix with a solved pose for world to screen. The small matrix
 * helpers serve the homography, while OpenCV handles the pose and the projection. Both directions
 * depend on calibrate having run, and the camera matrix also depends on the stream size and
 * orientation globals at that moment.
 */
#include "geometry/distance_controller.h"

#include <syslog.h>

#include <cmath>
#include <opencv2/calib3d.hpp>

#include "app/state/app_state.h"
#include "platform/optics/cam_optics.h"

// Reorders the stored pairs as 0, 3, 2, 1, which reverses the direction round the rectangle. The
// result matches get_target: pair 0 goes to the origin, pair 3 to (0, h), pair 2 to (w, h) and
// pair 1 to (w, 0).
Quad floor_quad(const DetectionParams& d) {
  const int* fc = d.i_FallCalibration;
  return Quad(static_cast<float>(fc[0]), static_cast<float>(fc[1]), static_cast<float>(fc[6]),
              static_cast<float>(fc[7]), static_cast<float>(fc[4]), static_cast<float>(fc[5]),
              static_cast<float>(fc[2]), static_cast<float>(fc[3]));
}

Distance_Controller g_DistanceController;

// Cofactor expansion along the first row.
float Matrix3x3::determinant() const {
  const Matrix3x3& a = *this;
  return a(0, 0) * (a(1, 1) * a(2, 2) - a(2, 1) * a(1, 2)) - a(0, 1) * (a(1, 0) * a(2, 2) - a(2, 0) * a(1, 2)) +
         a(0, 2) * (a(1, 0) * a(2, 1) - a(2, 0) * a(1, 1));
}

// Transposed cofactors divided by the determinant. The determinant must not be zero, since the
// division would otherwise fill the result with infinities or NaN.
Matrix3x3 Matrix3x3::inverse() const {
  const Matrix3x3& a = *this;
  const float det = determinant();
  Matrix3x3 inv;
  inv(0, 0) = (a(1, 1) * a(2, 2) - a(2, 1) * a(1, 2)) / det;
  inv(0, 1) = -(a(0, 1) * a(2, 2) - a(2, 1) * a(0, 2)) / det;
  inv(0, 2) = (a(0, 1) * a(1, 2) - a(1, 1) * a(0, 2)) / det;
  inv(1, 0) = -(a(1, 0) * a(2, 2) - a(2, 0) * a(1, 2)) / det;
  inv(1, 1) = (a(0, 0) * a(2, 2) - a(2, 0) * a(0, 2)) / det;
  inv(1, 2) = -(a(0, 0) * a(1, 2) - a(1, 0) * a(0, 2)) / det;
  inv(2, 0) = (a(1, 0) * a(2, 1) - a(2, 0) * a(1, 1)) / det;
  inv(2, 1) = -(a(0, 0) * a(2, 1) - a(2, 0) * a(0, 1)) / det;
  inv(2, 2) = (a(0, 0) * a(1, 1) - a(1, 0) * a(0, 1)) / det;
  return inv;
}

// Returns A * B, so applied to a vector B acts first and A second.
Matrix3x3 Matrix3x3Multiply(const Matrix3x3& A, const Matrix3x3& B) {
  Matrix3x3 C;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      float s = 0.0f;
      for (int k = 0; k < 3; ++k) s += A(i, k) * B(k, j);
      C(i, j) = s;
    }
  return C;
}

Vector3 Matrix3x3Vector3Multiply(const Matrix3x3& A, const Vector3& v) {
  Vector3 r;
  for (int i = 0; i < 3; ++i) r(i) = A(i, 0) * v(0) + A(i, 1) * v(1) + A(i, 2) * v(2);
  return r;
}

// Builds the matrix that takes the three unit vectors to corners 0, 1 and 2 of the quad and (1, 1,
// 1) to corner 3, in homogeneous coordinates. Corners 0 to 2 must not lie on one line, or A has no
// inverse.
Matrix3x3 CreateBasisToQuadMatrix(const Quad& q) {
  Matrix3x3 A;
  A(0, 0) = q.x0;
  A(0, 1) = q.x1;
  A(0, 2) = q.x2;
  A(1, 0) = q.y0;
  A(1, 1) = q.y1;
  A(1, 2) = q.y2;
  A(2, 0) = 1.0f;
  A(2, 1) = 1.0f;
  A(2, 2) = 1.0f;
  // Solves for the column weights that make the first three corners add up to the fourth. For the
  // target (0, 0), (0, 0.75), (1.2, 0.75), (1.2, 0) they are 1, -1, 1.
  const Vector3 s = Matrix3x3Vector3Multiply(A.inverse(), Vector3(q.x3, q.y3, 1.0f));
  // Scaling a homogeneous column leaves its corner in place but fixes where (1, 1, 1) lands.
  for (int j = 0; j < 3; ++j)
    for (int r = 0; r < 3; ++r) A(r, j) *= s(j);
  return A;
}

// Goes from the source quad back to the common basis and from there to the destination, so corner
// i of one maps to corner i of the other. Both quads must list their corners in the same order.
Matrix3x3 CreatePerspectiveTransformMatrix(const Quad& source, const Quad& dest) {
  return Matrix3x3Multiply(CreateBasisToQuadMatrix(dest), CreateBasisToQuadMatrix(source).inverse());
}

// Divides by the third component to return to plane coordinates. That component is zero for points
// on the transform's horizon line.
Vector3 ApplyTransform(const Matrix3x3& T, float x, float y) {
  const Vector3 r = Matrix3x3Vector3Multiply(T, Vector3(x, y, 1.0f));
  return Vector3(r(0) / r(2), r(1) / r(2), 1.0f);
}

Distance_Controller::Distance_Controller() {
  m_imagePointsForLogIntrinsic.clear();
  m_objectPointsForLogIntrinsic.clear();
  // Sensor width and height in millimetres, keyed by short product name. The match is exact, and
  // calculate_camera_matrix uses its own default for names not listed.
  m_sensorDimensions = {
      {"CX-D210-LE", {6.34f, 3.53f}},     {"CX-F120 Mk III", {6.34f, 3.53f}}, {"CX-F130", {6.34f, 3.53f}},
      {"CX-F140", {8.1f, 4.51f}},         {"CX-F140-B", {8.1f, 4.51f}},       {"CX-F140-BE", {8.1f, 4.51f}},
      {"CX-F140-BLE", {8.1f, 4.51f}},     {"CX-F140-LE", {8.1f, 4.51f}},      {"CX-D220-L", {6.34f, 4.51f}},
      {"CX-D220-LE", {6.34f, 4.51f}},     {"CX-D220-V", {6.34f, 4.51f}},      {"CX-D230-L", {5.8f, 3.34f}},
      {"CX-D230-LE", {5.8f, 3.34f}},      {"CX-D240-L", {8.1f, 4.51f}},       {"CX-D240-LE", {8.1f, 4.51f}},
      {"CX-F150-LE", {8.1f, 4.51f}},      {"CX-F160-LE", {8.84f, 4.86f}},     {"CX-D250-LE", {8.84f, 4.86f}},
  };
}

// Focal length in micrometres, or 0 if the optics service gives none. Callers convert to
// millimetres by dividing by 1000.
int Distance_Controller::getFocalLength() {
  gint focal = 0;
  GError* error = nullptr;
  if (!cam_optics_get_focal_length(&focal, &error)) {
    syslog(LOG_ERR, "Distance_Controller::getFocalLength %s", error ? error->message : "no focal length");
    g_clear_error(&error);
    return 0;
  }
  return focal;
}

// Twice the signed area of the triangle of corners 0, 1 and 2, so it is zero when they lie on one
// line. Corner 3 plays no part. For the target of a 1.2 by 0.75 rectangle it is 1.2 * (0 - 0.75) =
// -0.9.
float Distance_Controller::determinant_check(Quad s) {
  return s.x0 * (s.y1 - s.y2) - s.x1 * (s.y0 - s.y2) + s.x2 * (s.y0 - s.y1);
}

Quad Distance_Controller::get_target(float wrect, float hrect) { return Quad(0, 0, 0, hrect, wrect, hrect, wrect, 0); }

// Derives the pinhole matrix from sensor size, focal length and current stream size. Without a
// focal length it returns false and leaves the previous matrix in place.
bool Distance_Controller::calculate_camera_matrix(const std::string& shortProductName) {
  float sensorW = 6.2f;
  float sensorH = 3.5f;
  auto it = m_sensorDimensions.find(shortProductName);
  if (it != m_sensorDimensions.end()) {
    sensorW = it->second.first;
    sensorH = it->second.second;
  }
  syslog(LOG_INFO, "calculate_camera_matrix: sensorDimensions found for %s, width=%f, height=%f",
         shortProductName.c_str(), sensorW, sensorH);
  const int focalUm = getFocalLength();
  if (focalUm <= 0) return false;
  const float focalMm = static_cast<float>(focalUm) / 1000.0f;
  const float W = static_cast<float>(g_StreamWidth);
  const float H = static_cast<float>(g_StreamHeight);
  float fx, fy;
  // In portrait the image width runs along the sensor's shorter side, so the sensor sides change
  // places. In landscape with the default sensor, 1280 pixels at 3.1 mm give fx = 1280 * 3.1 / 6.2
  // = 640.
  if (g_IsPortrait) {
    fx = W * focalMm / sensorH;
    fy = H * focalMm / sensorW;
  } else {
    fx = W * focalMm / sensorW;
    fy = H * focalMm / sensorH;
  }
  syslog(LOG_INFO, "FocalLengthInMicrons : %d", focalUm);
  syslog(LOG_INFO, "FocalLengthInMM      : %f", focalMm);
  syslog(LOG_INFO, "X_FocalLengthInPixels  : %f", fx);
  syslog(LOG_INFO, "Y_FocalLengthInPixels  : %f", fy);
  m_cameraMatrix = cv::Mat::zeros(3, 3, CV_32F);
  m_cameraMatrix.at<float>(0, 0) = fx;
  // The optical axis is taken to pass through the middle of the image.
  m_cameraMatrix.at<float>(0, 2) = W / 2.0f;
  m_cameraMatrix.at<float>(1, 1) = fy;
  m_cameraMatrix.at<float>(1, 2) = H / 2.0f;
  m_cameraMatrix.at<float>(2, 2) = 1.0f;
  // Zero coefficients mean that no lens distortion is modelled, either in solving the pose or in
  // projecting.
  m_distCoeffs = cv::Mat::zeros(1, 5, CV_32F);
  return true;
}

// Solves the camera pose relative to the floor rectangle, which lies in the plane z = 0 with its
// first corner at the origin. It needs the matrix from calculate_camera_matrix, so that must run
// first.
bool Distance_Controller::calculate_world_to_screen_transformations(Quad s, float wrect, float hrect) {
  const std::vector<cv::Point3f> objectPoints = {
      {0.0f, 0.0f, 0.0f}, {wrect, 0.0f, 0.0f}, {wrect, hrect, 0.0f}, {0.0f, hrect, 0.0f}};
  // Quad corners are taken as 0, 3, 2, 1 to match the object points, which go along the width
  // first: corner 3 is (w, 0) and corner 1 is (0, h).
  const std::vector<cv::Point2f> imagePoints = {{s.x0, s.y0}, {s.x3, s.y3}, {s.x2, s.y2}, {s.x1, s.y1}};
  try {
    cv::Mat rvec, tvec;
    if (!cv::solvePnP(objectPoints, imagePoints, m_cameraMatrix, m_distCoeffs, rvec, tvec, false, 0)) return false;
    // The pose is stored after a successful solve, so a failed one does not overwrite the earlier
    // vectors.
    m_rotationVec = rvec;
    m_translationVec = tvec;
    return true;
  } catch (const cv::Exception& e) {
    syslog(LOG_ERR, "Distance_Controller::calculate_world_to_screen_transformations %s", e.what());
    return false;
  }
}

// Builds both models from one source quad in floor_quad order and sides in metres. True means that
// the homography, camera matrix and pose all belong to this quad.
bool Distance_Controller::calibrate(const std::string& shortProductName, Quad source, float wrect, float hrect) {
  syslog(LOG_INFO, "Distance_Controller::calibrate focalLength %d", getFocalLength());
  const Quad target = get_target(wrect, hrect);
  // Tests before any inversion that corners 0 to 2 span a triangle. An all-zero rectangle is
  // refused here, and the previous homography is kept. With whole-pixel corners the value is a
  // whole number, so the threshold rejects exactly the collinear case.
  if (std::fabs(determinant_check(source)) < 0.0001f) {
    syslog(LOG_ERR, "Degenerate Matrix");
    m_calibrated = false;
    return false;
  }
  homography = CreatePerspectiveTransformMatrix(source, target);
  syslog(LOG_INFO,
         "Calibrating... source(%d, %d, %d, %d, %d, %d, %d, %d) target(%d, %d, %d, %d, %d, %d, %d, %d)",
         static_cast<int>(source.x0), static_cast<int>(source.y0), static_cast<int>(source.x1),
         static_cast<int>(source.y1), static_cast<int>(source.x2), static_cast<int>(source.y2),
         static_cast<int>(source.x3), static_cast<int>(source.y3), static_cast<int>(target.x0),
         static_cast<int>(target.y0), static_cast<int>(target.x1), static_cast<int>(target.y1),
         static_cast<int>(target.x2), static_cast<int>(target.y2), static_cast<int>(target.x3),
         static_cast<int>(target.y3));
  if (!calculate_camera_matrix(shortProductName)) {
    syslog(LOG_ERR, "Failed to calculate camera matrix");
    return false;
  }
  if (!calculate_world_to_screen_transformations(source, wrect, hrect)) {
    syslog(LOG_ERR, "Distance_Controller::calibrate failed to calculate_world_to_screen_transformations.");
    m_calibrated = false;
    return false;
  }
  // Set last, once the pose has been solved as well.
  m_calibrated = true;
  return true;
}

// Projects a world point in metres to image pixels using the stored pose. The point (0, 0) is also
// the answer when there is no pose or OpenCV throws.
cv::Point2f Distance_Controller::world_to_screen_point(cv::Point3f pw) const {
  // Without a pose (never calibrated) there is nothing to project with.
  if (m_rotationVec.empty() || m_translationVec.empty() || m_cameraMatrix.empty()) return cv::Point2f(0.0f, 0.0f);
  try {
    std::vector<cv::Point2f> out;
    cv::projectPoints(std::vector<cv::Point3f>{pw}, m_rotationVec, m_translationVec, m_cameraMatrix, m_distCoeffs,
                      out, cv::noArray(), 0);
    return out.empty() ? cv::Point2f(0.0f, 0.0f) : out[0];
  } catch (const cv::Exception& e) {
    syslog(LOG_ERR, "Distance_Controller::world_to_screen_point %s", e.what());
    return cv::Point2f(0.0f, 0.0f);
  }
}

// Applies the homography, which holds for points on the floor plane; a pixel showing something
// above the floor gives the floor point behind it. The returned z is the homogeneous 1 from
// ApplyTransform, not a height.
cv::Point3f Distance_Controller::screen_point_to_world_floor(cv::Point2f ps) const {
  const Vector3 w = ApplyTransform(homography, ps.x, ps.y);
  return cv::Point3f(w(0), w(1), w(2));
}
