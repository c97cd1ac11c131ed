/*
 * Publishes event states, named extras and an info heartbeat to an MQTT broker as retained
 * messages. A counted acquire and release own one Bridge; callers only queue messages, and its
 * thread hands them in batches to libmosquitto, whose callbacks report connections and
 * acknowledgements back. m_mutex guards the state these threads share, while g_mutex guards the
 * pointer and is taken first. After a connection the queue and then the current states go out, so
 * the broker ends up with the newest ones even if old changes were dropped.
 */
#include "platform/event/mqtt_bridge.h"

#include <mosquitto.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/device/device_profile.h"
#include "platform/event/camera_info.h"

namespace camplatform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxBacklog = 1000;  // changes kept while the broker is away
constexpr int kKeepAliveSeconds = 20;
constexpr int kReconnectMinSeconds = 1;
constexpr int kReconnectMaxSeconds = 30;
// libmosquitto's network thread gives up on some failures (a host name that
// does not resolve); after this long without a connection it is restarted.
constexpr auto kRestartAfter = std::chrono::seconds(60);
// After a reconnection libmosquitto sends again what was not acknowledged
// before; the current states follow once that is through, or after this.
constexpr auto kCarryOverWait = std::chrono::seconds(5);
// The camera's info message goes out at every connection and then at this
// interval, so that a station can tell a silent camera from a quiet one.
constexpr auto kInfoInterval = std::chrono::seconds(10);
// The same 10 s as kInfoInterval, in the microseconds camera_info_analysing takes; change both
// together.
constexpr long long kInfoIntervalUs = 10LL * 1000 * 1000;

struct Message {
  std::string topic;
  std::string payload;  // empty: remove the retained message
};

class Bridge {
 public:
  Bridge(const MqttProfile& profile, const std::string& camera_id) : m_profile(profile) {
    // Slashes at the end are cut so that the join adds exactly one: "ward//" and "cam-12" give
    // "ward/cam-12".
    std::string prefix = profile.topic_prefix;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    m_prefix = prefix + "/" + camera_id;
    m_statusTopic = m_prefix + "/status";
    m_infoTopic = m_prefix + "/info";
    // Started in the body, when every member exists; in the initialiser list the members declared
    // after m_thread, the mutex among them, would not be built yet.
    m_thread = std::thread([this] { run(); });
  }

  // The flag is set under the lock so that run cannot miss it between its test and its wait.
  ~Bridge() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

  // The queue carries each change, while the map keeps the newest state per id for a reconnection
  // to repeat.
  void publish(guint id, const std::string& topic, const std::string& payload) {
    Message m{m_prefix + "/event/" + topic, payload};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_current[id] = m;
    enqueue(std::move(m));
  }

  // A retained message of the camera outside the events (the snapshot):
  // published now and again after every reconnection.
  void publish_other(const std::string& name, const std::string& payload) {
    Message m{m_prefix + "/" + name, payload};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_others[name] = m;
    enqueue(std::move(m));
  }

