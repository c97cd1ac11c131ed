/*
 * Checks the pose geometry on hand-built people whose expected points, angles and heights can be
 * worked out on paper. The helpers uniform, set, standing and lying build keypoint maps; a
 * Skeleton constructor derives the rest, and the tests read its fields, its verdicts or the free
 * functions directly. Many tests are tables of cases that print a label or the input on failure.
 * The tests about thresholds set no sensitivity themselves, so they rest on the one in force when
 * they run. One test changes the global developer mode and sets it back to false at its end.
 */
#include "pose/skeleton.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cmath>
#include <limits>

#include "app/state/app_state.h"
#include "platform/log/cam_log.h"

namespace {

// All 17 parts at one point and score; individual parts are then moved.
Keypoints uniform(Point p, float score) {
  // Since every part shares one point, moving a single part afterwards makes the box span exactly
  // from p to the moved part, unless that part is an elbow or wrist.
  Keypoints k;
  for (BodyPart b : BodyParts) k[b] = Keypoint(p, b, score);
  return k;
}

// The map key and the keypoint's own bodyPart are written from the same b, so the two cannot
// disagree.
void set(Keypoints& k, BodyPart b, int x, int y, float score) { k[b] = Keypoint(Point(x, y), b, score); }

// A standing person: head at top y, ankles at bottom y, centred on x.
Keypoints standing(int x, int top, int bottom, float score = 0.9f) {
  // Elbows and wrists stay at this middle point. For standing(400, 100, 500) the shoulders land on
  // y 120, the hips on 300, the knees on (1500 + 100) / 4 = 400 and the ankles on 500; the
  // shoulders at x 380 and 420 set the width.
  Keypoints k = uniform(Point(x, (top + bottom) / 2), score);
  for (BodyPart b : {Nose, LeftEye, RightEye, LeftEar, RightEar}) set(k, b, x, top, score);
  set(k, LeftShoulder, x + 20, top + 20, score);
  set(k, RightShoulder, x - 20, top + 20, score);
  set(k, LeftHip, x + 15, (top + bottom) / 2, score);
  set(k, RightHip, x - 15, (top + bottom) / 2, score);
  set(k, LeftKnee, x + 15, (3 * bottom + top) / 4, score);
  set(k, RightKnee, x - 15, (3 * bottom + top) / 4, score);
  set(k, LeftAnkle, x + 15, bottom, score);
  set(k, RightAnkle, x - 15, bottom, score);
  return k;
}

// The casts try 17 and -1, the values just outside the table on either side. The loop pins each
// part's number to its place in BodyParts, because the validator uses the same numbers as indexes
// into its list of points.
TEST(SkeletonNames, TableAndUnknown) {
  EXPECT_EQ(bodyPartToName(Nose), "Nose");
  EXPECT_EQ(bodyPartToName(LeftEye), "Left Eye");
  EXPECT_EQ(bodyPartToName(RightShoulder), "Right Shoulder");
  EXPECT_EQ(bodyPartToName(RightAnkle), "Right Ankle");
  EXPECT_EQ(bodyPartToName(static_cast<BodyPart>(17)), "Unknown");
  EXPECT_EQ(bodyPartToName(static_cast<BodyPart>(-1)), "Unknown");
  ASSERT_EQ(BodyParts.size(), 17u);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(static_cast<int>(BodyParts[i]), i);
}

TEST(SkeletonDefaults, DefaultConstructed) {
  Skeleton s;
  EXPECT_TRUE(s.keypoints.empty());
  EXPECT_TRUE(s.edges.empty());
  EXPECT_EQ(s.detectorRotation, -2);
  EXPECT_FALSE(s.hasSuperior || s.hasInferior || s.hasAngle || s.hasHipMedian || s.hasKneeMedian);
  EXPECT_EQ(s.hasPhysicalProjection, 0.0f);
  EXPECT_EQ(s.score, 0.0f);
}

// Odd sums show the direction of rounding: 3 and 6 average to 4.5 and give 4, while -3 and 0
// average to -1.5 and give -1. Rounding down would give -2 there.
TEST(SkeletonPoints, AverageTruncatesTowardZero) {
  struct Case {
    Point a, b, expected;
  } cases[] = {
      {{3, 3}, {6, 6}, {4, 4}},
      {{-3, -3}, {0, 0}, {-1, -1}},
      {{-5, 7}, {2, -2}, {-1, 2}},
  };
  for (const auto& c : cases) {
    Point p;
    EXPECT_TRUE(setAveragePoint(c.a, c.b, p));
    EXPECT_EQ(p, c.expected);
  }
}

// The vertex is the middle argument. The three expected angles are a right angle, opposite legs
// and legs of different length in the same direction, so leg length must not matter.
TEST(SkeletonPoints, AngleAtVertex) {
  EXPECT_NEAR(getAngle(Point(10, 0), Point(0, 0), Point(0, 10)), M_PI / 2, 1e-6);
  EXPECT_NEAR(getAngle(Point(10, 0), Point(0, 0), Point(-10, 0)), M_PI, 1e-6);
  EXPECT_NEAR(getAngle(Point(10, 0), Point(0, 0), Point(20, 0)), 0.0, 1e-3);
  // A zero-length leg gives 0, not a division by zero.
  EXPECT_EQ(getAngle(Point(5, 5), Point(5, 5), Point(10, 0)), 0.0f);
  // The second leg is the empty one here, so both legs need the check.
  EXPECT_EQ(getAngle(Point(10, 0), Point(5, 5), Point(5, 5)), 0.0f);
  // Collinear but long legs: never a non-number from rounding.
  EXPECT_FALSE(std::isnan(getAngle(Point(1279, 719), Point(640, 360), Point(1, 1))));
}

// Scores of 0.1 must not count and 0.5 must, so the comparison is strict at the threshold. Two
// counting shoulders beat even a better nose and give their centre, (20 + 10) / 2 = 15; a single
// shoulder is used only after the head parts.
TEST(SkeletonPoints, SuperiorOrder) {
  struct Case {
    const char* what;
    float leftShoulder, rightShoulder, nose, leftEye;
    Point expected;
    bool found;
  } cases[] = {
      {"both shoulders", 0.5f, 0.5f, 0.9f, 0.9f, {15, 20}, true},
      {"left shoulder at threshold: nose", 0.1f, 0.5f, 0.9f, 0.9f, {100, 100}, true},
      {"no nose: next head part", 0.1f, 0.5f, 0.05f, 0.9f, {110, 100}, true},
      {"no head part: right shoulder", 0.1f, 0.5f, 0.0f, 0.0f, {10, 20}, true},
      {"none above threshold", 0.1f, 0.1f, 0.1f, 0.1f, {0, 0}, false},
  };
  for (const auto& c : cases) {
    // All other parts score 0, so only the four parts set below can be chosen.
    Keypoints k = uniform(Point(0, 0), 0.0f);
    set(k, LeftShoulder, 20, 20, c.leftShoulder);
    set(k, RightShoulder, 10, 20, c.rightShoulder);
    set(k, Nose, 100, 100, c.nose);
    set(k, LeftEye, 110, 100, c.leftEye);
    Point p;
    EXPECT_EQ(getSuperior(k, p), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(p, c.expected) << c.what;
    }
  }
}

// All scores are 0 and the ankles still count, so getInferior asks only whether an entry exists.
// With both present, x is (10 + 21) / 2 = 15 after truncation; with one erased, the other is taken
// as it is.
TEST(SkeletonPoints, PairMediansByPresenceOnly) {
  Keypoints k = uniform(Point(0, 0), 0.0f);
  set(k, RightAnkle, 10, 100, 0.0f);
  set(k, LeftAnkle, 21, 100, 0.0f);
  Point p;
  EXPECT_TRUE(getInferior(k, p));
  EXPECT_EQ(p, Point(15, 100));
  k.erase(LeftAnkle);
  EXPECT_TRUE(getInferior(k, p));
  EXPECT_EQ(p, Point(10, 100));
  k.erase(RightAnkle);
  set(k, LeftAnkle, 30, 90, 0.0f);
  EXPECT_TRUE(getInferior(k, p));
  EXPECT_EQ(p, Point(30, 90));
  k.erase(LeftAnkle);
  // The hips are still in the map at this point, so a false result also shows that getInferior
  // does not fall back on them.
  EXPECT_FALSE(getInferior(k, p));
}

// A wrist at x 1000 and an elbow at y 700 lie far outside the body and must not stretch the box.
// The shoulders at 200 - 20 and 200 + 20 give its sides.
TEST(SkeletonPoints, BoundingBoxLeavesOutArms) {
  Keypoints k = standing(200, 100, 300);
  set(k, LeftWrist, 1000, 5, 0.9f);
  set(k, RightElbow, 0, 700, 0.9f);
  const BoundingBox b = getBoundingBox(k);
  EXPECT_EQ(b.topLeft, Point(180, 100));
  EXPECT_EQ(b.bottomRight, Point(220, 300));
  // With no keypoints the corners keep their starting extremes and the box is inside out. The
  // wrapping subtraction in width() turns that into 1 rather than an overflow.
  const BoundingBox empty = getBoundingBox(Keypoints{});
  EXPECT_EQ(empty.topLeft, Point(std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()));
  EXPECT_EQ(empty.bottomRight, Point(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()));
}

TEST(SkeletonPoints, EdgesNeedBothScoresAboveZero) {
  Keypoints k = uniform(Point(1, 1), 0.5f);
  EXPECT_EQ(getEdges(k).size(), 19u);
  set(k, Nose, 1, 1, 0.0f);  // four edges start at the nose
  // The edges left over keep the order of AllEdges, so the first one after the nose edges is
  // LeftEar to LeftEye.
  const Edges e = getEdges(k);
  EXPECT_EQ(e.size(), 15u);
  EXPECT_EQ(e.front().a.bodyPart, LeftEar);
  EXPECT_EQ(e.front().b.bodyPart, LeftEye);
  EXPECT_TRUE(isHead(e.front()));
  EXPECT_FALSE(isHead(e.back()));  // RightKnee-RightAnkle
  // Only the first keypoint decides: a nose in second place does not make a head edge.
  EXPECT_FALSE(isHead(Edge(Keypoint(Point(), LeftShoulder, 1), Keypoint(Point(), Nose, 1))));
}

// Exact borders belong to the range that starts there: -pi/4 gives 270, pi/4 gives 180 and 3pi/4
// gives 90. Both pi and -pi mean the same direction and must give 90. Upright is -pi/2, because y
// grows downward.
TEST(SkeletonAngles, AngleToRotation) {
  const float pi = 3.1415927f, q = 0.7853982f, tq = 2.3561945f;
  struct Case {
    float angle;
    int rotation;
  } cases[] = {
      {pi, 90},  {-pi, 90},   {-q, 270}, {q, 180},  {tq, 90},   {-tq, 0},
      {0, 270},  {-pi / 2, 0}, {pi / 2, 180}, {std::nanf(""), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(skeletonAngleToRotation(c.angle), c.rotation) << c.angle;
}

// Tries all 25 pairs. Equal orientations and half turns are not adjacent, and -1, the merged
// value, is adjacent to nothing.
TEST(SkeletonAngles, AdjacentDetectors) {
  const int all[] = {0, 90, 180, 270, -1};
  for (int d1 : all) {
    for (int d2 : all) {
      const bool expected = ((d1 == 0 || d1 == 180) && (d2 == 90 || d2 == 270)) ||
                            ((d1 == 90 || d1 == 270) && (d2 == 0 || d2 == 180));
      EXPECT_EQ(isAdjacentDetector(d1, d2), expected) << d1 << " " << d2;
    }
  }
}

// The superior point is the shoulder centre at y 120, not the head at 100. That gives a skeleton
// height of 500 - 120 = 380 and a spine height of 300 - 120 = 180. Shoulders, hips and ankles are
// in line, so the angle at the hip is pi.
TEST(SkeletonDerivation, UprightPerson) {
  const Skeleton s(standing(400, 100, 500), 0, 0.8f);
  ASSERT_TRUE(s.hasSuperior && s.hasInferior && s.hasHipMedian && s.hasKneeMedian && s.hasAngle);
  EXPECT_EQ(s.superior, Point(400, 120));
  EXPECT_EQ(s.inferior, Point(400, 500));
  EXPECT_EQ(s.hipMedian, Point(400, 300));
  EXPECT_NEAR(s.angle, -M_PI / 2, 1e-6);
  EXPECT_FLOAT_EQ(s.skeletonHeight, 380.0f);
  EXPECT_TRUE(s.hasSpineHeight);
  EXPECT_FLOAT_EQ(s.spineHeight, 180.0f);
  EXPECT_TRUE(s.hasSupHipInfAngle);
  EXPECT_NEAR(s.supHipInfAngle, M_PI, 1e-3);
  EXPECT_TRUE(s.hasSupHipKneeAngle);
  EXPECT_TRUE(s.hasHipKneeInfAngle);
  EXPECT_EQ(s.edges.size(), 19u);
  EXPECT_EQ(s.detectorRotation, 0);
  EXPECT_FLOAT_EQ(s.score, 0.8f);
  // Starts from a value getRotation cannot return, so the 0 below proves that it was written.
  int rotation = -5;
  EXPECT_TRUE(s.getRotation(rotation));
  EXPECT_EQ(rotation, 0);
}

// Zero scores remove the superior point, which needs a score, but not the ankle, hip and knee
// medians, which need only entries. The angle needs both ends, so it is missing too and isValid
// has no orientation to compare. The box covers 16000 of 921600 pixels, about 0.017.
TEST(SkeletonDerivation, AllScoresZero) {
  Keypoints k = standing(400, 100, 500, 0.0f);
  const Skeleton s(k, Edges{}, 0, 0.5f);
  EXPECT_FALSE(s.hasSuperior);
  EXPECT_TRUE(s.hasInferior && s.hasHipMedian && s.hasKneeMedian);
  EXPECT_FALSE(s.hasAngle);
  int rotation = 7;
  EXPECT_FALSE(s.getRotation(rotation));
  // Size test only: 40 x 400 of 1280 x 720 is plausible.
  EXPECT_TRUE(s.isValid(1280, 720));
}

// The pose reads as rotation 0. A detector at 0 or a quarter turn away is accepted; one at 180,
// half a turn away, is not. The last case covers only 80 pixels, where 0.007 of the frame is about
// 6451.
TEST(SkeletonValidity, RotationAndSize) {
  struct Case {
    const char* what;
    Keypoints keypoints;
    int detector;
    bool valid;
  } cases[] = {
      {"upright, detector 0", standing(400, 100, 500), 0, true},
      {"upright, detector 90", standing(400, 100, 500), 90, true},
      {"upright, detector 270", standing(400, 100, 500), 270, true},
      {"upright, detector 180", standing(400, 100, 500), 180, false},
      // 40 x 2 box: far below 0.007 of the frame.
      {"too small", standing(400, 100, 102), 0, false},
  };
  for (const auto& c : cases) {
    const Skeleton s(c.keypoints, Edges{}, c.detector, 0.9f);
    EXPECT_EQ(s.isValid(1280, 720), c.valid) << c.what;
  }
}

TEST(SkeletonValidity, AreaBoundsInclusive) {
  // A 100 x 100 frame: boxes of area 0.7 (70 x 100) and 0.007 (7 x 10)
  // pass; one pixel more or less fails. Every part at the box corners with
  // score 0, so there is no angle.
  struct Case {
    int w, h;
    bool valid;
  } cases[] = {{70, 100, true}, {71, 100, false}, {7, 10, true}, {6, 10, false}};
  for (const auto& c : cases) {
    // Only one ankle moves, so the box runs from (0, 0) to (w, h). For example 71 x 100 is 7100
    // pixels, above the limit of 7000, and 6 x 10 is 60, below 70.
    Keypoints k = uniform(Point(0, 0), 0.0f);
    set(k, LeftAnkle, c.w, c.h, 0.0f);
    const Skeleton s(k, Edges{}, 0, 0.9f);
    EXPECT_EQ(s.isValid(100, 100), c.valid) << c.w << "x" << c.h;
  }
}

TEST(SkeletonValidity, UpsideDownInferiorNearTop) {
  // Head below the feet: rotation 180, detector 180; inferior at y 49 or 50.
  for (int inferiorY : {49, 50}) {
    // The shoulders lie 300 pixels below the ankles, so the angle is +pi/2 and the rotation 180.
    // The 40 x 300 box is about 0.013 of the frame and passes the size test, which leaves the
    // inferior point's height as the only difference between the two rounds.
    Keypoints k = uniform(Point(400, inferiorY + 100), 0.9f);
    set(k, LeftShoulder, 400, inferiorY + 300, 0.9f);
    set(k, RightShoulder, 400, inferiorY + 300, 0.9f);
    set(k, LeftAnkle, 380, inferiorY, 0.9f);
    set(k, RightAnkle, 420, inferiorY, 0.9f);
    const Skeleton s(k, Edges{}, 180, 0.9f);
    ASSERT_TRUE(s.hasAngle);
    EXPECT_EQ(skeletonAngleToRotation(s.angle), 180);
    EXPECT_EQ(s.isValid(1280, 720), inferiorY >= 50) << inferiorY;
  }
}

TEST(SkeletonValidity, NoSuperiorNorInferiorLogsInDevModeOnly) {
  Skeleton s;
  for (bool dev : {false, true}) {
    // The mode is set before the call because the verdict is the same in both rounds and only the
    // log entry depends on it.
    g_IsDevMode = dev;
    camplatform::log_capture_start();
    EXPECT_FALSE(s.isValid(1280, 720));
    const bool logged = camplatform::log_contains(LOG_ERR, "Skeleton::isValid rejecting skeleton with no Superior nor Inferior");
    camplatform::log_capture_stop();
    EXPECT_EQ(logged, dev);
  }
  // The flag is global, so it must not stay set for the tests that follow.
  g_IsDevMode = false;
}

// The margins seen here match an eighth of the box's smaller side, truncated: 40 gives 5 and 76
// gives 9. Touching the band's inner border does not count, so a left side of 5 is clear and 4 is
// not.
TEST(SkeletonEdge, NearEdgeMargins) {
  // A 100 x 40 box gives a margin of 5.
  struct Case {
    int left;
    bool near;
  } cases[] = {{4, true}, {5, false}};
  for (const auto& c : cases) {
    Keypoints k = uniform(Point(c.left, 300), 0.5f);
    set(k, LeftAnkle, c.left + 100, 340, 0.5f);
    const Skeleton s(k, 0, 0.5f);
    EXPECT_EQ(s.isNearEdge(1280, 720), c.near) << c.left;
  }
  Keypoints k = uniform(Point(1170, 300), 0.5f);
  set(k, LeftAnkle, 1276, 340, 0.5f);  // right edge 1276 > 1280 - 5
  EXPECT_TRUE(Skeleton(k, 0, 0.5f).isNearEdge(1280, 720));
  k = uniform(Point(600, 640), 0.5f);
  set(k, LeftAnkle, 700, 680, 0.5f);  // bottom 680 <= 720 - 5
  EXPECT_FALSE(Skeleton(k, 0, 0.5f).isNearEdge(1280, 720));
  set(k, LeftAnkle, 700, 716, 0.5f);  // 100 x 76 box: margin 9, 716 > 711
  EXPECT_TRUE(Skeleton(k, 0, 0.5f).isNearEdge(1280, 720));
}

// A person lying along the x axis, head at x = head, ankles at x = feet,
// centred on row y; the body is 80 px thick, so its box's smaller side gives
// a border band of 10 px.
Keypoints lying(int head, int feet, int y, float score = 0.9f) {
  // A head to the right of the feet makes the step negative, which turns the person round. For
  // lying(1335, 855, 400) the step is -120, so the shoulders are at x 1275 and the hips at 1095.
  const int step = (feet - head) / 4;
  Keypoints k = uniform(Point(head + 2 * step, y), score);
  for (BodyPart b : {Nose, LeftEye, RightEye, LeftEar, RightEar}) set(k, b, head, y, score);
  set(k, LeftShoulder, head + step / 2, y - 40, score);
  set(k, RightShoulder, head + step / 2, y + 40, score);
  set(k, LeftHip, head + 2 * step, y - 30, score);
  set(k, RightHip, head + 2 * step, y + 30, score);
  set(k, LeftKnee, head + 3 * step, y - 25, score);
  set(k, RightKnee, head + 3 * step, y + 25, score);
  set(k, LeftAnkle, feet, y - 20, score);
  set(k, RightAnkle, feet, y + 20, score);
  return k;
}

TEST(SkeletonEdge, TorsoOrBoxInTheBorderBandOfThePicture) {
  const PictureArea frame = wholeFrame(1280, 720);
  // Scaling 640 x 480 by 1.5 gives 960 x 720, which leaves (1280 - 960) / 2 = 160 columns on each
  // side; hence the borders at 160 and 1120.
  const PictureArea fourByThree{160, 0, 1120, 720};  // 640 x 480 fitted into the frame
  struct Case {
    const char* what;
    Keypoints k;
    PictureArea picture;
    bool box, torso;
  } cases[] = {
      {"wholly in view", lying(300, 800, 400), frame, false, false},
      {"feet cut by the right border", lying(700, 1279, 400), frame, true, false},
      {"head cut by the left border", lying(0, 500, 400), frame, true, false},
      // the superior point (shoulder centre) at x 1275 > 1280 - 10
      {"shoulders in the right band", lying(1335, 855, 400), frame, true, true},
      {"shoulders clear of the band", lying(1275, 795, 400), frame, true, false},
      // lying across the bottom: the shoulder and hip centres at row 711
      {"across the bottom border", lying(300, 800, 711), frame, true, true},
      {"one side in the bottom band", lying(300, 800, 672), frame, true, false},
      // the black bands' picture: its own borders count, not the frame's
      {"feet at the picture's right border", lying(600, 1115, 400), fourByThree, true, false},
      {"shoulders in the picture's left band", lying(100, 400, 400), fourByThree, true, true},
      {"the same in the frame", lying(100, 400, 400), frame, false, false},
  };
  // The box and the torso are checked separately because a cut foot or head puts only the box in
  // the band. One torso end is enough: in the case with shoulders at 1275 the hips are far from
  // the border.
  for (const auto& c : cases) {
    const Skeleton s(c.k, 0, 0.5f);
    EXPECT_EQ(s.isNearEdge(c.picture), c.box) << c.what;
    EXPECT_EQ(s.isTorsoNearEdge(c.picture), c.torso) << c.what;
  }
  // The frame's own form is the picture that fills it.
  EXPECT_FALSE(Skeleton(lying(600, 1115, 400), 0, 0.5f).isNearEdge(1280, 720));
  // Without a superior point the torso is not known: the box decides.
  Keypoints headless = lying(700, 1279, 400, 0.05f);
  const Skeleton cut(headless, 0, 0.5f);
  ASSERT_FALSE(cut.hasSuperior);
  EXPECT_TRUE(cut.isTorsoNearEdge(frame));
}

// Changes the copy's map and edge list and then reads the source, so a Skeleton that shared either
// between copies would fail.
TEST(SkeletonCopy, DeepCopy) {
  Skeleton a(standing(400, 100, 500), 90, 0.7f);
  Skeleton b = a;
  b.keypoints[Nose].point.x = 1;
  b.edges.clear();
  EXPECT_EQ(a.keypoints[Nose].point.x, 400);
  EXPECT_EQ(a.edges.size(), 19u);
}

// Counts only lines carrying each name's tag, so other log output cannot disturb the result. The
// filled skeleton must give 11 lines and the default one 10; the text comparison includes the
// padding before the colon, so a change to the dump's layout must be matched here.
TEST(SkeletonLog, DumpNamesEveryLine) {
  camplatform::log_capture_start();
  logSkeleton(Skeleton(standing(400, 100, 500), 0, 0.7f), "s1");
  logSkeleton(Skeleton(), "s2");
  const auto lines = camplatform::log_capture_stop();
  int s1 = 0, s2 = 0;
  bool naSuperior = false, superior = false;
  for (const auto& l : lines) {
    if (l.text == "[s1] Superior          : (400,120)") superior = true;
    if (l.text.find("[s1]") != std::string::npos) ++s1;
    if (l.text.find("[s2]") != std::string::npos) ++s2;
    if (l.text.find("[s2] Superior          : N/A") != std::string::npos) naSuperior = true;
  }
  EXPECT_EQ(s1, 11);
  EXPECT_EQ(s2, 10);
  EXPECT_TRUE(naSuperior);
  EXPECT_TRUE(superior);
}

}  // namespace
