#include "pose/posenet_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace PosenetDecoder;

// Small hand-made output maps: every logit far below the threshold, all
// offsets zero, until a test sets cells.
struct Maps {
  int h, w;
  std::vector<float> scores, shortOffsets, midOffsets;
  Maps(int height, int width)
      : h(height),
        w(width),
        scores(height * width * 17, -10.0f),
        shortOffsets(height * width * 34, 0.0f),
        midOffsets(height * width * 64, 0.0f) {}
  float& score(int y, int x, int k) { return scores[(y * w + x) * 17 + k]; }
  float& shortY(int y, int x, int k) { return shortOffsets[(y * w + x) * 34 + k]; }
  float& shortX(int y, int x, int k) { return shortOffsets[(y * w + x) * 34 + 17 + k]; }
  float& mid(int y, int x, int channel) { return midOffsets[(y * w + x) * 64 + channel]; }

  struct Result {
    int n;
    std::vector<PoseKeypoints> keypoints;
    std::vector<PoseKeypointScores> keypointScores;
    std::vector<float> poseScores;
  };
  Result decode(float threshold = 0.01f, int maxDetections = 20) const {
    Result r{0, std::vector<PoseKeypoints>(maxDetections), std::vector<PoseKeypointScores>(maxDetections),
             std::vector<float>(maxDetections, 0.0f)};
    r.n = DecodeAllPoses(scores.data(), shortOffsets.data(), midOffsets.data(), h, w, maxDetections, threshold, 5,
                         2.0f, 16, r.keypoints.data(), r.keypointScores.data(), r.poseScores.data());
    return r;
  }
};

TEST(PosenetDecoderMath, SmallFunctions) {
  EXPECT_NEAR(Logodds(0.01f), -4.595f, 1e-3);
  EXPECT_NEAR(Sigmoid(0.0f), 0.5f, 1e-7);
  EXPECT_NEAR(Sigmoid(Logodds(0.3f)), 0.3f, 1e-5);
  EXPECT_EQ(clamp(-1.0f, 0.0f, 5.0f), 0.0f);
  EXPECT_EQ(clamp(6.0f, 0.0f, 5.0f), 5.0f);
  EXPECT_EQ(clamp(2.5f, 0.0f, 5.0f), 2.5f);
  EXPECT_EQ(ComputeSquaredDistance(Point{1, 2}, Point{4, 6}), 25.0f);
}

TEST(PosenetDecoderMath, AdjacencyList) {
  const AdjacencyList a = BuildAdjacencyList();
  struct Case {
    KeypointType part;
    std::vector<int> children, edges;
  } cases[] = {
      {kNose, {1, 2, 5, 6}, {0, 2, 4, 10}},
      {kLeftEye, {3, 0}, {1, 16}},
      {kLeftEar, {1}, {17}},
      {kLeftShoulder, {7, 11, 0}, {5, 7, 20}},
      {kRightShoulder, {8, 12, 0}, {11, 13, 26}},
      {kRightHip, {14, 6}, {14, 29}},
      {kLeftAnkle, {13}, {25}},
      {kRightAnkle, {14}, {31}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a.child_ids[c.part], c.children) << c.part;
    EXPECT_EQ(a.edge_ids[c.part], c.edges) << c.part;
  }
}

TEST(PosenetDecoderMath, BilinearSamplingClampsAtBorder) {
  const LinearInterpolation last = BuildLinearInterpolation(45.0f, 46);
  EXPECT_EQ(last.floor, 45);
  EXPECT_EQ(last.ceil, 45);
  EXPECT_EQ(last.lerp, 0.0f);
  const LinearInterpolation mid = BuildLinearInterpolation(2.25f, 46);
  EXPECT_EQ(mid.floor, 2);
  EXPECT_EQ(mid.ceil, 3);
  EXPECT_FLOAT_EQ(mid.lerp, 0.25f);

  // A 2 x 2 single-channel tensor.
  const float t[] = {0.0f, 10.0f, 20.0f, 30.0f};
  EXPECT_FLOAT_EQ(SampleTensorAtSingleChannel(t, 2, 2, 1, Point{0.5f, 0.5f}, 0), 15.0f);
  EXPECT_FLOAT_EQ(SampleTensorAtSingleChannel(t, 2, 2, 1, Point{1.0f, 0.25f}, 0), 22.5f);
  std::vector<float> out;
  const float t2[] = {0, 100, 1, 101, 2, 102, 3, 103};  // 2 x 2 x 2 channels
  SampleTensorAtMultipleChannels(t2, 2, 2, 2, 0.0f, 0.5f, {1, 0}, &out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 100.5f);
  EXPECT_FLOAT_EQ(out[1], 0.5f);
}

