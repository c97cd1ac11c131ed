/*
 * Drives an Inbox from one thread, without a broker, to check its two promises: alarm messages
 * come out first and in order while other topics wait only as their newest message, and a flood is
 * refused at the bounds and counted by its reason.
 */
#include "ward/ward_inbox.h"

#include <gtest/gtest.h>

#include <string>

#include "ward/ward_rooms.h"

namespace {

ward::Message msg(const std::string& topic, const std::string& payload) { return {topic, payload, false}; }

TEST(WardInbox, AlarmsGoFirstInOrderAndTheRestOnlyAsTheirNewest) {
  ward::Inbox in("w3");
  const std::string pad(15000, 'x');
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(in.put(msg("w3/cam1/info", "{\"n\":" + std::to_string(i) + ",\"p\":\"" + pad + "\"}")));
  ASSERT_TRUE(in.put(msg("w3/cam2/event/A/B/FallDetected", "{\"active\":true}")));
  ASSERT_TRUE(in.put(msg("w3/cam2/event/A/B/FallDetected", "{\"active\":false}")));
  ASSERT_TRUE(in.put(msg("w3/cam2/status", "offline")));
  EXPECT_LT(in.bytes(), 20000u) << "a thousand infos of one camera wait as one";
  bool more = false;
  // Exactly the three alarm messages fit into this batch, so more must be true for the one info
  // still waiting.
  const auto first = in.take(3, more);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].payload, "{\"active\":true}") << "every change of an alarm, in order";
  EXPECT_EQ(first[1].payload, "{\"active\":false}");
  EXPECT_EQ(first[2].topic, "w3/cam2/status");
  EXPECT_TRUE(more);
  const auto rest = in.take(10, more);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].payload.rfind("{\"n\":999,", 0), 0u) << "the newest info";
  EXPECT_FALSE(more);
  EXPECT_EQ(in.bytes(), 0u);
}

TEST(WardInbox, AFloodIsBoundedPerCameraAndInAllAndCounted) {
  ward::Inbox in("w3");
  size_t taken = 0;
  // 550 messages of one camera meet a bound of 500: 500 are taken and 50 counted as over_camera.
  for (size_t i = 0; i < ward::Inbox::kMaxUrgentPerCamera + 50; ++i)
    taken += in.put(msg("w3/loud/event/A/B/C", "{\"i\":" + std::to_string(i) + "}"));
  EXPECT_EQ(taken, ward::Inbox::kMaxUrgentPerCamera);
  EXPECT_TRUE(in.put(msg("w3/quiet/event/A/B/FallDetected", "{\"active\":true}"))) << "another camera still gets through";
  EXPECT_FALSE(in.put(msg("w3/cam1/info", std::string(ward::kMaxJsonPayload + 1, 'x'))));
  EXPECT_TRUE(in.put(msg("w3/cam1/snapshot", std::string(100000, 'j'))));
  size_t topics = 0;
  // The snapshot above holds one of the 8192 topic places, so 8191 of these 8202 topics get in and
  // the other 11 count as over_total.
  for (size_t i = 0; i < ward::Inbox::kMaxLatestTopics + 10; ++i)
    topics += in.put(msg("w3/c" + std::to_string(i) + "/info", "{}"));
  EXPECT_LT(topics, ward::Inbox::kMaxLatestTopics + 10);
  const auto d = in.dropped();
  EXPECT_EQ(d.over_camera, 50u);
  EXPECT_EQ(d.too_large, 1u);
  EXPECT_GT(d.over_total, 0u);
  EXPECT_EQ(in.dropped().any(), 0u) << "counted once";
  EXPECT_LT(in.bytes(), 2u << 20);
}

}  // namespace
