// End-to-end: a recorded fall replayed through build/ostrel-replay as a
// camera of the ward with Home Assistant discovery on, against a real
// mosquitto: Home Assistant's entities are announced and their states
// follow the fall.
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/event/test_broker.h"
#include "tests/support/test_support.h"

namespace {

using event_test::Received;

std::string text_member(JsonObject* o, const char* name) {
  JsonNode* n = o ? json_object_get_member(o, name) : nullptr;
  return n && JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_STRING ? json_node_get_string(n) : "";
}

// The member of a config (JSON) on a topic: the last one that arrived.
std::string config_member(const std::vector<Received>& msgs, const std::string& topic, const char* name) {
  std::string config;
  for (const Received& m : msgs)
    if (m.topic == topic) config = m.payload;
  g_autoptr(JsonParser) parser = json_parser_new();
  if (config.empty() || !json_parser_load_from_data(parser, config.c_str(), -1, nullptr)) return "";
  return text_member(json_node_get_object(json_parser_get_root(parser)), name);
}

bool active_in(const std::string& json) { return json.find("\"active\":true") != std::string::npos; }

TEST(HomeAssistantE2E, AReplayedFallTurnsTheRoomsFallSensorOnAndItsSnapshotArrives) {
  ASSERT_TRUE(ostrel_test::models_installed());
  ostrel_test::TempDir dir("ha-e2e");
  event_test::Broker broker(dir.path(), event_test::free_port());
  ASSERT_TRUE(broker.start());
  event_test::Subscriber all(broker.port(), "#");
  ASSERT_TRUE(all.wait_subscribed());
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/tests/rooms/S3-1280x720.json");
  std::ofstream(dir.file("room.json")) << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // The fall is at the end of the clip; the room's last picture held for a
  // minute of video time lets the detection settle on it.
  const ostrel_test::ToolRun r = ostrel_test::run_tool(
      "ostrel-replay",
      {ostrel_test::testdata("rooms/S3_Fall_01.mp4"), "--settings", dir.file("room.json"), "--hold-last", "60", "--mqtt",
       "127.0.0.1:" + std::to_string(broker.port()), "--camera-id", "room-14", "--room", "Room 14"},
      dir, "\"mqtt\": {\"home_assistant_discovery\": true}");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::vector<Received> msgs = all.messages();
  const std::string fall_config = "homeassistant/binary_sensor/ostrel_room-14/fall/config";
  const std::string state_topic = config_member(msgs, fall_config, "state_topic");
  ASSERT_EQ(state_topic, "ostrel/room-14/event/AppPlatform/OstrelApplication/FallDetected") << broker.log();
  EXPECT_EQ(config_member(msgs, fall_config, "device_class"), "safety");
  EXPECT_EQ(config_member(msgs, fall_config, "availability_topic"), "ostrel/room-14/status");

  // On the sensor's state topic: off at the start, on at the fall, after
  // the config that names it.
  size_t config_at = msgs.size(), on_at = msgs.size(), off_at = msgs.size();
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].topic == fall_config && config_at == msgs.size()) config_at = i;
    if (msgs[i].topic != state_topic || msgs[i].payload.empty()) continue;
    if (active_in(msgs[i].payload) && on_at == msgs.size()) on_at = i;
    if (!active_in(msgs[i].payload) && off_at == msgs.size()) off_at = i;
  }
  ASSERT_LT(on_at, msgs.size()) << "the fall never turned the sensor on";
  EXPECT_LT(off_at, on_at) << "off before the fall";
  EXPECT_LT(config_at, on_at);

  // The image entity's topic gets the alarm's JPEG.
  const std::string image_topic = config_member(msgs, "homeassistant/image/ostrel_room-14/snapshot/config", "image_topic");
  ASSERT_EQ(image_topic, "ostrel/room-14/snapshot");
  bool jpeg = false;
  for (const Received& m : msgs)
    if (m.topic == image_topic && m.payload.size() > 2 && m.payload.compare(0, 2, "\xFF\xD8") == 0) jpeg = true;
  EXPECT_TRUE(jpeg) << "no snapshot on " << image_topic;

  // The replay stopped cleanly: the entities are unavailable, still
  // announced for the next start.
  std::string status;
  for (const Received& m : msgs)
    if (m.topic == "ostrel/room-14/status") status = m.payload;
  EXPECT_EQ(status, "offline");
  event_test::Subscriber late(broker.port(), "homeassistant/#");
  EXPECT_TRUE(late.wait_for([](const std::vector<Received>& m) { return m.size() >= 4; }));
  // The broker keeps the snapshot for its expiry only (MQTT 5, an hour by
  // default): a subscriber of MQTT 5 reads what is left of it.
  event_test::Subscriber picture(broker.port(), image_topic, {"", "", "", true});
  ASSERT_TRUE(picture.wait_for([](const std::vector<Received>& m) { return !m.empty(); }));
  EXPECT_GT(picture.messages()[0].expiry_s, 3000);
  EXPECT_LE(picture.messages()[0].expiry_s, 3600);
}

}  // namespace
