// Home Assistant MQTT discovery for the camera: its declared events as
// binary sensors of one device, its alarm snapshot as an image entity, all
// on the topics the bridge already publishes (nothing is published twice).
// The configs are plain data; the MQTT bridge publishes them retained.
//
//   <ha>/binary_sensor/ostrel_<node>/fall/config                  "Fall Detected", safety
//   <ha>/binary_sensor/ostrel_<node>/out_of_bed/config            "Patient Out of Bed", safety
//   <ha>/binary_sensor/ostrel_<node>/video_stream_inaccessible/config
//                                                                  "Video Stream Inaccessible", problem, diagnostic
//   <ha>/binary_sensor/ostrel_<node>/<key in snake case>/config   any other declared event, no device class
//   <ha>/image/ostrel_<node>/snapshot/config                      the snapshot
//
// <ha> is the profile's home_assistant_prefix, <node> the camera_id with
// every character outside [A-Za-z0-9_-] as '_' (Home Assistant's rule for
// the parts of a discovery topic). Not part of the application's
// interface.
#pragma once

#include <string>
#include <vector>

namespace camplatform {

struct HomeAssistantCamera {
  std::string prefix;  // discovery prefix ("homeassistant")
  std::string camera_id, room, product, version;
  std::string status_topic;    // "online" / "offline"
  std::string snapshot_topic;  // retained JPEG
};

// One declared event: its last topic value ("FallDetected"), its display
// name and the topic its state is published on.
struct HomeAssistantEvent {
  std::string key, name, state_topic;
};

struct HomeAssistantConfig {
  std::string topic, payload;
};

// The configs of the camera's entities: the events in the order given,
// then the snapshot.
std::vector<HomeAssistantConfig> home_assistant_configs(const HomeAssistantCamera& camera,
                                                        const std::vector<HomeAssistantEvent>& events);

// Every config topic of this camera matches this filter
// (<ha>/+/ostrel_<node>/+/config).
std::string home_assistant_config_filter(const std::string& prefix, const std::string& camera_id);
bool home_assistant_is_config_of(const std::string& topic, const std::string& prefix, const std::string& camera_id);

// Home Assistant's own status (its birth message "online" after a start).
std::string home_assistant_status_topic(const std::string& prefix);

}  // namespace camplatform
