// The station's connection to the ward's broker: subscribes to every camera
// under the prefix and hands each message to the main loop. The connector
// (platform/event/mqtt_connector.h) makes every connection, however long
// the broker is away (1 s after a loss, doubling up to 30 s). After every
// connection the subscription is made again and the broker sends the
// retained state of every camera. The station's own status is retained on
// <prefix>/_stations/<station_id>/status: "online", and "offline" on a
// clean stop or as its last will, which an MQTT 5 broker holds back for the
// config's will_delay_s (the station then keeps its session over a short
// loss); a broker that refuses MQTT 5 is used with 3.1.1.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ward/ward_config.h"

namespace ward {

struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class Mqtt {
 public:
  using OnMessage = std::function<void(const Message&)>;
  using OnConnected = std::function<void()>;
  // Callbacks run on the default main context's thread.
  Mqtt(const Config& config, OnMessage on_message, OnConnected on_connected);
  ~Mqtt();
  // False with why when the connection cannot even be tried (bad TLS or
  // credentials file).
  bool start(std::string& why);
  // Retained QoS 1; queued by libmosquitto while disconnected.
  void publish_retained(const std::string& topic, const std::string& payload);
  bool connected() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m;
};

}  // namespace ward
