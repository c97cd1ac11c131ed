// One detected person: body-part locations in integer pixels of the analysis
// frame, the landmarks, heights and angles derived from them, the orientation
// of the run that found it and a validity verdict. Plain value types, copied
// freely; the read-only tables (BodyParts, AllEdges, names) are constants.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "video/picture_area.h"

// The 17 body parts in the order of the pose model's keypoint channels.
enum BodyPart : int32_t {
  Nose = 0,
  LeftEye = 1,
  RightEye = 2,
  LeftEar = 3,
  RightEar = 4,
  LeftShoulder = 5,
  RightShoulder = 6,
  LeftElbow = 7,
  RightElbow = 8,
  LeftWrist = 9,
  RightWrist = 10,
  LeftHip = 11,
  RightHip = 12,
  LeftKnee = 13,
  RightKnee = 14,
  LeftAnkle = 15,
  RightAnkle = 16
};

constexpr int kNumBodyParts = 17;

// All body parts in ascending order; every loop over the parts walks it.
inline constexpr std::array<BodyPart, kNumBodyParts> BodyParts = {
    Nose,      LeftEye,   RightEye,  LeftEar,    RightEar,      LeftShoulder,
    RightShoulder, LeftElbow, RightElbow, LeftWrist, RightWrist, LeftHip,
    RightHip,  LeftKnee,  RightKnee, LeftAnkle,  RightAnkle};

// "Nose", "Left Eye", ...; "Unknown" outside 0..16.
std::string bodyPartToName(BodyPart bodyPart);

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  Point() = default;
  Point(int32_t ix, int32_t iy) : x(ix), y(iy) {}
  bool operator==(const Point&) const = default;
};

struct Keypoint {
  Point point;
  BodyPart bodyPart = Nose;
  float score = 0.0f;  // 0..1 from the estimator; 0..2 in a merged skeleton
  Keypoint() = default;
  Keypoint(Point ipoint, BodyPart ibodyPart, float iscore)
      : point(ipoint), bodyPart(ibodyPart), score(iscore) {}
};

// Ascending by body part; every skeleton carries all 17 entries.
using Keypoints = std::map<BodyPart, Keypoint>;

struct Edge {
  Keypoint a;
  Keypoint b;
  Edge() = default;
  Edge(const Keypoint& ia, const Keypoint& ib) : a(ia), b(ib) {}
};
using Edges = std::vector<Edge>;

struct BoundingBox {
  Point topLeft;
  Point bottomRight;
  BoundingBox() = default;
  BoundingBox(Point tl, Point br) : topLeft(tl), bottomRight(br) {}
  // Wrapping difference: a box of an empty map (max, max)-(min, min) stays
  // defined.
  int width() const { return static_cast<int>(static_cast<uint32_t>(bottomRight.x) - static_cast<uint32_t>(topLeft.x)); }
  int height() const { return static_cast<int>(static_cast<uint32_t>(bottomRight.y) - static_cast<uint32_t>(topLeft.y)); }
};

using EdgeSpecification = std::pair<BodyPart, BodyPart>;
using EdgeSpecificationVector = std::vector<EdgeSpecification>;

// The 19 stick-figure lines, first member of each pair becomes Edge::a.
// BodypixPoseEstimator::AllEdges refers to this list.
extern const EdgeSpecificationVector AllEdges;

class Skeleton {
 public:
  Keypoints keypoints;
  Edges edges;
  Point superior;
  bool hasSuperior = false;
  Point inferior;
  bool hasInferior = false;
  Point hipMedian;
  bool hasHipMedian = false;
  bool hasSkeletonHeight = false;
  float skeletonHeight = 0.0f;
  bool hasSpineHeight = false;
  float spineHeight = 0.0f;
  bool hasAngle = false;
  float angle = 0.0f;  // inferior -> superior, radians, upright about -pi/2
  int detectorRotation = -2;  // 0/90/180/270, -1 merged, -2 default
  // Found by the second detector (the multi-person model on the unturned
  // frame) where no confirmed PoseNet skeleton was.
  bool bySecondDetector = false;
  BoundingBox boundingBox;
  float score = 0.0f;
  bool isSouthEmbryo = false;
  bool isEastEmbryo = false;
  bool isWestEmbryo = false;
  bool hasSupHipInfAngle = false;
  float supHipInfAngle = 0.0f;
  float physicalProjection = 0.0f;
  float hasPhysicalProjection = 0.0f;  // 0 or 1
  bool hasKneeMedian = false;
  Point kneeMedian;
  bool hasSupHipKneeAngle = false;
  float supHipSupHipKneeAngle = 0.0f;
  bool hasHipKneeInfAngle = false;
  float hipKneeInfAngle = 0.0f;

  Skeleton() = default;
  // From the estimator, which supplies the edges.
  Skeleton(Keypoints ikeypoints, Edges iedges, int irotation, float iscore);
  // Merged skeletons: the edges come from getEdges(ikeypoints).
  Skeleton(Keypoints ikeypoints, int irotation, float poseScore);

  // Plausibility of a freshly decoded skeleton for a model of this size.
  bool isValid(int modelWidth, int modelHeight) const;
  // The bounding box touches a border band of the frame.
  bool isNearEdge(int modelWidth, int modelHeight) const;
  // The same band measured from the borders of the camera's picture within
  // the frame (isNearEdge(W, H) is this on the whole frame).
  bool isNearEdge(const PictureArea& picture) const;
  // The torso's ends, the superior point and the hip centre, lie in the
  // band isNearEdge tests the box against; a skeleton without both is
  // judged by its box.
  bool isTorsoNearEdge(const PictureArea& picture) const;
  // False without an angle; otherwise skeletonAngleToRotation(angle).
  bool getRotation(int& rotation) const;

 private:
  void derive();
};
using Skeletons = std::vector<Skeleton>;

// The fused, validated people of the current analysis cycle.
extern Skeletons g_skeletons;

// Angle at vertex p1 between p0 and p2, radians; 0 for a zero-length leg.
float getAngle(const Point& p0, const Point& p1, const Point& p2);
bool setPoint(const Point& p0, Point& p);
// Centre of p0 and p1, each coordinate truncated toward zero.
bool setAveragePoint(const Point& p0, const Point& p1, Point& p);
bool getSuperior(const Keypoints& keypoints, Point& p);
bool getInferior(const Keypoints& keypoints, Point& p);
bool getHipMedian(const Keypoints& keypoints, Point& p);
bool getKneeMedian(const Keypoints& keypoints, Point& p);
// Box around every keypoint except elbows and wrists.
BoundingBox getBoundingBox(const Keypoints& keypoints);
// Area of a box, and of the overlap of two boxes (0 when apart), in float.
float boxArea(const BoundingBox& box);
float boxIntersectionArea(const BoundingBox& a, const BoundingBox& b);
// AllEdges pairs whose two scores are above 0.
Edges getEdges(const Keypoints& keypoints);
// The edge's first keypoint is a head part.
bool isHead(const Edge& edge);
// 0, 90, 180, 270, or -1 for a value that is not a number.
int skeletonAngleToRotation(float angle);
// The two detector orientations are a quarter turn apart.
bool isAdjacentDetector(int d1, int d2);
// Diagnostic dump to the system log.
void logSkeleton(const Skeleton& skeleton, const std::string& skeletonName);
