#include "pose/multipose_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "pose/fusion.h"

namespace {

// One person of the model's output: a standing body centred at (cx, cy)
// (normalised), h tall, every keypoint at kpScore, and the person's score.
std::array<float, kMultiPoseValues> person(float cx, float cy, float h, float score, float kpScore = 0.7f) {
  // Rows (in heights from the top of the body) and columns (in heights
  // from the centre line) of the 17 keypoints.
  static const float rows[17] = {0.0f, -0.02f, -0.02f, 0.0f, 0.0f, 0.15f, 0.15f, 0.3f, 0.3f,
                                 0.45f, 0.45f, 0.5f, 0.5f, 0.75f, 0.75f, 1.0f, 1.0f};
  static const float cols[17] = {0.0f, 0.02f, -0.02f, 0.04f, -0.04f, 0.1f, -0.1f, 0.12f, -0.12f,
                                 0.13f, -0.13f, 0.06f, -0.06f, 0.06f, -0.06f, 0.06f, -0.06f};
  std::array<float, kMultiPoseValues> v{};
  for (int k = 0; k < 17; ++k) {
    v[3 * k] = cy - h / 2 + rows[k] * h;
    v[3 * k + 1] = cx + cols[k] * h * 9.0f / 16.0f;
    v[3 * k + 2] = kpScore;
  }
  v[kMultiPoseBox] = cy - h / 2;
  v[kMultiPoseBox + 1] = cx - 0.1f;
  v[kMultiPoseBox + 2] = cy + h / 2;
  v[kMultiPoseBox + 3] = cx + 0.1f;
  v[kMultiPoseScore] = score;
  return v;
}

std::vector<float> output(std::initializer_list<std::array<float, kMultiPoseValues>> people) {
  std::vector<float> out;
  for (const auto& p : people) out.insert(out.end(), p.begin(), p.end());
  out.resize(static_cast<size_t>(kMultiPosePeople) * kMultiPoseValues, 0.0f);
  return out;
}

TEST(MultiPoseDecoder, PeopleAtOrAboveTheThresholdInFramePixels) {
  const PictureArea whole = wholeFrame(1280, 720);
  struct Case {
    const char* what;
    std::vector<float> out;
    PictureArea picture;
    float threshold;
    size_t people;
    Point nose;          // of the first person
    float rightEyeScore;  // of the first person
  } cases[] = {
      {"one person, normalised (0.5, 0.25) is pixel (640, 180)", output({person(0.5f, 0.5f, 0.5f, 0.4f)}), whole, 0.3f,
       1, Point(640, 180), 0.7f},
      {"below the threshold: no one", output({person(0.5f, 0.5f, 0.5f, 0.25f)}), whole, 0.3f, 0, Point(), 0.0f},
      {"at the threshold counts", output({person(0.5f, 0.5f, 0.5f, 0.3f)}), whole, 0.3f, 1, Point(640, 180), 0.7f},
      {"order kept, the weak one dropped",
       output({person(0.25f, 0.5f, 0.5f, 0.6f), person(0.75f, 0.5f, 0.5f, 0.1f), person(0.75f, 0.5f, 0.5f, 0.5f)}),
       whole, 0.3f, 2, Point(320, 180), 0.7f},
      // The empty rows of the output (all zeros) are no person.
      {"an empty output", output({}), whole, 0.0001f, 0, Point(), 0.0f},
      // A 4:3 picture in the 16:9 frame: bands 160 px wide left and right.
      {"a keypoint in a black band scores 0 and stays on the picture", output({person(0.12f, 0.5f, 0.5f, 0.5f)}),
       PictureArea{160, 0, 1120, 720}, 0.3f, 1, Point(160, 180), 0.0f},
      {"a tiny person fails the validity check", output({person(0.5f, 0.5f, 0.02f, 0.9f)}), whole, 0.3f, 0, Point(),
       0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Skeletons s = decodeMultiPose(c.out.data(), kMultiPosePeople, 1280, 720, c.picture, c.threshold);
    ASSERT_EQ(s.size(), c.people);
    if (s.empty()) continue;
    EXPECT_TRUE(s[0].bySecondDetector);
    EXPECT_EQ(s[0].detectorRotation, 0);
    EXPECT_EQ(s[0].keypoints.at(Nose).point, c.nose);
    EXPECT_FLOAT_EQ(s[0].keypoints.at(RightEye).score, c.rightEyeScore);
    EXPECT_FALSE(s[0].edges.empty());
  }
}

// A confirmed standing skeleton, box x 360..440, y 90..500, shifted.
Skeleton confirmed(int dx, int dy, int width = 80) {
  Keypoints k;
  for (BodyPart b : BodyParts) {
    const bool left = b % 2 == 1;
    const int y = 90 + 410 * static_cast<int>(b) / 16;
    k[b] = Keypoint(Point(400 + dx + (left ? width / 2 : -width / 2), y + dy), b, 0.8f);
  }
  return Skeleton(k, -1, 0.5f);
}

TEST(SecondDetectorFusion, AddedOnlyWhereNoConfirmedSkeletonOverlaps) {
  struct Case {
    const char* what;
    Skeletons confirmedPeople;
    Skeletons second;
    int added;
  } cases[] = {
      {"no confirmed skeleton: added", {}, {confirmed(0, 0)}, 1},
      {"the same body: not added", {confirmed(0, 0)}, {confirmed(10, 5)}, 0},
      // PoseNet found only the upper half; the model the whole body.
      {"half the body inside the whole: not added", {confirmed(0, -200)}, {confirmed(0, 0)}, 0},
      {"beside it, apart: added", {confirmed(0, 0)}, {confirmed(300, 0)}, 1},
      // Boxes 80 wide, 60 px apart: a fifth of the smaller box shared.
      {"touching at the edge: added", {confirmed(0, 0)}, {confirmed(64, 0)}, 1},
      {"two of its own on one body: the second not added", {}, {confirmed(0, 0), confirmed(5, 5)}, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = c.confirmedPeople.size();
    EXPECT_EQ(addSecondDetectorPeople(c.confirmedPeople, c.second), c.added);
    EXPECT_EQ(c.confirmedPeople.size(), before + static_cast<size_t>(c.added));
  }
}

}  // namespace
