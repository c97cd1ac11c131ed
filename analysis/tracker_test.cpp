/*
 * Checks the tracker by feeding it short sequences of skeletons and reading back which identifier
 * holds which position. Skeletons are placed by their superior point, mostly along the x axis, so
 * distances can be worked out by hand. The cases cover registration, ageing and dropping,
 * competition for an input and ties; the last test calls the static distance and ordering
 * functions directly. The order of calls within a test matters, since each one ages or moves the
 * objects left by the one before.
 */
#include "analysis/tracker.h"

#include <gtest/gtest.h>

#include "analysis/FindingsHistory.h"

namespace {

Skeleton at(int x, int y) {
  Skeleton s;
  s.superior = Point(x, y);
  s.hasSuperior = true;
  s.score = static_cast<float>(x);  // tells the inputs apart
  return s;
}

class Tracker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dropping an object reaches into this global history, so it is renewed along with the
    // tracker.
    g_findingsHistory = FindingsHistory(8);
    t.init(2);
  }
  tracker t;
};

TEST_F(Tracker, FirstCallRegistersInInputOrder) {
  auto objects = t.track_skeletons({at(10, 0), at(20, 0), at(30, 0)});
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects.at(0).superior.x, 10);
  EXPECT_EQ(objects.at(1).superior.x, 20);
  EXPECT_EQ(objects.at(2).superior.x, 30);
}

TEST_F(Tracker, EmptyInputsDropAfterTheLimitWithTheHistory) {
  t.track_skeletons({at(10, 10)});
  // The finding carries identifier 0, the one the first registered person receives, so it must
  // disappear with that person.
  Finding f(0, t_one_centroid{10, 10}, at(10, 10), Footings::floor);
  g_findingsHistory.add(f);
  ASSERT_EQ(g_findingsHistory.getNumberOfEntries(), 1);
  EXPECT_EQ(t.track_skeletons({}).size(), 1u);
  EXPECT_EQ(t.track_skeletons({}).size(), 1u);
  EXPECT_EQ(g_findingsHistory.getNumberOfEntries(), 1);
  // The third miss exceeds the limit of 2.
  EXPECT_TRUE(t.track_skeletons({}).empty());
  EXPECT_EQ(g_findingsHistory.getNumberOfEntries(), 0);
  // A person who comes back gets a new identifier.
  auto objects = t.track_skeletons({at(10, 10)});
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects.begin()->first, 1);
}

TEST_F(Tracker, LimitZeroDropsOnTheFirstMiss) {
  // A first miss makes the count 1, which is already above 0.
  t.init(0);
  t.track_skeletons({at(10, 10)});
  EXPECT_TRUE(t.track_skeletons({}).empty());
}

TEST_F(Tracker, NearerObjectWinsASharedInputAndTheOtherInputIsNew) {
  t.track_skeletons({at(0, 0), at(100, 0)});  // ids 0 and 1
  // Both objects are nearest to the input at 80; object 1 (distance 20)
  // takes it. Object 0 is not offered the input at 300, which becomes new.
  auto objects = t.track_skeletons({at(80, 0), at(300, 0)});
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects.at(1).superior.x, 80);
  EXPECT_EQ(objects.at(0).superior.x, 0);  // missed: keeps its last skeleton
  EXPECT_EQ(objects.at(2).superior.x, 300);
  // Object 0 has one miss: two more misses drop it (limit 2) while 1 and 2
  // are matched.
  t.track_skeletons({at(80, 0), at(300, 0)});
  // Object 0 is again nearest to the input at 80, which object 1 now holds at distance 0, so this
  // is its third miss.
  objects = t.track_skeletons({at(80, 0), at(300, 0)});
  EXPECT_EQ(objects.count(0), 0u);
  EXPECT_EQ(objects.size(), 2u);
}

TEST_F(Tracker, EqualDistancesServeTheLowerIdentifierFirst) {
  t.track_skeletons({at(40, 0), at(60, 0)});  // ids 0 and 1, both 10 from 50
  auto objects = t.track_skeletons({at(50, 0)});
  EXPECT_EQ(objects.at(0).superior.x, 50);
  // Object 1 had only this one input to choose, so it misses and stays at 60.
  EXPECT_EQ(objects.at(1).superior.x, 60);
}

TEST_F(Tracker, EqualDistancesInARowChooseTheEarlierInput) {
  t.track_skeletons({at(50, 0)});
  // Both inputs are 10 away from 50; the first column wins and the input at 40 is registered as 1.
  auto objects = t.track_skeletons({at(60, 0), at(40, 0)});
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects.at(0).superior.x, 60);
  EXPECT_EQ(objects.at(1).superior.x, 40);
}

TEST_F(Tracker, OneObjectTwoInputs) {
  t.track_skeletons({at(0, 0)});
  // The second input is 5 away and the first about 707, so input order does not decide the match.
  auto objects = t.track_skeletons({at(500, 500), at(3, 4)});
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects.at(0).superior.x, 3);
  EXPECT_EQ(objects.at(1).superior.x, 500);
}

TEST_F(Tracker, NoDistanceLimit) {
  t.track_skeletons({at(0, 0)});
  // About 141421 pixels away, yet the only input still goes to object 0.
  auto objects = t.track_skeletons({at(100000, 100000)});
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects.at(0).superior.x, 100000);
}

TEST(TrackerMath, DistancesAndOrders) {
  EXPECT_FLOAT_EQ(tracker::compute_distance(at(0, 0), at(3, 4)), 5.0f);
  rectangle a{0, 0, 10, 10}, b{30, 40, 10, 10};
  // The centroids are (5, 5) and (35, 45), a 30-40-50 triangle.
  EXPECT_FLOAT_EQ(tracker::compute_distance(a, b), 50.0f);
  EXPECT_EQ(rectangle{}.get_centroid().X, 0);
  EXPECT_EQ((rectangle{-3, 0, 5, 0}.get_centroid().X), -1);  // -3 + 5 / 2

  const t_all_distances D = {{5, 1, 1}, {0.5f, 9, 9}, {1, 7, 0.2f}, {1, 1, 8}};
  // The row minima are 1, 0.5, 0.2 and 1; rows 0 and 3 tie and keep their order.
  EXPECT_EQ(tracker::min_argsort(D), (t_IDs{2, 1, 0, 3}));
  // Columns come back in the order of the rows asked for: row 0, third in the list, has its
  // minimum twice and gives column 1.
  EXPECT_EQ(tracker::argmin_rows(D, {2, 1, 0, 3}), (t_IDs{2, 0, 1, 0}));
}

}  // namespace