  // Erasing the entry keeps a later reconnection from bringing the state back; the queued empty
  // payload makes the broker drop its retained copy.
  void remove(guint id, const std::string& topic) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_current.erase(id);
    enqueue({m_prefix + "/event/" + topic, ""});
  }

  bool connected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected;
  }

  // The flags cover work that is pending but not in the queue: m_republish for states still to be
  // repeated, m_busy for a batch taken out and not yet in m_outstanding. Without a connection it
  // waits out the timeout and returns false.
  bool flush(int timeout_ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      return m_connected && m_ready && !m_republish && m_queue.empty() && m_outstanding.empty() && !m_busy;
    });
  }

 private:
  // Called with m_mutex held.
  void enqueue(Message m) {
    if (m_queue.size() >= kMaxBacklog) {
      // At 1000 waiting messages the 1001st pushes out the first. m_current and m_others still
      // hold the newest states, and the log line comes once until the next republish.
      m_queue.pop_front();
      if (!m_overflowed)
        syslog(LOG_ERR, "event service: MQTT backlog full, oldest changes dropped (current states are kept)");
      m_overflowed = true;
    }
    m_queue.push_back(std::move(m));
    m_cv.notify_all();
  }

  // obj is the Bridge given to mosquitto_new. The members called here take m_mutex, so library
  // calls that may lead to a callback are made without holding it.
  static void on_connect(struct mosquitto*, void* obj, int rc) { static_cast<Bridge*>(obj)->connected_cb(rc); }
  static void on_disconnect(struct mosquitto*, void* obj, int rc) { static_cast<Bridge*>(obj)->disconnected_cb(rc); }
  static void on_publish(struct mosquitto*, void* obj, int mid) { static_cast<Bridge*>(obj)->published_cb(mid); }
  static void on_log(struct mosquitto*, void* obj, int level, const char* text) {
    if (level == MOSQ_LOG_ERR || level == MOSQ_LOG_WARNING) static_cast<Bridge*>(obj)->library_said(text);
  }

  // libmosquitto's own complaints (TLS failures, ...), each once in a row.
  void library_said(const char* text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!text || m_lastLibraryText == text) return;
    m_lastLibraryText = text;
    syslog(LOG_ERR, "event service: MQTT: %s", text);
  }

  void connected_cb(int rc) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (rc != 0) {
      if (m_lastRefusal != rc)
        syslog(LOG_ERR, "event service: MQTT broker %s:%d refused the connection: %s", m_profile.host.c_str(),
               m_profile.port, mosquitto_connack_string(rc));
      m_lastRefusal = rc;
      return;
    }
    m_lastRefusal = 0;
    m_lastLibraryText.clear();
    syslog(LOG_INFO, "event service: connected to MQTT broker %s:%d", m_profile.host.c_str(), m_profile.port);
    m_connected = true;
    m_connectedAt = Clock::now();
    // Messages of the last connection that are still unacknowledged hold back new ones: sent again
    // later, an old state could overwrite a newer one under the same topic.
    m_ready = m_carry.empty();
    m_republish = true;
    m_cv.notify_all();
  }

  void disconnected_cb(int rc) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connected && !m_stop)
      syslog(LOG_ERR, "event service: connection to MQTT broker %s:%d lost (%s); reconnecting",
             m_profile.host.c_str(), m_profile.port, mosquitto_strerror(rc));
    m_connected = false;
    m_ready = false;
    m_disconnectedAt = Clock::now();
    m_carry.insert(m_outstanding.begin(), m_outstanding.end());
    m_cv.notify_all();
  }

  void published_cb(int mid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The acknowledgement can arrive before send has noted the id; it is then parked in m_early,
    // where send finds it and does not add an id that nothing would clear.
    if (!m_outstanding.erase(mid)) m_early.insert(mid);
    m_carry.erase(mid);
    if (m_connected && !m_ready && m_carry.empty()) m_ready = true;
    m_cv.notify_all();
  }

  bool start_client() {
    m_mosq = mosquitto_new(m_profile.client_id.empty() ? nullptr : m_profile.client_id.c_str(), true, this);
    if (!m_mosq) {
      syslog(LOG_ERR, "event service: cannot create the MQTT client");
      return false;
    }
    mosquitto_connect_callback_set(m_mosq, on_connect);
    mosquitto_disconnect_callback_set(m_mosq, on_disconnect);
    mosquitto_publish_callback_set(m_mosq, on_publish);
    mosquitto_log_callback_set(m_mosq, on_log);
    mosquitto_reconnect_delay_set(m_mosq, kReconnectMinSeconds, kReconnectMaxSeconds, true);
    if (!m_profile.ca_file.empty()) {
      int rc = mosquitto_tls_set(m_mosq, m_profile.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m_mosq, 1 /* verify the peer */, nullptr, nullptr);
      if (rc != MOSQ_ERR_SUCCESS) {
        // Never fall back to a connection in the clear.
        syslog(LOG_ERR, "event service: TLS with CA file %s not usable (%s); not connecting to the MQTT broker",
               m_profile.ca_file.c_str(), mosquitto_strerror(rc));
        return false;
      }
    }
    if (!m_profile.credentials_file.empty() && !set_credentials()) return false;
    static const char offline[] = "offline";
    // The will must be set before connecting. The broker publishes it, retained, when the
    // connection breaks without a clean disconnect; sizeof minus 1 leaves out the final zero byte,
    // giving 7 bytes.
    mosquitto_will_set(m_mosq, m_statusTopic.c_str(), sizeof offline - 1, offline, 1, true);
    connect_and_loop();
    return true;
  }

  // Reads "user:password" from the credentials file. The password is never
  // logged.
  bool set_credentials() {
    const std::string& path = m_profile.credentials_file;
    gchar* text = nullptr;
    gsize len = 0;
    GError* err = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, &len, &err)) {
      syslog(LOG_ERR, "event service: MQTT credentials %s cannot be read: %s; not connecting", path.c_str(),
             err->message);
      g_clear_error(&err);
      return false;
    }
    std::string line(text, len);
    memset(text, 0, len);
    g_free(text);
    // Only the first line counts, and it is split at its first colon: "cam:a:b" gives user "cam"
    // and password "a:b". An empty user name is refused, an empty password is not.
    line = line.substr(0, line.find_first_of("\r\n"));
    const size_t colon = line.find(':');
    bool ok = colon != std::string::npos && colon > 0;
    if (ok) {
      const std::string user = line.substr(0, colon);
      const std::string password = line.substr(colon + 1);
      ok = mosquitto_username_pw_set(m_mosq, user.c_str(), password.c_str()) == MOSQ_ERR_SUCCESS;
    }
    std::fill(line.begin(), line.end(), '\0');
    if (!ok) {
      syslog(LOG_ERR, "event service: MQTT credentials %s must hold one line user:password; not connecting",
             path.c_str());
      return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077))
      syslog(LOG_WARNING, "event service: MQTT credentials %s can be read by others; make it mode 0600",
             path.c_str());
    if (m_profile.ca_file.empty())
      syslog(LOG_WARNING, "event service: the MQTT password goes to %s without TLS (no ca_file in the profile)",
             m_profile.host.c_str());
    return true;
  }

  void connect_and_loop() {
    m_lastStart = Clock::now();
    int rc = mosquitto_connect_async(m_mosq, m_profile.host.c_str(), m_profile.port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS)
      syslog(LOG_ERR, "event service: MQTT broker %s:%d not reachable (%s); retrying", m_profile.host.c_str(),
             m_profile.port, rc == MOSQ_ERR_ERRNO ? g_strerror(errno) : mosquitto_strerror(rc));
    rc = mosquitto_loop_start(m_mosq);
    if (rc != MOSQ_ERR_SUCCESS)
      syslog(LOG_ERR, "event service: MQTT network thread not started: %s", mosquitto_strerror(rc));
  }

  void restart_client() {
    syslog(LOG_INFO, "event service: restarting the MQTT connection to %s:%d", m_profile.host.c_str(),
           m_profile.port);
    // Stopping the loop without force waits for the network thread, which needs the disconnect
    // first. The caller must have released m_mutex, or a callback waiting for it would block the
    // join.
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    connect_and_loop();
  }

  // Hands a batch to libmosquitto; what it does not take goes back to the
  // front of the queue.
  void send(std::vector<Message> batch) {
    for (size_t i = 0; i < batch.size(); ++i) {
      const Message& m = batch[i];
      int mid = 0;
      // Quality of service 1 brings the acknowledgement that published_cb waits for, and the last
      // argument makes the message retained.
      int rc = mosquitto_publish(m_mosq, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                 m.payload.empty() ? nullptr : m.payload.data(), 1, true);
      std::lock_guard<std::mutex> lock(m_mutex);
      if (rc != MOSQ_ERR_SUCCESS) {
        if (rc != MOSQ_ERR_NO_CONN)
          syslog(LOG_ERR, "event service: MQTT publish on %s failed: %s", m.topic.c_str(), mosquitto_strerror(rc));
        // Pushed from the back so that the order is kept: if b fails in a, b, c, then c and b go
        // to the front and the queue starts b, c, followed by newer changes.
        for (size_t j = batch.size(); j > i; --j) m_queue.push_front(std::move(batch[j - 1]));
        m_republish = true;  // the states go out again once connected
        return;
      }
      if (!m_early.erase(mid)) m_outstanding.insert(mid);
    }
  }

  void run() {
    mosquitto_lib_init();
    if (!start_client()) {
      if (m_mosq) mosquitto_destroy(m_mosq);
      m_mosq = nullptr;
      return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_disconnectedAt = Clock::now();
    while (!m_stop) {
      // The 500 ms limit is for what no notification announces: the carry-over wait, the restart
      // and the info interval. They can therefore come about half a second late.
      m_cv.wait_for(lock, std::chrono::milliseconds(500), [&] {
        return m_stop || (m_connected && m_ready && (m_republish || !m_queue.empty()));
      });
      if (m_stop) break;
      const auto now = Clock::now();
      if (m_connected && !m_ready && now - m_connectedAt > kCarryOverWait) {
        m_carry.clear();
        m_ready = true;
      }
      // Both times must exceed 60 s: the second keeps the restart from being repeated at every
      // wake-up while the broker stays away.
      if (!m_connected && now - m_disconnectedAt > kRestartAfter && now - m_lastStart > kRestartAfter) {
        lock.unlock();
        restart_client();
        lock.lock();
        continue;
      }
      if (!(m_connected && m_ready)) continue;
      // The info is the heartbeat of the analysis: none while no cycle
      // completes, so that a station sees a camera that stopped analysing.
      if (!m_republish && now - m_lastInfo >= kInfoInterval && camera_info_analysing(kInfoIntervalUs)) {
        m_queue.push_back({m_infoTopic, camera_info_json()});
        m_lastInfo = now;
      }
      if (!m_republish && m_queue.empty()) continue;
      std::vector<Message> batch;
      if (m_republish) {
        // What changed while away, in order, then every current state.
        batch.push_back({m_statusTopic, "online"});
        if (!camera_info_reported() || camera_info_analysing(kInfoIntervalUs))
          batch.push_back({m_infoTopic, camera_info_json()});
        m_lastInfo = now;
        for (auto& m : m_queue) batch.push_back(std::move(m));
        for (const auto& [name, m] : m_others) batch.push_back(m);
        for (const auto& [id, m] : m_current) {
          // Only the last message for the topic counts, as it is what the broker will keep. With
          // true, false queued and false current, nothing is added; if the backlog lost the
          // topic's changes, last stays null and the state is appended.
          const Message* last = nullptr;
          for (const auto& b : batch)
            if (b.topic == m.topic) last = &b;
          if (!last || last->payload != m.payload) batch.push_back(m);
        }
        // Cleared before sending, so that a failed send or a new connection meanwhile can set it
        // again.
        m_republish = false;
        m_overflowed = false;
      } else {
        for (auto& m : m_queue) batch.push_back(std::move(m));
      }
      m_queue.clear();
      if (batch.empty()) continue;
      m_busy = true;
      lock.unlock();
      send(std::move(batch));
      lock.lock();
      m_busy = false;
      m_cv.notify_all();
    }
    // Going away: the last states and "offline" reach the broker if it is
    // there, within a bounded time.
    const bool wasConnected = m_connected;
    lock.unlock();
    if (wasConnected) {
      std::vector<Message> rest;
      {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto& m : m_queue) rest.push_back(std::move(m));
        m_queue.clear();
      }
      // A clean disconnect makes the broker discard the will, so "offline" is sent as a message,
      // and last, so that it follows the remaining states.
      rest.push_back({m_statusTopic, "offline"});
      send(std::move(rest));
      lock.lock();
      // The acknowledgements arrive on the network thread, so this wait must come before the
      // disconnect; it ends early if the connection goes.
      m_cv.wait_for(lock, std::chrono::seconds(2), [&] { return m_outstanding.empty() || !m_connected; });
      lock.unlock();
    }
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
  }

  const MqttProfile m_profile;
  std::string m_prefix;
  std::string m_statusTopic;
  std::string m_infoTopic;
  struct mosquitto* m_mosq = nullptr;
  std::thread m_thread;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Message> m_queue;
  std::map<guint, Message> m_current;  // by declaration, in declaration order
  std::map<std::string, Message> m_others;  // by name under the camera's topic
  std::set<int> m_outstanding;         // handed over, not yet acknowledged
  std::set<int> m_carry;               // outstanding when the connection went
  std::set<int> m_early;               // acknowledged before noted
  bool m_connected = false;
  bool m_ready = false;
  bool m_republish = false;
  bool m_busy = false;
  bool m_stop = false;
  bool m_overflowed = false;
  int m_lastRefusal = 0;
  std::string m_lastLibraryText;
  Clock::time_point m_connectedAt{};
  Clock::time_point m_disconnectedAt{};
  Clock::time_point m_lastStart{};
  Clock::time_point m_lastInfo{};
};

