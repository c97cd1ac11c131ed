/*
 * Feeds synthetic skeletons to a history of eight findings per person, one finding per simulated
 * 500 ms cycle, and checks what is derived for the newest one. Most tests add the same body seven
 * times and look at the eighth finding, the first for which floor length, joint angles and
 * apparent footing can be available. Fall tests go on to the eleventh, because a fall takes four
 * qualifying findings in a row. Bodies are projected through the global floor model, so the room
 * must be calibrated before a skeleton is built.
 */
#include "analysis/FindingsHistory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "analysis/fall_rules.h"
#include "analysis/test_scene/test_scene.h"
#include "platform/clock/cam_clock.h"
#include "tests/support/test_support.h"

namespace {

// The test framework builds a new fixture for each test, so the history starts empty, but the
// floor model, the calibration parameters and the clock are globals that SetUp has to set again.
// It does not touch g_FallRules, so a test that changes the rules must put them back itself.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel_test::use_test_profile(dir.path());
    ASSERT_TRUE(scene::calibrate_room(g_DistanceController));
    g_CalibrationParams = CalibrationParams();
    cam_clock_simulate(1'800'000'000'000'000);
  }
  // Without this, tests that run later in the same process would still be on the simulated clock.
  void TearDown() override { cam_clock_use_real(); }

