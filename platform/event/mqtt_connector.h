// Keeps a libmosquitto client connected to its broker, however long the
// broker is away, on a network thread of its own. Each connection is made
// with the CONNECT properties of the target (MQTT 5: the session expiry),
// which libmosquitto's own reconnection would leave out; so the connector,
// not libmosquitto's thread, connects every time: 1 s after a failure,
// doubling up to 30 s, and 1 s after a lost connection. Before each try it
// checks within 10 s, and abandonably, that the broker's port takes a TCP
// connection, since libmosquitto's connect with properties waits for the
// TCP handshake without a bound of its own (a broker that drops packets
// would otherwise hold a stop for minutes).
#pragma once

#include <gio/gio.h>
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
    // The client speaks MQTT 5 (its MOSQ_OPT_PROTOCOL_VERSION): every
    // CONNECT carries this session expiry, and the stop's DISCONNECT ends
    // the session.
    bool v5 = false;
    int session_expiry_s = 0;
  };
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kMaxDelay{30};
  static constexpr int kProbeTimeoutSeconds = 10;

  // mosq is configured (callbacks, TLS, login, will, protocol) and outlives
  // the connector.
  MqttConnector(struct mosquitto* mosq, Target target);
  ~MqttConnector();
  MqttConnector(const MqttConnector&) = delete;
  MqttConnector& operator=(const MqttConnector&) = delete;

  void start();
  // From the client's connect (accepted) and disconnect callbacks.
  void note_connected(bool up);
  // Stops the network thread, then says DISCONNECT (what the owner
  // published before is written out first); the client can be destroyed
  // then.
  void stop();

 private:
  void run();
  bool reachable(std::string& why);
  // Waits up to d; false when stopping.
  bool wait(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::duration d);

  struct mosquitto* const m_mosq;
  const Target m_target;
  GCancellable* const m_cancel;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stop = false;
  bool m_up = false;
  bool m_wasUp = false;  // the current connection was accepted
};

}  // namespace camplatform
