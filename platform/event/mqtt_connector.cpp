/*
 * Runs one thread that alternates between trying to connect and driving the client's network loop
 * until told to stop. Each round probes the port, sends CONNECT, then loops until an error ends
 * the connection, and a failed step leads to a growing pause. The owner's callbacks report through
 * note_connected() whether the broker accepted, which decides the next pause. The mutex guards the
 * flags shared between the threads, and stop() joins the thread before it touches the client
 * itself.
 */
#include "platform/event/mqtt_connector.h"

#include <glib.h>
#include <mqtt_protocol.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>

namespace camplatform {

using Clock = std::chrono::steady_clock;

MqttConnector::MqttConnector(struct mosquitto* mosq, Target target)
    : m_mosq(mosq), m_target(std::move(target)), m_cancel(g_cancellable_new()) {}

MqttConnector::~MqttConnector() {
  stop();
  g_object_unref(m_cancel);
}

void MqttConnector::start() {
  if (m_thread.joinable()) return;
  mosquitto_threaded_set(m_mosq, true);
  m_thread = std::thread([this] { run(); });
}

void MqttConnector::note_connected(bool up) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_up = up;
  // Stays set when the connection drops, so run() can tell a lost connection from a refused one.
  if (up) m_wasUp = true;
}

void MqttConnector::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stop) return;
    m_stop = true;
  }
  // Cancelling ends a probe in progress and the notify ends a back-off pause; a running
  // mosquitto_loop() sees m_stop after at most about 500 ms.
  g_cancellable_cancel(m_cancel);
  m_cv.notify_all();
  if (m_thread.joinable()) m_thread.join();
  // The network thread is gone: the DISCONNECT is written out here. With
  // MQTT 5 it ends the session, so the broker keeps nothing of a client
  // that stopped.
  mosquitto_property* props = nullptr;
  if (m_target.v5 && m_target.session_expiry_s > 0)
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 0);
  if (mosquitto_disconnect_v5(m_mosq, 0, props) == MOSQ_ERR_SUCCESS) {
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until && mosquitto_loop(m_mosq, 100, 1) == MOSQ_ERR_SUCCESS) {
    }
  }
  mosquitto_property_free_all(&props);
}

// The predicate also covers a stop set before the wait began, which returns false at once.
bool MqttConnector::wait(std::unique_lock<std::mutex>& lock, Clock::duration d) {
  return !m_cv.wait_for(lock, d, [&] { return m_stop; });
}

bool MqttConnector::reachable(std::string& why) {
  g_autoptr(GSocketClient) client = g_socket_client_new();
  g_socket_client_set_timeout(client, kProbeTimeoutSeconds);
  g_autoptr(GSocketConnectable) address =
      g_network_address_new(m_target.host.c_str(), static_cast<guint16>(m_target.port));
  GError* err = nullptr;
  g_autoptr(GSocketConnection) c = g_socket_client_connect(client, address, m_cancel, &err);
  if (!c) {
    why = err ? err->message : "no connection";
    g_clear_error(&err);
    return false;
  }
  g_io_stream_close(G_IO_STREAM(c), nullptr, nullptr);
  return true;
}

void MqttConnector::run() {
  const char* host = m_target.host.c_str();
  const int port = m_target.port;
  const char* prefix = m_target.log_prefix.c_str();
  std::unique_lock<std::mutex> lock(m_mutex);
  Clock::duration delay = kFirstDelay;
  std::string lastWhy;
  while (!m_stop) {
    // The probe may block for seconds, and stop() needs the mutex meanwhile.
    lock.unlock();
    std::string why;
    bool ok = reachable(why);
    if (ok) {
      mosquitto_property* props = nullptr;
      if (m_target.v5 && m_target.session_expiry_s > 0)
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     static_cast<uint32_t>(m_target.session_expiry_s));
      // The port answered just now: the TCP handshake is quick.
      const int rc = mosquitto_connect_bind_v5(m_mosq, host, port, m_target.keepalive_seconds, nullptr, props);
      mosquitto_property_free_all(&props);
      if (rc != MOSQ_ERR_SUCCESS) {
        ok = false;
        why = rc == MOSQ_ERR_ERRNO ? g_strerror(errno) : mosquitto_strerror(rc);
      }
    }
    lock.lock();
    if (m_stop) break;
    if (!ok) {
      // Logs a reason once, not at every retry; a successful connect clears it, so the next outage
      // is logged again.
      if (why != lastWhy)
        syslog(LOG_ERR, "%sMQTT broker %s:%d not reachable (%s); retrying", prefix, host, port, why.c_str());
      lastWhy = why;
      if (!wait(lock, delay)) break;
      // Pauses run 1, 2, 4, 8, 16, then 30 s, as 32 is capped.
      delay = std::min<Clock::duration>(delay * 2, kMaxDelay);
      continue;
    }
    lastWhy.clear();
    m_wasUp = false;
    // note_connected() locks m_mutex from within mosquitto_loop(), so holding it here would
    // deadlock.
    lock.unlock();
    // Until the connection ends (refused, lost, or no answer within the
    // keep-alive); the callbacks run here.
    int rc = MOSQ_ERR_SUCCESS;
    while (rc == MOSQ_ERR_SUCCESS) {
      rc = mosquitto_loop(m_mosq, 500, 1);
      std::lock_guard<std::mutex> g(m_mutex);
      if (m_stop) break;
    }
    lock.lock();
    if (m_stop) break;
    // Back soon after a connection that was accepted; otherwise (refused)
    // as after any failure.
    if (m_wasUp) delay = kFirstDelay;
    if (!wait(lock, delay)) break;
    // Doubled only after the pause, so a first refusal waits 1 s and the next 2 s.
    if (!m_wasUp) delay = std::min<Clock::duration>(delay * 2, kMaxDelay);
  }
}

}  // namespace camplatform