std::mutex g_mutex;
int g_users = 0;
std::unique_ptr<Bridge> g_bridge;

}  // namespace

// The first user makes the Bridge from the profile of that moment; later ones only raise the
// count. Without a host the count rises as well, but g_bridge stays null and the publishing calls
// do nothing.
void mqtt_bridge_acquire() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_users++ > 0) return;
  const DeviceProfile& profile = device_profile_or_exit();
  const MqttProfile& p = profile.mqtt;
  if (p.host.empty()) return;
  syslog(LOG_INFO, "event service: publishing to MQTT broker %s:%d under %s/%s/", p.host.c_str(), p.port,
         p.topic_prefix.c_str(), profile.camera_id.c_str());
  g_bridge = std::make_unique<Bridge>(p, profile.camera_id);
}

void mqtt_bridge_release() {
  std::unique_ptr<Bridge> gone;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_users == 0 || --g_users > 0) return;
    // Moved out under the lock and destroyed after it, as the destructor joins a thread that may
    // take seconds; other calls see no bridge meanwhile.
    gone = std::move(g_bridge);
  }
  gone.reset();
}

void mqtt_bridge_publish(guint declaration, const std::string& topic, const std::string& payload) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_bridge) g_bridge->publish(declaration, topic, payload);
}

void mqtt_bridge_publish_other(const std::string& name, const std::string& payload) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_bridge) g_bridge->publish_other(name, payload);
}

// Tells that a bridge exists, not that its broker can be reached.
bool mqtt_bridge_running() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_bridge != nullptr;
}

void mqtt_bridge_remove(guint declaration, const std::string& topic) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_bridge) g_bridge->remove(declaration, topic);
}

bool mqtt_bridge_connected() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_bridge && g_bridge->connected();
}

// With no bridge nothing can be pending, so the answer is true at once.
bool mqtt_bridge_flush(int timeout_ms) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_bridge ? g_bridge->flush(timeout_ms) : true;
}

}  // namespace camplatform