  // One cycle: the finding gets the clock's time, then 500 ms pass.
  const Finding& add(const Skeleton& s, Footings footing = Footings::floor, int id = 7) {
    // The finding is built without a time; the history stamps it inside add(). The clock therefore
    // moves only afterwards, which puts consecutive findings exactly 500 ms apart for the
    // velocities.
    t_findings_list list{Finding(id, t_one_centroid{s.superior.x, s.superior.y}, s, footing)};
    h.add(list);
    cam_clock_advance_us(500'000);
    return h.getLatestFinding(id);
  }

  ostrel_test::TempDir dir;
  FindingsHistory h{8};
};

TEST_F(History, NothingIsDerivedBeforeTheSeventhFinding) {
  const Skeleton s = scene::standing_at(g_DistanceController, 2, 2);
  for (int i = 1; i <= 6; ++i) {
    const Finding& f = add(s);
    EXPECT_EQ(f.activity, Activity::unknownActivity) << i;
    EXPECT_EQ(f.bedActivity, BedActivity::unknown) << i;
    EXPECT_FALSE(f.hasValidAverageInferior || f.hasValidAverageSuperior || f.hasValidAverageHipMedian) << i;
    EXPECT_FALSE(f.hasValidAverageSkeletonHeight || f.hasValidExpectedSuperior || f.hasValidExpectedInferior) << i;
  }
  const Finding& seventh = add(s);
  EXPECT_TRUE(seventh.hasValidAverageInferior);
  EXPECT_TRUE(seventh.hasValidExpectedSuperior);
  EXPECT_TRUE(seventh.hasValidExpectedSpineSuperior);
  EXPECT_EQ(seventh.activity, Activity::standing);
  // Averaged positions, and the standing posture taken from them, are there at the seventh
  // finding, while apparent footing, joint angles and floor length need one more.
  EXPECT_EQ(seventh.apparentFooting, Footings::unknown);
  EXPECT_FALSE(seventh.hasValidAverageSupHipInfAngle);
  EXPECT_FALSE(seventh.hasValidAveragePhysicalProjection);

  const Finding& eighth = add(s);
  EXPECT_EQ(eighth.activity, Activity::standing);
  EXPECT_EQ(eighth.apparentFooting, Footings::floor);
  EXPECT_TRUE(eighth.hasValidAverageSupHipInfAngle);
  // Head, hip and feet of a standing body are nearly on one line, so the angle at the hip is close
  // to pi.
  EXPECT_NEAR(eighth.averageSupHipInfAngle, 3.14159f, 0.05f);
  EXPECT_TRUE(eighth.hasValidAveragePhysicalProjection);
  // The expected head of an upright person is where the head is.
  EXPECT_NEAR(eighth.expectedSuperior.x, s.superior.x, 2);
  EXPECT_NEAR(eighth.expectedSuperior.y, s.superior.y, 2);
  EXPECT_NEAR(eighth.expectedInferior.x, s.inferior.x, 2);
  EXPECT_NEAR(eighth.expectedInferior.y, s.inferior.y, 2);
  EXPECT_FALSE(eighth.isMoving);

  Findings all;
  ASSERT_TRUE(h.get(7, all));
  EXPECT_EQ(all.size(), 8u);
  add(s);
  ASSERT_TRUE(h.get(7, all));
  EXPECT_EQ(all.size(), 8u);  // the oldest was pushed out
}

TEST_F(History, LyingStillOnTheFloorForFourFindingsIsAFall) {
  const Skeleton s = scene::lying_at(g_DistanceController, 1, 2, 1.3f);
  // A finding inside the border band does not count towards a fall. With the whole box clear of
  // it, the expected sequence holds for either choice of edge rule.
  ASSERT_FALSE(s.isNearEdge(g_StreamWidth, g_StreamHeight));
  const Activity expected[] = {
      Activity::unknownActivity, Activity::unknownActivity, Activity::unknownActivity, Activity::unknownActivity,
      Activity::unknownActivity, Activity::unknownActivity,
      Activity::unknownActivity,  // 7: no floor length average yet
      Activity::lying_down,       // 8: one qualifying finding
      Activity::lying_down, Activity::lying_down,  // 9, 10: two and three
      Activity::fallen,                            // 11: four
      Activity::fallen};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(add(s).activity, expected[i]) << "finding " << i + 1;
  EXPECT_NEAR(h.getLatestFinding(7).averagePhysicalProjection, 1.3f, 0.02f);
}

TEST_F(History, FallNeedsFourStillFloorFindingsAwayFromTheEdge) {
  struct Case {
    const char* what;
    int breakAt;  // which of the last four findings breaks the rule (11 = newest)
    Footings footing;
    bool nearEdge;
  };
  // Finding 11 is judged together with 8, 9 and 10. A break at 9 or 10 leaves three qualifying
  // findings, one short of the four that make a fall.
  const Case cases[] = {{"exclusion", 9, Footings::exclusion, false}, {"near edge", 10, Footings::floor, true}};
  const Skeleton lying = scene::lying_at(g_DistanceController, 1, 2, 1.3f);
  const Skeleton atEdge = scene::lying_at(g_DistanceController, -1.3f, 3.2f, 1.3f);
  ASSERT_TRUE(atEdge.isNearEdge(g_StreamWidth, g_StreamHeight));
  for (const Case& c : cases) {
    // A fresh history per case, as findings left from the case before would still count among the
    // eight.
    h = FindingsHistory(8);
    for (int i = 1; i <= 11; ++i) {
      const bool odd = i == c.breakAt;
      const Finding& f = add(odd && c.nearEdge ? atEdge : lying, odd ? c.footing : Footings::floor);
      if (i == 11) {
        EXPECT_NE(f.activity, Activity::fallen) << c.what;
      }
    }
  }
}

// The same body with every keypoint beyond the picture put on its border,
// as the decoder places the parts it cannot see.
Skeleton cutBy(const Skeleton& s, const PictureArea& picture) {
  Keypoints k = s.keypoints;
  for (auto& [part, kp] : k) {
    // The right and bottom borders are exclusive, hence the minus one: in a 1280 wide frame the
    // last column is 1279. The picture must not be empty, because std::clamp is undefined when its
    // lower bound exceeds the upper one.
    kp.point.x = std::clamp(kp.point.x, picture.left, picture.right - 1);
    kp.point.y = std::clamp(kp.point.y, picture.top, picture.bottom - 1);
  }
  return Skeleton(k, Edges(), 0, 0.8f);
}

TEST_F(History, EdgeBandAndCutBodiesByTheRules) {
  const PictureArea frame = wholeFrame(1280, 720);
  // Shoulders and hips in view, legs beyond the right border of the
  // picture; then a body bent at the hips with less of it in view.
  const Skeleton legsCut = cutBy(scene::lying_at(g_DistanceController, 5.2f, 2, 1.3f), frame);
  const Skeleton mostlyCut = cutBy(scene::body(g_DistanceController.world_to_screen_point({5.75f, 2, 0}),
                                               g_DistanceController.world_to_screen_point({7.05f, 2, 0}), 0.2f),
                                   frame);
  // Both bodies have a box in the border band but a torso clear of it. This is the difference
  // between the two rule sets: the box rule discards these findings, the torso rule keeps them.
  ASSERT_TRUE(legsCut.isNearEdge(frame));
  ASSERT_FALSE(legsCut.isTorsoNearEdge(frame));
  ASSERT_TRUE(mostlyCut.isNearEdge(frame));
  ASSERT_FALSE(mostlyCut.isTorsoNearEdge(frame));
  struct Case {
    const char* what;
    Skeleton s;
    // With the legs cut, only the box rule prevents the fall. The body under 0.6 m also needs the
    // relaxed minimum: lyingFloorLength() passes the 2.0 m test, fails the 0.6 m one, and then
    // accepts the length because the box is near the edge. The 0.5 m body in view reaches the same
    // last step, but its box is clear, so both rule sets refuse it.
    bool fallenByPackage, fallenAsSpecified;
    bool shorterThanAPerson;  // floor length under 0.6 m
  } cases[] = {
      {"wholly in view", scene::lying_at(g_DistanceController, 1, 2, 1.3f), true, true, false},
      {"legs cut by the right border", legsCut, true, false, false},
      {"cut by the right border, under 0.6 m in view", mostlyCut, true, false, true},
      // Wholly in view and short: no person lies in 0.5 m.
      {"short, in view", scene::lying_at(g_DistanceController, 1, 2, 0.5f), false, false, true},
  };
  for (const Case& c : cases)
    for (const bool package : {true, false}) {
      g_FallRules = package ? FallRules::package() : FallRules::specified();
      h = FindingsHistory(8);
      Activity last = Activity::unknownActivity;
      // Twelve findings are one more than the eleven after which a still body on the floor first
      // counts as fallen.
      for (int i = 0; i < 12; ++i) last = add(c.s).activity;
      EXPECT_EQ(last == Activity::fallen, package ? c.fallenByPackage : c.fallenAsSpecified)
          << c.what << (package ? " (package rules)" : " (specified rules)") << ", activity " << static_cast<int>(last) << ", floor length "
          << h.getLatestFinding(7).averagePhysicalProjection;
      EXPECT_EQ(h.getLatestFinding(7).averagePhysicalProjection < 0.6f, c.shorterThanAPerson) << c.what;
    }
  // The loops above use EXPECT only, so this line is reached even when a case fails. An ASSERT
  // there would leave the test early, with the specified rules still set for the tests that
  // follow.
  g_FallRules = FallRules::package();
}

TEST_F(History, MovingAlongTheFloorIsNotAFall) {
  // Crawling 0.25 m per cycle. The velocities of the first findings are
  // zero, so the average passes the threshold from the ninth finding on.
  for (int i = 0; i < 12; ++i) {
    // The body moves 0.25 m in 500 ms, or 0.5 m/s, from -1.0 m to 1.75 m over the twelve cycles.
    // Its length stays at 1.3 m, well within the lying range, so length is not what rules out the
    // fall.
    const Finding& f = add(scene::lying_at(g_DistanceController, -1.0f + 0.25f * i, 2, 1.3f));
    EXPECT_NE(f.activity, Activity::fallen) << i;
    if (i >= 8) {
      EXPECT_TRUE(f.isMoving) << i;
    }
  }
}

TEST_F(History, FloorLengthDecidesLyingDown) {
  struct Case {
    float length;
    Activity activity;
  };
  // The range is 0.6 m to 2.0 m: 1.2 m lies inside it, 0.5 m is under the minimum and 2.1 m over
  // the maximum. Outside the range the posture stays unknown.
  for (const Case c : {Case{1.2f, Activity::lying_down}, Case{0.5f, Activity::unknownActivity},
                       Case{2.1f, Activity::unknownActivity}}) {
    h = FindingsHistory(8);
    const Skeleton s = scene::lying_at(g_DistanceController, 0.6f, 2, c.length);
    for (int i = 0; i < 7; ++i) add(s);
    const Finding& f = add(s);
    EXPECT_EQ(f.activity, c.activity) << c.length;
    EXPECT_NEAR(f.averagePhysicalProjection, c.length, 0.02f);
  }
}

TEST_F(History, ShortTorsoOfAnUprightPersonIsLyingDown) {
  // Standing close to the camera so that the floor length of the body is in
  // range: torso / legs = 0.4 turns standing into lying down.
  const Skeleton s = scene::standing_at(g_DistanceController, 2, 5.2f, 0.2857f);
  for (int i = 0; i < 7; ++i) add(s);
  const Finding& f = add(s);
  float ratio = 0;
  ASSERT_TRUE(f.getTorsoToLegsRatio(ratio));
  EXPECT_NEAR(ratio, 0.4f, 0.02f);
  ASSERT_TRUE(f.hasValidAveragePhysicalProjection);
  ASSERT_GT(f.averagePhysicalProjection, 0.6f);
  ASSERT_LT(f.averagePhysicalProjection, 2.0f);
  EXPECT_EQ(f.activity, Activity::lying_down);
  // The same person with ordinary proportions stands.
  h = FindingsHistory(8);
  // Same place as before, so only the proportions can turn the result back to standing.
  const Skeleton normal = scene::standing_at(g_DistanceController, 2, 5.2f);
  for (int i = 0; i < 7; ++i) add(normal);
  EXPECT_EQ(add(normal).activity, Activity::standing);
}

TEST_F(History, WheelchairRuleGivesSitting) {
  // Upright back over the hips, thighs level, feet forward.
  const Skeleton s = scene::sitting_at({600, 250}, {600, 400}, {760, 400}, {770, 530});
  for (bool wheelchairs : {true, false}) {
    // No reset is needed after the loop, because SetUp assigns new calibration parameters before
    // each test.
    g_CalibrationParams.b_Wheelchairs = wheelchairs;
    h = FindingsHistory(8);
    for (int i = 0; i < 7; ++i) add(s);
    const Finding& f = add(s);
    ASSERT_TRUE(f.hasValidAverageSupHipKneeAngle);
    EXPECT_LT(f.averageSupHipKneeAngle, 2.1991148f);
    if (wheelchairs) {
      EXPECT_EQ(f.activity, Activity::sitting);
    } else {
      EXPECT_NE(f.activity, Activity::sitting);
    }
  }
}

TEST_F(History, BedTransitions) {
  struct Case {
    Footings previous, current;
    BedActivity result;
  };
  // A finding holds a single bed activity, so a move from one bed straight to another is reported
  // as entering the new bed, and leaving the old one does not show. Coming from an unknown footing
  // counts as entering, and going to an exclusion area counts as leaving.
  const Case cases[] = {
      {Footings::floor, Footings::bed1, BedActivity::enterBed1},
      {Footings::bed1, Footings::floor, BedActivity::exitBed1},
      {Footings::bed1, Footings::bed1, BedActivity::unknown},
      {Footings::unknown, Footings::bed3, BedActivity::enterBed3},
      {Footings::bed2, Footings::exclusion, BedActivity::exitBed2},
      {Footings::bed1, Footings::bed2, BedActivity::enterBed2},
      {Footings::bed3, Footings::bed1, BedActivity::enterBed1},
      {Footings::floor, Footings::floor, BedActivity::unknown},
  };
  const Skeleton s = scene::standing_at(g_DistanceController, 2, 2);
  for (const Case& c : cases) {
    h = FindingsHistory(8);
    // Seven findings come first because nothing is derived earlier; the footing then changes
    // exactly between the seventh and the eighth.
    for (int i = 0; i < 7; ++i) add(s, c.previous);
    EXPECT_EQ(add(s, c.current).bedActivity, c.result)
        << static_cast<int>(c.previous) << "->" << static_cast<int>(c.current);
  }
}

TEST_F(History, ApparentFootingNeedsTheWholeHistory) {
  const Skeleton s = scene::standing_at(g_DistanceController, 2, 2);
  for (int i = 0; i < 7; ++i) add(s, Footings::bed2);
  EXPECT_EQ(h.getLatestFinding(7).apparentFooting, Footings::unknown);
  EXPECT_EQ(add(s, Footings::bed2).apparentFooting, Footings::bed2);
  EXPECT_EQ(add(s, Footings::floor).apparentFooting, Footings::unknown);
  // One floor finding among the eight: unknown until it has left the history.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(add(s, Footings::bed2).apparentFooting, Footings::unknown);
  // After the seven adds above, the floor finding is the oldest of the eight. This add pushes it
  // out and leaves eight findings on bed 2.
  EXPECT_EQ(add(s, Footings::bed2).apparentFooting, Footings::bed2);
}

TEST_F(History, IntegerAverageOfTheSkeletonHeight) {
  Skeleton noHeight;  // no landmarks at all
  Skeleton a = noHeight, b = noHeight;
  a.hasSkeletonHeight = true;
  a.skeletonHeight = 170.9f;
  b.hasSkeletonHeight = true;
  b.skeletonHeight = 171.9f;
  // Findings without a height must stay out of the average; counted as zeros, these six would pull
  // it down to about 42.
  for (int i = 0; i < 6; ++i) add(noHeight);
  add(a);
  const Finding& f = add(b);
  EXPECT_TRUE(f.hasValidAverageSkeletonHeight);
  // Each height loses its fraction before the division: 170 + 171 = 341, and 341 / 2 gives 170.
  // Cutting only the final mean of 171.4 would give 171.
  EXPECT_EQ(f.averageSkeletonHeight, 170.0f);
}

TEST_F(History, RadiusOfTheExpectedHeadArea) {
  struct Case {
    int w, h;
    float radius;
  };
  // The shorter side sets the radius: 40 against 100 is used whole, while 60 against 100 is halved
  // to 30. At 50 against 100, exactly half the longer side, halving already applies and gives 25.
  for (const Case c : {Case{40, 100, 40}, Case{100, 40, 40}, Case{60, 100, 30}, Case{100, 60, 30}, Case{100, 50, 25}}) {
    Skeleton s;
    s.boundingBox = BoundingBox(Point(10, 10), Point(10 + c.w, 10 + c.h));
    EXPECT_EQ(Finding(1, {}, s, Footings::floor).getExpectedSuperiorAreaRadius(), c.radius) << c.w << "x" << c.h;
  }
}

TEST_F(History, AbsentIdentifiers) {
  // The list is filled beforehand to show that a failed get() does not empty the caller's list.
  Findings out(3, Finding(1, {}, Skeleton(), Footings::floor));
  EXPECT_FALSE(h.get(42, out));
  EXPECT_EQ(out.size(), 3u);
  h.remove(42);
  EXPECT_EQ(h.getNumberOfEntries(), 0);
  add(Skeleton(), Footings::floor, 5);
  add(Skeleton(), Footings::floor, 2);
  // The identifiers come back in ascending order, although 5 was added before 2.
  EXPECT_EQ(h.getIDs(), (IDVector{2, 5}));
  h.remove(5);
  EXPECT_EQ(h.getIDs(), (IDVector{2}));
}

TEST_F(History, OneTimeStampPerCycle) {
  const Skeleton s = scene::standing_at(g_DistanceController, 2, 2);
  t_findings_list list{Finding(1, {}, s, Footings::floor), Finding(2, {}, s, Footings::floor)};
  // Added directly, not through the fixture's add(), which would move the clock on by 500 ms and
  // make the comparison with the current time fail.
  h.add(list);
  EXPECT_EQ(h.getLatestFinding(1).timeStamp, cam_clock_now());
  EXPECT_EQ(h.getLatestFinding(2).timeStamp, cam_clock_now());
}

}  // namespace