TEST(PosenetDecoder, NothingAboveThreshold) {
  Maps m(46, 81);
  for (float& s : m.scores) s = -4.6f;  // just below logodds(0.01)
  EXPECT_EQ(m.decode().n, 0);
}

TEST(PosenetDecoder, SingleMaximumGivesOneFullPose) {
  Maps m(10, 12);
  // The nose maximum at (5, 7) points one cell down and half a cell left,
  // where the nose logit is 4 on both neighbouring cells.
  m.score(5, 7, kNose) = 5.0f;
  m.score(6, 7, kNose) = 4.0f;
  m.score(6, 6, kNose) = 4.0f;
  m.shortY(5, 7, kNose) = 1.0f;
  m.shortX(5, 7, kNose) = -0.5f;
  const auto r = m.decode();
  ASSERT_EQ(r.n, 1);
  // The root at its refined position, scaled by the stride.
  EXPECT_FLOAT_EQ(r.keypoints[0].keypoint[kNose].y, 6.0f * 16);
  EXPECT_FLOAT_EQ(r.keypoints[0].keypoint[kNose].x, 6.5f * 16);
  EXPECT_NEAR(r.keypointScores[0].keypoint[kNose], Sigmoid(4.0f), 1e-6);
  for (int k = 0; k < 17; ++k) {
    // Every keypoint decoded (no slot left at -1 / -100000).
    EXPECT_GE(r.keypoints[0].keypoint[k].y, 0.0f) << k;
    EXPECT_GT(r.keypointScores[0].keypoint[k], 0.0f) << k;
    EXPECT_LE(r.keypointScores[0].keypoint[k], 1.0f) << k;
  }
  float sum = 0;
  for (float s : r.keypointScores[0].keypoint) sum += s;
  EXPECT_NEAR(r.poseScores[0], sum / 17, 1e-6);
}

TEST(PosenetDecoder, MidOffsetsFollowForwardAndBackwardEdges) {
  Maps m(20, 20);
  // Root: the left knee at (10, 10).
  m.score(10, 10, kLeftKnee) = 6.0f;
  // Forward edge 9 (left knee -> left ankle): 4 cells down.
  m.mid(10, 10, 9) = 4.0f;
  // Backward edge 24 (left knee -> left hip) lives at channel 24 + 16 = 40
  // (y) and 56 (x): 3 cells up and 2 to the right.
  m.mid(10, 10, 40) = -3.0f;
  m.mid(10, 10, 56) = 2.0f;
  // The ankle's short offset at its landing cell pulls it half a cell right.
  m.shortX(14, 10, kLeftAnkle) = 0.5f;
  m.score(14, 10, kLeftAnkle) = 3.0f;
  const auto r = m.decode();
  ASSERT_GE(r.n, 1);
  const PoseKeypoints& p = r.keypoints[0];
  EXPECT_FLOAT_EQ(p.keypoint[kLeftKnee].y, 160.0f);
  EXPECT_FLOAT_EQ(p.keypoint[kLeftKnee].x, 160.0f);
  EXPECT_FLOAT_EQ(p.keypoint[kLeftHip].y, 7.0f * 16);
  EXPECT_FLOAT_EQ(p.keypoint[kLeftHip].x, 12.0f * 16);
  EXPECT_FLOAT_EQ(p.keypoint[kLeftAnkle].y, 14.0f * 16);
  // Five refinement steps of half a cell, the later ones sampled between
  // cells where the offset is partly zero: to the right of the cell, less
  // than 2.5 cells.
  EXPECT_GT(p.keypoint[kLeftAnkle].x, 10.4f * 16);
  EXPECT_LT(p.keypoint[kLeftAnkle].x, 12.5f * 16);
}

