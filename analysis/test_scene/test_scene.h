// Test helpers: a calibrated room seen by a known camera, and people
// standing, lying and sitting in it, built from full keypoint maps as the
// pose estimator would deliver them.
#pragma once

#include <cmath>
#include <opencv2/core.hpp>

#include "app/state/app_state.h"
#include "geometry/distance_controller.h"
#include "pose/skeleton.h"

namespace scene {

// The camera: 2.6 m above the floor point (2, 6.5), looking at (2, 3); the
// calibration rectangle is 4 m x 4 m with corner 0 at the world origin.
inline bool calibrate_room(Distance_Controller& dc) {
  g_StreamWidth = 1280;
  g_StreamHeight = 720;
  g_IsPortrait = false;
  const double fx = 1280 * 4.0 / 6.34, fy = 720 * 4.0 / 4.51;  // CX-D220-LE, 4 mm lens
  const cv::Vec3d C(2, 6.5, -2.6);
  const cv::Vec3d z = cv::normalize(cv::Vec3d(2, 3, 0) - C);
  const cv::Vec3d x(1, 0, 0);
  const cv::Vec3d y = z.cross(x);
  const cv::Matx33d R(x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]);
  const cv::Vec3d t = -(R * C);
  auto project = [&](double X, double Y) {
    const cv::Vec3d c = R * cv::Vec3d(X, Y, 0) + t;
    return cv::Point2f(static_cast<float>(fx * c[0] / c[2] + 640), static_cast<float>(fy * c[1] / c[2] + 360));
  };
  const cv::Point2f p0 = project(0, 0), p1 = project(0, 4), p2 = project(4, 4), p3 = project(4, 0);
  return dc.calibrate("CX-D220-LE", Quad(p0.x, p0.y, p1.x, p1.y, p2.x, p2.y, p3.x, p3.y), 4, 4);
}

inline Point pt(cv::Point2f p) { return Point(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))); }

// A straight body from the shoulder centre S to the ankle centre I, the
// hips at hipFraction of the way.
inline Skeleton body(cv::Point2f S, cv::Point2f I, float hipFraction = 0.5f) {
  const cv::Point2f v = I - S;
  const float L = std::sqrt(v.dot(v));
  const cv::Point2f u = v / L, p(-u.y, u.x);
  Keypoints k;
  auto put = [&](BodyPart b, cv::Point2f at) { k[b] = Keypoint(pt(at), b, 0.9f); };
  const cv::Point2f nose = S - u * (0.15f * L);
  put(Nose, nose);
  put(LeftEye, nose - u * (0.03f * L) + p * (0.03f * L));
  put(RightEye, nose - u * (0.03f * L) - p * (0.03f * L));
  put(LeftEar, nose + p * (0.06f * L));
  put(RightEar, nose - p * (0.06f * L));
  put(LeftShoulder, S + p * (0.13f * L));
  put(RightShoulder, S - p * (0.13f * L));
  put(LeftElbow, S + u * (0.3f * L) + p * (0.15f * L));
  put(RightElbow, S + u * (0.3f * L) - p * (0.15f * L));
  put(LeftWrist, S + u * (0.55f * L) + p * (0.15f * L));
  put(RightWrist, S + u * (0.55f * L) - p * (0.15f * L));
  const cv::Point2f H = S + u * (hipFraction * L);
  put(LeftHip, H + p * (0.08f * L));
  put(RightHip, H - p * (0.08f * L));
  const cv::Point2f K = H + u * (0.5f * (1 - hipFraction) * L);
  put(LeftKnee, K + p * (0.07f * L));
  put(RightKnee, K - p * (0.07f * L));
  put(LeftAnkle, I + p * (0.06f * L));
  put(RightAnkle, I - p * (0.06f * L));
  return Skeleton(k, Edges(), 0, 0.8f);
}

// Standing on the floor point (X, Y): ankles on the floor, shoulders 1.45 m up.
inline Skeleton standing_at(const Distance_Controller& dc, float X, float Y, float hipFraction = 0.5f) {
  return body(dc.world_to_screen_point({X, Y, -1.45f}), dc.world_to_screen_point({X, Y, 0}), hipFraction);
}

// Lying on the floor: shoulders at (X, Y), ankles lengthM further along x.
inline Skeleton lying_at(const Distance_Controller& dc, float X, float Y, float lengthM = 1.3f) {
  return body(dc.world_to_screen_point({X, Y, 0}), dc.world_to_screen_point({X + lengthM, Y, 0}));
}

// Sitting upright with the thighs level and the feet forward, in image pixels.
inline Skeleton sitting_at(Point S, Point H, Point K, Point I) {
  Keypoints k;
  auto put = [&](BodyPart b, int x, int y) { k[b] = Keypoint(Point(x, y), b, 0.9f); };
  put(Nose, S.x, S.y - 25);
  put(LeftEye, S.x + 5, S.y - 30);
  put(RightEye, S.x - 5, S.y - 30);
  put(LeftEar, S.x + 10, S.y - 25);
  put(RightEar, S.x - 10, S.y - 25);
  put(LeftShoulder, S.x + 30, S.y);
  put(RightShoulder, S.x - 30, S.y);
  put(LeftElbow, S.x + 35, S.y + 70);
  put(RightElbow, S.x - 35, S.y + 70);
  put(LeftWrist, S.x + 40, S.y + 130);
  put(RightWrist, S.x - 40, S.y + 130);
  put(LeftHip, H.x + 15, H.y);
  put(RightHip, H.x - 15, H.y);
  put(LeftKnee, K.x + 10, K.y);
  put(RightKnee, K.x - 10, K.y);
  put(LeftAnkle, I.x + 10, I.y);
  put(RightAnkle, I.x - 10, I.y);
  return Skeleton(k, Edges(), 0, 0.8f);
}

}  // namespace scene
