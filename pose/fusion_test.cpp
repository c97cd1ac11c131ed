#include "pose/fusion.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cmath>

#include "platform/log/cam_log.h"

namespace {

// A person whose every keypoint is offset by (dx, dy) from a standing
// template at x 400, head at y 100, ankles at y 500.
Keypoints person(int dx, int dy, float score = 0.8f) {
  struct P {
    BodyPart b;
    int x, y;
  } parts[] = {
      {Nose, 400, 100},          {LeftEye, 410, 90},       {RightEye, 390, 90},       {LeftEar, 420, 95},
      {RightEar, 380, 95},       {LeftShoulder, 440, 150}, {RightShoulder, 360, 150}, {LeftElbow, 450, 230},
      {RightElbow, 350, 230},    {LeftWrist, 455, 300},    {RightWrist, 345, 300},    {LeftHip, 430, 300},
      {RightHip, 370, 300},      {LeftKnee, 430, 400},     {RightKnee, 370, 400},     {LeftAnkle, 430, 500},
      {RightAnkle, 370, 500},
  };
  Keypoints k;
  for (const auto& p : parts) k[p.b] = Keypoint(Point(p.x + dx, p.y + dy), p.b, score);
  return k;
}

Skeleton skel(int rotation, float score, int dx = 0, int dy = 0, float kpScore = 0.8f) {
  return Skeleton(person(dx, dy, kpScore), rotation, score);
}

TEST(Fusion, MergedPartsAreWeightedByScoreAndUnseenOnesStayOnTheBody) {
  Keypoints a = person(0, 0, 0.6f), b = person(10, 20, 0.2f);
  // The ankles lay outside the picture for both runs: no score.
  a[LeftAnkle].score = b[LeftAnkle].score = 0.0f;
  const Skeleton m = merge(Skeleton(a, 90, 0.5f), Skeleton(b, 0, 0.4f));
  EXPECT_EQ(m.keypoints.at(Nose).point, Point(402, 105));  // 3 : 1
  EXPECT_FLOAT_EQ(m.keypoints.at(Nose).score, 0.8f);
  EXPECT_EQ(m.keypoints.at(LeftAnkle).point, Point(435, 510));
  EXPECT_FLOAT_EQ(m.keypoints.at(LeftAnkle).score, 0.0f);
  EXPECT_EQ(m.boundingBox.topLeft, Point(362, 95));  // the box stays on the body
}

TEST(Fusion, EmptyListsGiveEmptyResult) { EXPECT_TRUE(combineSkeletons({}, {}, {}, {}, 0.5f, 1280, 720).empty()); }

TEST(Fusion, SensitivityIsStrict) {
  const Skeleton s = skel(0, 0.6f);
  EXPECT_EQ(combineSkeletons({s}, {}, {}, {}, 0.5f, 1280, 720).size(), 1u);
  EXPECT_TRUE(combineSkeletons({s}, {}, {}, {}, 0.6f, 1280, 720).empty());
}

TEST(Fusion, SamePersonFromTwoRuns) {
  struct Case {
    const char* what;
    int rotationA, rotationB;
    float scoreA, scoreB;
    int expectedRotation;
    float expectedScore;
  } cases[] = {
      {"north + west merge", 0, 90, 0.6f, 0.7f, -1, 1.3f},
      {"north + east merge", 0, 270, 0.6f, 0.7f, -1, 1.3f},
      {"north + south: stronger stays", 0, 180, 0.6f, 0.7f, 180, 0.7f},
      {"north + south: stronger north", 0, 180, 0.9f, 0.7f, 0, 0.9f},
      {"same run: stronger stays", 90, 90, 0.4f, 0.7f, 90, 0.7f},
  };
  for (const auto& c : cases) {
    Skeletons all = {skel(c.rotationA, c.scoreA), skel(c.rotationB, c.scoreB, 20, 0)};
    clusterSkeletons(all);
    ASSERT_EQ(all.size(), 1u) << c.what;
    EXPECT_EQ(all[0].detectorRotation, c.expectedRotation) << c.what;
    EXPECT_FLOAT_EQ(all[0].score, c.expectedScore) << c.what;
  }
}

TEST(Fusion, MergedSkeletonWinsOnlyOnScore) {
  // North and west merge (score 1.0); a south copy of the same person with
  // 0.9 then loses against the merged skeleton; the far person stays.
  const Skeletons north = {skel(0, 0.5f), skel(0, 0.5f, 600, 0)};
  const Skeletons west = {skel(90, 0.5f, 2, 0)};
  const Skeletons south = {skel(180, 0.9f, -5, 0)};
  const Skeletons out = combineSkeletons(north, {}, south, west, 0.1f, 1280, 720);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].detectorRotation, 0);
  EXPECT_EQ(out[0].superior.x, 1000);
  EXPECT_EQ(out[1].detectorRotation, -1);
  EXPECT_FLOAT_EQ(out[1].score, 1.0f);
}

TEST(Fusion, ClusterThresholdInclusive) {
  // Two boxes side by side without overlap; all keypoints exactly dx apart
  // gives a weighted mean distance of dx.
  struct Case {
    int dx;
    size_t left;
  } cases[] = {{100, 1}, {101, 2}};
  for (const auto& c : cases) {
    Skeletons s = {skel(0, 0.5f, 0, 0, 0.5f), skel(0, 0.6f, c.dx, 0, 0.5f)};
    EXPECT_EQ(getDistance(s[0], s[1]), static_cast<float>(c.dx));
    clusterSkeletons(s);
    EXPECT_EQ(s.size(), c.left) << c.dx;
  }
}