TEST(PosenetDecoder, RootSuppressionRadius) {
  // Two equal nose maxima in one row, 1, 2 or 3 cells apart: within 2 cells
  // (squared distance <= 4) the second root is suppressed.
  struct Case {
    int dx;
    int poses;
  } cases[] = {{1, 1}, {2, 1}, {3, 2}};
  for (const auto& c : cases) {
    Maps m(10, 20);
    m.score(5, 5, kNose) = 5.0f;
    m.score(5, 5 + c.dx, kNose) = 5.0f;
    EXPECT_EQ(m.decode().n, c.poses) << c.dx;
  }
}

TEST(PosenetDecoder, PoseScoreThresholdInclusive) {
  Maps m(10, 12);
  m.score(5, 7, kNose) = 2.0f;
  const auto first = m.decode();
  ASSERT_EQ(first.n, 1);
  const float s = first.poseScores[0];
  EXPECT_EQ(m.decode(s).n, 1);
  EXPECT_EQ(m.decode(std::nextafter(s, 1.0f)).n, 0);
}

TEST(PosenetDecoder, BorderCandidateReachesLastPixel) {
  Maps m(46, 81);
  m.score(45, 80, kRightAnkle) = 5.0f;
  m.shortY(45, 80, kRightAnkle) = 3.0f;  // clamped back into the grid
  m.shortX(45, 80, kRightAnkle) = 3.0f;
  const auto r = m.decode();
  ASSERT_EQ(r.n, 1);
  EXPECT_FLOAT_EQ(r.keypoints[0].keypoint[kRightAnkle].y, 720.0f);
  EXPECT_FLOAT_EQ(r.keypoints[0].keypoint[kRightAnkle].x, 1280.0f);
}

TEST(PosenetDecoder, MaxDetectionsAndOrder) {
  Maps m(10, 40);
  const float logits[] = {1.0f, 4.0f, 2.0f, 3.0f};
  for (int i = 0; i < 4; ++i) m.score(5, 3 + 9 * i, kNose) = logits[i];
  const auto all = m.decode();
  ASSERT_EQ(all.n, 4);
  for (int i = 1; i < all.n; ++i) EXPECT_GE(all.poseScores[i - 1], all.poseScores[i]);
  EXPECT_FLOAT_EQ(all.keypoints[0].keypoint[kNose].x, (3 + 9) * 16.0f);
  const auto two = m.decode(0.01f, 2);
  ASSERT_EQ(two.n, 2);
  EXPECT_FLOAT_EQ(two.keypoints[0].keypoint[kNose].x, (3 + 9) * 16.0f);
  EXPECT_FLOAT_EQ(two.keypoints[1].keypoint[kNose].x, (3 + 27) * 16.0f);
}

TEST(PosenetDecoder, SoftNmsDropsOccludedKeypoints) {
  PoseKeypoints poses[2];
  PoseKeypointScores scores[2];
  for (int k = 0; k < 17; ++k) {
    poses[0].keypoint[k] = Point{0.0f, static_cast<float>(k)};
    poses[1].keypoint[k] = Point{10.0f, static_cast<float>(k)};
    scores[0].keypoint[k] = 0.5f;
    scores[1].keypoint[k] = 0.5f;
  }
  // The second pose's nose lies within 2 cells of the first pose's nose.
  poses[1].keypoint[0] = Point{1.0f, 1.0f};
  std::vector<float> out;
  PerformSoftKeypointNMS({0, 1}, poses, scores, 17, 4.0f, 17, &out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_FLOAT_EQ(out[1], 0.5f * 16 / 17);
  // Order decides who is occluded.
  PerformSoftKeypointNMS({1, 0}, poses, scores, 17, 4.0f, 17, &out);
  EXPECT_FLOAT_EQ(out[1], 0.5f);
  EXPECT_FLOAT_EQ(out[0], 0.5f * 16 / 17);
}

TEST(PosenetDecoder, DecreasingArgSort) {
  const std::vector<float> v = {0.1f, 0.9f, 0.5f};
  EXPECT_EQ(DecreasingArgSort(v), (std::vector<int>{1, 2, 0}));
  EXPECT_TRUE(DecreasingArgSort(std::vector<float>{}).empty());
}

}  // namespace
