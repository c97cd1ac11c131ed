// Keeps a libmosquitto client connected to its broker, however long the
// broker is away. libmosquitto reconnects by itself only once a first
// connection was made: when the broker is down at start its network thread
// waits for good, and a host name that stops resolving ends that thread.
// The connector tries the first connection itself, 1 s after a failure and
// doubling up to 30 s, then hands over to libmosquitto's thread; when the
// client has been without a connection for 60 s it starts over.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace camplatform {

class MqttConnector {
 public:
  struct Target {
    std::string host;
    int port = 1883;
    int keepalive_seconds = 20;
    std::string log_prefix;  // "event service: ", "ward: "
  };
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kMaxDelay{30};
  static constexpr std::chrono::seconds kRestartAfter{60};

  // mosq is configured (callbacks, TLS, login, will) and outlives the
  // connector.
  MqttConnector(struct mosquitto* mosq, Target target);
  ~MqttConnector();
  MqttConnector(const MqttConnector&) = delete;
  MqttConnector& operator=(const MqttConnector&) = delete;

  void start();
  // From the client's connect and disconnect callbacks.
  void note_connected(bool up);
  // Disconnects and stops every thread; the client can be destroyed then.
  void stop();

 private:
  void run();
  // Waits up to d; false when stopping.
  bool wait(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::duration d);

  struct mosquitto* const m_mosq;
  const Target m_target;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stop = false;
  bool m_up = false;
  bool m_looping = false;
  std::chrono::steady_clock::time_point m_downSince{};
};

}  // namespace camplatform