TEST(Fusion, DistanceJustAboveThresholdDoesNotCluster) {
  // Weighted mean distance 100.01: only the nose (weight 2 of 52) is moved.
  // 100 x 50 + 2 x d = 100.01 x 52 gives d = 100.26.
  Keypoints a = person(0, 0), b = person(100, 0);
  // Shift b's nose by 0.26 px more is impossible in integers; use a
  // vertical offset instead: sqrt(100^2 + 23^2) = 102.61, mean 100.1.
  b[Nose].point.y += 23;
  Skeleton sa(a, 0, 0.5f), sb(b, 0, 0.6f);
  const float d = getDistance(sa, sb);
  ASSERT_GT(d, 100.0f);
  ASSERT_LT(d, 100.2f);
  Skeletons s = {sa, sb};
  clusterSkeletons(s);
  EXPECT_EQ(s.size(), 2u);
}

TEST(Fusion, EqualScoresRemoveTheEarlier) {
  Skeletons s = {skel(0, 0.5f), skel(0, 0.5f, 10, 0)};
  clusterSkeletons(s);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].superior.x, 410);
}

TEST(Fusion, NoSuperiorRemovedAtEndButClusters) {
  // A strong skeleton without confident head or shoulders removes a weaker
  // one of the same run, and is itself dropped at the end.
  Keypoints k = person(0, 0);
  for (BodyPart b : {Nose, LeftEye, RightEye, LeftEar, RightEar, LeftShoulder, RightShoulder}) k[b].score = 0.05f;
  const Skeleton headless(k, 0, 0.95f);
  ASSERT_FALSE(headless.hasSuperior);
  const Skeletons out = combineSkeletons({headless, skel(0, 0.6f, 5, 0)}, {}, {}, {}, 0.5f, 1280, 720);
  EXPECT_TRUE(out.empty());
}

TEST(Fusion, MergeWeightsByScore) {
  Keypoints a = person(0, 0), b = person(0, 0);
  a[Nose] = Keypoint(Point(100, 200), Nose, 0.2f);
  b[Nose] = Keypoint(Point(110, 200), Nose, 0.6f);
  a[LeftEar].score = 0.0f;
  b[LeftEar].score = 0.0f;
  const Skeleton m = merge(Skeleton(a, 0, 0.3f), Skeleton(b, 90, 0.4f));
  EXPECT_EQ(m.keypoints.at(Nose).point, Point(107, 200));
  EXPECT_FLOAT_EQ(m.keypoints.at(Nose).score, 0.8f);
  EXPECT_EQ(m.keypoints.at(LeftEar).point, Point(420, 95));  // seen by neither: on the body
  EXPECT_EQ(m.keypoints.at(LeftEar).score, 0.0f);
  EXPECT_EQ(m.keypoints.size(), 17u);
  EXPECT_EQ(m.detectorRotation, -1);
  EXPECT_FLOAT_EQ(m.score, 0.7f);
  EXPECT_FALSE(m.isSouthEmbryo || m.isEastEmbryo || m.isWestEmbryo);
  // Edges with a zero-scored end are left out: the two ear edges.
  EXPECT_EQ(m.edges.size(), 17u);
}

TEST(Fusion, IntersectionOverSmaller) {
  struct Case {
    const char* what;
    BoundingBox a, b;
    float ios;
  } cases[] = {
      {"disjoint", {{0, 0}, {10, 10}}, {{20, 20}, {30, 30}}, 0.0f},
      {"touching", {{0, 0}, {10, 10}}, {{10, 0}, {20, 10}}, 0.0f},
      {"inside", {{0, 0}, {100, 100}}, {{10, 10}, {20, 20}}, 1.0f},
      {"half", {{0, 0}, {10, 10}}, {{5, 0}, {25, 10}}, 0.5f},
      {"zero width", {{5, 0}, {5, 10}}, {{0, 0}, {10, 10}}, 0.0f},
  };
  camplatform::log_capture_start();
  for (const auto& c : cases) EXPECT_FLOAT_EQ(getIOS(c.a, c.b), c.ios) << c.what;
  EXPECT_FALSE(camplatform::log_contains(LOG_INFO, "SmallerArea is 0"));
  camplatform::log_capture_stop();
}

TEST(Fusion, OverlapShrinksDistance) {
  // One box inside the other: distance 0 whatever the keypoints.
  Keypoints big = person(0, 0);
  big[LeftAnkle].point = Point(900, 900);
  big[Nose].point = Point(0, 0);
  EXPECT_FLOAT_EQ(getDistance(Skeleton(big, 0, 0.5f), skel(0, 0.5f, 10, 10)), 0.0f);
}

TEST(Fusion, AllZeroScoresAreNeverPaired) {
  Skeletons s = {skel(0, 0.9f, 0, 0, 0.0f), skel(0, 0.8f, 300, 0, 0.0f)};
  EXPECT_TRUE(std::isnan(getDistance(s[0], s[1])));
  int i = -1, j = -1;
  float d = 0;
  findMinDistancePair(s, i, j, d);
  EXPECT_EQ(i, -1);
  clusterSkeletons(s);
  EXPECT_EQ(s.size(), 2u);
}

TEST(Fusion, ClosestPairFirstOnTies) {
  const Skeletons s = {skel(0, 0.5f), skel(0, 0.5f, 300, 0), skel(0, 0.5f, 150, 0)};
  int i = -1, j = -1;
  float d = 0;
  findMinDistancePair(s, i, j, d);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(j, 2);
  EXPECT_FLOAT_EQ(d, 150.0f);
}

}  // namespace
