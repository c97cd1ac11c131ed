// The floor model: a screen-to-floor homography from the calibration
// rectangle, and the camera's intrinsics and pose, so that points above the
// floor can be projected back onto the image. World units are metres; the
// floor is z = 0 and points above it have negative z.
#pragma once

#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "settings/records/detection_params.h"

class ImageFrameSource;

struct Vector3 {
  float p[3];
  Vector3() : p{0.0f, 0.0f, 0.0f} {}
  Vector3(float a, float b, float c) : p{a, b, c} {}
  float& operator()(int i) { return p[i]; }
  float operator()(int i) const { return p[i]; }
};

// Row-major: element (r, c) is p[r * 3 + c].
struct Matrix3x3 {
  float p[9];
  Matrix3x3() : p{} {}
  float& operator()(int r, int c) { return p[r * 3 + c]; }
  float operator()(int r, int c) const { return p[r * 3 + c]; }
  float determinant() const;
  // Adjugate over determinant; the caller makes sure it is not zero.
  Matrix3x3 inverse() const;
};

// Four corners in order around a quadrilateral.
struct Quad {
  float x0, y0, x1, y1, x2, y2, x3, y3;
  Quad(float ix0, float iy0, float ix1, float iy1, float ix2, float iy2, float ix3, float iy3)
      : x0(ix0), y0(iy0), x1(ix1), y1(iy1), x2(ix2), y2(iy2), x3(ix3), y3(iy3) {}
};

Matrix3x3 Matrix3x3Multiply(const Matrix3x3& A, const Matrix3x3& B);
Vector3 Matrix3x3Vector3Multiply(const Matrix3x3& A, const Vector3& v);
// Maps (1,0,0), (0,1,0), (0,0,1), (1,1,1) to corners 0, 1, 2, 3 of q.
// The floor rectangle of the stored calibration corners, in the order the
// floor model takes it: P0, P3, P2, P1.
Quad floor_quad(const DetectionParams& d);

Matrix3x3 CreateBasisToQuadMatrix(const Quad& q);
// Maps source corner i to dest corner i.
Matrix3x3 CreatePerspectiveTransformMatrix(const Quad& source, const Quad& dest);
// (u/w, v/w, 1) of T * (x, y, 1).
Vector3 ApplyTransform(const Matrix3x3& T, float x, float y);

class Distance_Controller {
 public:
  Distance_Controller();

  // source: the four screen corners of the calibration rectangle (corner i
  // matches world corner i of get_target); wrect, hrect its sides in metres;
  // shortProductName the camera model, for the sensor size.
  bool calibrate(const std::string& shortProductName, Quad source, float wrect, float hrect);
  // Projects a world point (metres) into the analysis image.
  cv::Point2f world_to_screen_point(cv::Point3f pw) const;
  // Maps a screen point onto the floor: (X, Y, 1), X and Y in metres.
  cv::Point3f screen_point_to_world_floor(cv::Point2f ps) const;
  bool isCalibrated() const { return m_calibrated; }

  // Chessboard calibration aids.
  // The floor rectangle from a chessboard on the floor: its outermost inner
  // corners and sides into io_Detection (nothing else changes); false, and
  // io_Detection as it was, without a whole board.
  bool find_pattern(ImageFrameSource& source, DetectionParams& io_Detection) const;
  // o_Corners: the chessboard corners found in this view (empty when none),
  // for the application to show.
  bool log_intrinsic_matrix(ImageFrameSource& source, std::vector<cv::Point2f>& o_Corners);

  Matrix3x3 homography;
  cv::Mat m_rotationVec;
  cv::Mat m_translationVec;
  cv::Mat m_cameraMatrix;
  cv::Mat m_distCoeffs;
  bool m_calibrated = false;
  float m_squareSize = 0.15f;
  cv::Size m_boardSize{9, 6};
  std::vector<std::vector<cv::Point2f>> m_imagePointsForLogIntrinsic;
  std::vector<std::vector<cv::Point3f>> m_objectPointsForLogIntrinsic;
  // Camera model -> (sensor width mm, sensor height mm).
  std::map<std::string, std::pair<float, float>> m_sensorDimensions;

 private:
  bool calculate_camera_matrix(const std::string& shortProductName);
  bool calculate_world_to_screen_transformations(Quad source, float wrect, float hrect);
  // Lens focal length in micrometres; 0 when the lens does not report it.
  int getFocalLength();
  float determinant_check(Quad source);
  Quad get_target(float wrect, float hrect);
  std::vector<cv::Point2f> detect_chessboard(ImageFrameSource& source) const;
};

extern Distance_Controller g_DistanceController;
