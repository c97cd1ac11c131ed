/*
 * Keeps trying to reach the broker on a thread of its own, then watches the connection from there.
 * start() launches run(), which repeats the connect call until libmosquitto accepts it, starts the
 * library's network thread and looks at the state once a second. note_connected() supplies that
 * state; it shares m_up, m_downSince and m_stop with run() under m_mutex. stop() ends the watching
 * thread first and only then the network thread.
 */
#include "platform/event/mqtt_connector.h"

#include <glib.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>

namespace camplatform {

using Clock = std::chrono::steady_clock;

MqttConnector::MqttConnector(struct mosquitto* mosq, Target target) : m_mosq(mosq), m_target(std::move(target)) {}

MqttConnector::~MqttConnector() { stop(); }

// A second call while the thread exists does nothing. m_stop is not reset, so a connector cannot
// be started again after stop().
void MqttConnector::start() {
  if (m_thread.joinable()) return;
  m_thread = std::thread([this] { run(); });
}

void MqttConnector::note_connected(bool up) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only the change from up to down sets the time, so repeated failure reports do not postpone the
  // restart.
  if (m_up && !up) m_downSince = Clock::now();
  m_up = up;
}

void MqttConnector::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stop) return;
    m_stop = true;
  }
  m_cv.notify_all();
  // Joined without the mutex, which run() needs to see m_stop; afterwards m_looping has no other
  // user.
  if (m_thread.joinable()) m_thread.join();
  mosquitto_disconnect(m_mosq);
  if (m_looping) mosquitto_loop_stop(m_mosq, false);
  m_looping = false;
}

// wait_for returns the value of m_stop, so a spurious wake-up does not cut the delay short.
bool MqttConnector::wait(std::unique_lock<std::mutex>& lock, Clock::duration d) {
  return !m_cv.wait_for(lock, d, [&] { return m_stop; });
}

void MqttConnector::run() {
  const char* host = m_target.host.c_str();
  const int port = m_target.port;
  const char* prefix = m_target.log_prefix.c_str();
  std::unique_lock<std::mutex> lock(m_mutex);
  Clock::duration delay = kFirstDelay;
  std::string lastWhy;
  while (!m_stop) {
    // Released so that stop() and note_connected() need not wait for the look-up.
    lock.unlock();
    // Blocks for the name look-up; the TCP connection itself is made
    // without waiting, so an unreachable host is the network thread's to
    // time out.
    const int rc = mosquitto_connect_async(m_mosq, host, port, m_target.keepalive_seconds);
    const std::string why = rc == MOSQ_ERR_ERRNO ? g_strerror(errno) : mosquitto_strerror(rc);
    lock.lock();
    if (m_stop) break;
    if (rc != MOSQ_ERR_SUCCESS) {
      // The same reason is logged once in a row, not at every attempt.
      if (why != lastWhy)
        syslog(LOG_ERR, "%sMQTT broker %s:%d not reachable (%s); retrying", prefix, host, port, why.c_str());
      lastWhy = why;
      if (!wait(lock, delay)) break;
      // Failures in a row wait 1, 2, 4, 8, 16 and then 30 s.
      delay = std::min<Clock::duration>(delay * 2, kMaxDelay);
      continue;
    }
    lastWhy.clear();
    delay = kFirstDelay;
    // Gives the first connection the full 60 s as well, counted from the start of the network
    // thread.
    m_downSince = Clock::now();
    if (mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS) {
      syslog(LOG_ERR, "%sMQTT network thread not started; retrying", prefix);
      if (!wait(lock, kMaxDelay)) break;
      continue;
    }
    m_looping = true;
    // libmosquitto's thread reconnects from here; it is started over when
    // it has been without a connection too long (it may have ended).
    while (wait(lock, std::chrono::seconds(1)))
      if (!m_up && Clock::now() - m_downSince > kRestartAfter) break;
    if (m_stop) break;
    syslog(LOG_INFO, "%srestarting the MQTT connection to %s:%d", prefix, host, port);
    // mosquitto_loop_stop waits for the network thread, whose callbacks may be waiting for m_mutex
    // in note_connected(); holding it here would deadlock.
    lock.unlock();
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    lock.lock();
    m_looping = false;
  }
}

}  // namespace camplatform
