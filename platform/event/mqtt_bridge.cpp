#include "platform/event/mqtt_bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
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
#include "platform/event/home_assistant.h"
#include "platform/event/mqtt_connector.h"

namespace camplatform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxBacklog = 1000;  // changes kept while the broker is away
constexpr int kKeepAliveSeconds = 20;
// After a reconnection libmosquitto sends again what was not acknowledged
// before; the current states follow once that is through, or after this.
constexpr auto kCarryOverWait = std::chrono::seconds(5);
// The camera's info message goes out at every connection and then at this
// interval, so that a station can tell a silent camera from a quiet one.
constexpr auto kInfoInterval = std::chrono::seconds(10);
constexpr long long kInfoIntervalUs = 10LL * 1000 * 1000;

struct Message {
  std::string topic;
  std::string payload;  // empty: remove the retained message
  // MQTT 5: the broker drops it this long after it was made (0: never).
  int expiry_s = 0;
  Clock::time_point made{};
};

class Bridge {
 public:
  explicit Bridge(const DeviceProfile& device) : m_profile(device.mqtt) {
    const std::string& camera_id = device.camera_id;
    std::string prefix = m_profile.topic_prefix;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    m_prefix = prefix + "/" + camera_id;
    m_cameraId = camera_id;
    m_statusTopic = m_prefix + "/status";
    m_infoTopic = m_prefix + "/info";
    m_ha = HomeAssistantCamera{m_profile.home_assistant_prefix, camera_id, device.room, device.product_name,
                               camera_info_version(), m_statusTopic, m_prefix + "/snapshot"};
    m_haStatusTopic = home_assistant_status_topic(m_profile.home_assistant_prefix);
    m_v5 = m_profile.protocol == "5";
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

  void publish(guint id, const std::string& key, const std::string& name, const std::string& topic,
               const std::string& payload) {
    Message m{m_prefix + "/event/" + topic, payload};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_current[id] = m;
    if (!m_declared.count(id)) {
      m_declared[id] = HomeAssistantEvent{key, name, m.topic};
      m_discoveryDue = m_profile.home_assistant_discovery;
    }
    enqueue(std::move(m));
  }

  // A retained message of the camera outside the events (the snapshot):
  // published now and again after every reconnection.
  void publish_other(const std::string& name, const std::string& payload, int expiry_s) {
    Message m{m_prefix + "/" + name, payload, expiry_s, Clock::now()};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_others[name] = m;
    enqueue(std::move(m));
  }

  void remove(guint id, const std::string& topic) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_current.erase(id);
    // Its entity stays announced: the camera that stops takes its events
    // away, not its device (it is unavailable until it comes back).
    m_declared.erase(id);
    enqueue({m_prefix + "/event/" + topic, ""});
  }

  bool connected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected;
  }

  bool flush(int timeout_ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      return m_connected && m_ready && !m_republish && !m_discoveryDue && m_queue.empty() && m_outstanding.empty() &&
             !m_busy;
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

  static void on_connect(struct mosquitto*, void* obj, int rc) { static_cast<Bridge*>(obj)->connected_cb(rc); }
  static void on_disconnect(struct mosquitto*, void* obj, int rc) { static_cast<Bridge*>(obj)->disconnected_cb(rc); }
  static void on_publish(struct mosquitto*, void* obj, int mid) { static_cast<Bridge*>(obj)->published_cb(mid); }
  static void on_message(struct mosquitto*, void* obj, const struct mosquitto_message* m) {
    if (m && m->topic && m->payloadlen > 0)
      static_cast<Bridge*>(obj)->message_cb(
          m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)), m->retain);
  }

  // This camera's own info topic, where another camera given the same
  // camera_id announces itself too: the broker then takes the connection of
  // one for the other, again and again. Said once for each other camera.
  // The info the broker kept when this process first connects may be this
  // camera's own from before a restart: only later ones count.
  void message_cb(const std::string& topic, const std::string& payload, bool retained) {
    if (topic != m_infoTopic) {
      home_assistant_cb(topic, payload, retained);
      return;
    }
    std::string host, started;
    if (!camera_info_from_another_camera(payload, host, started)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (retained && m_connections <= 1) return;
    if (!m_otherCameras.insert(host + " " + started).second) return;
    syslog(LOG_ERR,
           "event service: another camera uses the camera_id of this one (%s) on the MQTT broker %s:%d: host %s, "
           "started %s. The two take the broker connection from each other; give each camera its own camera_id in "
           "its device profile",
           m_cameraId.c_str(), m_profile.host.c_str(), m_profile.port, host.c_str(), started.c_str());
  }
  // Home Assistant started (its birth message): it forgets what it was not
  // kept by the broker, so every config goes out again. Discovery off: a
  // config of this camera that the broker kept is removed.
  void home_assistant_cb(const std::string& topic, const std::string& payload, bool retained) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_profile.home_assistant_discovery) {
      if (topic == m_haStatusTopic && payload == "online" && !retained) {
        m_discoverySent.clear();
        m_discoveryDue = true;
        m_cv.notify_all();
      }
      return;
    }
    if (!retained || payload.empty() ||
        !home_assistant_is_config_of(topic, m_profile.home_assistant_prefix, m_cameraId))
      return;
    syslog(LOG_INFO, "event service: Home Assistant discovery is off: removing %s", topic.c_str());
    enqueue({topic, ""});
  }

  // The discovery configs not yet sent on this connection (m_mutex held).
  std::vector<Message> discovery_due() {
    std::vector<Message> out;
    m_discoveryDue = false;
    if (!m_profile.home_assistant_discovery) return out;
    std::vector<HomeAssistantEvent> events;
    for (const auto& [id, e] : m_declared) events.push_back(e);
    for (const HomeAssistantConfig& c : home_assistant_configs(m_ha, events)) {
      auto it = m_discoverySent.find(c.topic);
      if (it != m_discoverySent.end() && it->second == c.payload) continue;
      m_discoverySent[c.topic] = c.payload;
      out.push_back({c.topic, c.payload});
    }
    return out;
  }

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
      // A broker of MQTT 3.1.1 (or older) answers an MQTT 5 CONNECT with
      // "unacceptable protocol version": the client is made again for
      // 3.1.1, once.
      if (m_v5 && rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION && m_connections == 0) {
        syslog(LOG_WARNING,
               "event service: MQTT broker %s:%d does not speak MQTT 5; connecting with MQTT 3.1.1 (the broker "
               "publishes the camera's will at once, snapshots stay until the next)",
               m_profile.host.c_str(), m_profile.port);
        m_fallback = true;
        m_cv.notify_all();
        return;
      }
      if (m_lastRefusal != rc)
        syslog(LOG_ERR, "event service: MQTT broker %s:%d refused the connection: %s", m_profile.host.c_str(),
               m_profile.port, m_v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
      m_lastRefusal = rc;
      return;
    }
    m_lastRefusal = 0;
    m_lastLibraryText.clear();
    if (m_connector) m_connector->note_connected(true);
    syslog(LOG_INFO, "event service: connected to MQTT broker %s:%d (MQTT %s)", m_profile.host.c_str(), m_profile.port,
           m_v5 ? "5" : "3.1.1");
    mosquitto_subscribe(m_mosq, nullptr, m_infoTopic.c_str(), 0);
    if (m_profile.home_assistant_discovery) {
      mosquitto_subscribe(m_mosq, nullptr, m_haStatusTopic.c_str(), 0);
    } else {
      const std::string filter = home_assistant_config_filter(m_profile.home_assistant_prefix, m_cameraId);
      mosquitto_subscribe(m_mosq, nullptr, filter.c_str(), 0);
    }
    m_discoverySent.clear();
    ++m_connections;
    m_connected = true;
    m_connectedAt = Clock::now();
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
    if (m_connector) m_connector->note_connected(false);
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

  // MQTT 5 with a will delay keeps its session over a lost connection (a
  // clean start would end it, and so publish the will at once).
  bool keeps_session() const { return m_v5 && m_profile.will_delay_s > 0; }

  bool start_client() {
    const bool clean = !keeps_session() || m_profile.client_id.empty();
    m_mosq = mosquitto_new(m_profile.client_id.empty() ? nullptr : m_profile.client_id.c_str(), clean, this);
    if (!m_mosq) {
      syslog(LOG_ERR, "event service: cannot create the MQTT client");
      return false;
    }
    mosquitto_connect_callback_set(m_mosq, on_connect);
    mosquitto_disconnect_callback_set(m_mosq, on_disconnect);
    mosquitto_message_callback_set(m_mosq, on_message);
    mosquitto_publish_callback_set(m_mosq, on_publish);
    mosquitto_log_callback_set(m_mosq, on_log);
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, m_v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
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
    mosquitto_property* will = nullptr;
    if (m_v5 && m_profile.will_delay_s > 0)
      mosquitto_property_add_int32(&will, MQTT_PROP_WILL_DELAY_INTERVAL, static_cast<uint32_t>(m_profile.will_delay_s));
    if (mosquitto_will_set_v5(m_mosq, m_statusTopic.c_str(), sizeof offline - 1, offline, 1, true, will) !=
        MOSQ_ERR_SUCCESS)
      mosquitto_property_free_all(&will);  // taken only on success
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      MqttConnector::Target target{m_profile.host, m_profile.port, kKeepAliveSeconds, "event service: "};
      target.v5 = m_v5;
      target.session_expiry_s = keeps_session() ? 2 * m_profile.will_delay_s : 0;
      m_connector = std::make_unique<MqttConnector>(m_mosq, target);
    }
    m_connector->start();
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

  // Hands a batch to libmosquitto; what it does not take goes back to the
  // front of the queue.
  void send(std::vector<Message> batch) {
    for (size_t i = 0; i < batch.size(); ++i) {
      const Message& m = batch[i];
      int mid = 0;
      mosquitto_property* props = nullptr;
      if (m_v5 && m.expiry_s > 0) {
        // What is left of its time: the same message published again after
        // a reconnection does not stay longer.
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - m.made).count();
        if (age >= m.expiry_s) continue;  // the broker has dropped it already
        mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                     static_cast<uint32_t>(m.expiry_s - age));
      }
      int rc = mosquitto_publish_v5(m_mosq, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                    m.payload.empty() ? nullptr : m.payload.data(), 1, true, props);
      mosquitto_property_free_all(&props);
      std::lock_guard<std::mutex> lock(m_mutex);
      if (rc != MOSQ_ERR_SUCCESS) {
        if (rc != MOSQ_ERR_NO_CONN)
          syslog(LOG_ERR, "event service: MQTT publish on %s failed: %s", m.topic.c_str(), mosquitto_strerror(rc));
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
    while (!m_stop) {
      m_cv.wait_for(lock, std::chrono::milliseconds(500), [&] {
        return m_stop || m_fallback || (m_connected && m_ready && (m_republish || m_discoveryDue || !m_queue.empty()));
      });
      if (m_stop) break;
      if (m_fallback) {
        // Only this thread publishes: the client is made again here.
        lock.unlock();
        m_connector->stop();
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
        lock.lock();
        m_v5 = false;
        m_fallback = false;
        lock.unlock();
        const bool started = start_client();
        lock.lock();
        if (!started) break;
        continue;
      }
      const auto now = Clock::now();
      if (m_connected && !m_ready && now - m_connectedAt > kCarryOverWait) {
        m_carry.clear();
        m_ready = true;
      }
      if (!(m_connected && m_ready)) continue;
      // The info is the heartbeat of the analysis: none while no cycle
      // completes, so that a station sees a camera that stopped analysing.
      if (!m_republish && now - m_lastInfo >= kInfoInterval && camera_info_analysing(kInfoIntervalUs)) {
        m_queue.push_back({m_infoTopic, camera_info_json()});
        m_lastInfo = now;
      }
      if (!m_republish && !m_discoveryDue && m_queue.empty()) continue;
      std::vector<Message> batch;
      if (m_republish) {
        // What changed while away, in order, then every current state; the
        // discovery configs first, so that Home Assistant has its entities
        // when their states come.
        batch = discovery_due();
        batch.push_back({m_statusTopic, "online"});
        if (!camera_info_reported() || camera_info_analysing(kInfoIntervalUs))
          batch.push_back({m_infoTopic, camera_info_json()});
        m_lastInfo = now;
        for (auto& m : m_queue) batch.push_back(std::move(m));
        for (const auto& [name, m] : m_others) batch.push_back(m);
        for (const auto& [id, m] : m_current) {
          const Message* last = nullptr;
          for (const auto& b : batch)
            if (b.topic == m.topic) last = &b;
          if (!last || last->payload != m.payload) batch.push_back(m);
        }
        m_republish = false;
        m_overflowed = false;
      } else {
        if (m_discoveryDue) batch = discovery_due();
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
      rest.push_back({m_statusTopic, "offline"});
      send(std::move(rest));
      lock.lock();
      m_cv.wait_for(lock, std::chrono::seconds(2), [&] { return m_outstanding.empty() || !m_connected; });
      lock.unlock();
    }
    if (m_connector) m_connector->stop();
    if (m_mosq) mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
  }

  const MqttProfile m_profile;
  std::string m_prefix;
  std::string m_statusTopic;
  std::string m_infoTopic;
  struct mosquitto* m_mosq = nullptr;
  std::unique_ptr<MqttConnector> m_connector;  // set under m_mutex
  std::thread m_thread;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Message> m_queue;
  std::map<guint, Message> m_current;  // by declaration, in declaration order
  std::map<std::string, Message> m_others;  // by name under the camera's topic
  // Home Assistant: the camera, its declared events, the configs sent on
  // this connection (topic -> payload), whether some are due.
  HomeAssistantCamera m_ha;
  std::string m_haStatusTopic;
  std::map<guint, HomeAssistantEvent> m_declared;
  std::map<std::string, std::string> m_discoverySent;
  bool m_discoveryDue = false;
  std::set<int> m_outstanding;         // handed over, not yet acknowledged
  std::set<int> m_carry;               // outstanding when the connection went
  std::set<std::string> m_otherCameras;  // "host started" of cameras with this camera_id, said once
  int m_connections = 0;                 // connections made by this process
  std::string m_cameraId;
  std::set<int> m_early;               // acknowledged before noted
  bool m_connected = false;
  bool m_ready = false;
  bool m_republish = false;
  bool m_busy = false;
  bool m_stop = false;
  bool m_overflowed = false;
  bool m_v5 = false;        // the client speaks MQTT 5
  bool m_fallback = false;  // the broker refused MQTT 5: make the client for 3.1.1
  int m_lastRefusal = 0;
  std::string m_lastLibraryText;
  Clock::time_point m_connectedAt{};
  Clock::time_point m_lastInfo{};
};

std::mutex g_mutex;
int g_users = 0;
std::unique_ptr<Bridge> g_bridge;

}  // namespace

void mqtt_bridge_acquire() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_users++ > 0) return;
  const DeviceProfile& profile = device_profile_or_exit();
  const MqttProfile& p = profile.mqtt;
  if (p.host.empty()) return;
  syslog(LOG_INFO, "event service: publishing to MQTT broker %s:%d under %s/%s/", p.host.c_str(), p.port,
         p.topic_prefix.c_str(), profile.camera_id.c_str());
  g_bridge = std::make_unique<Bridge>(profile);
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

void mqtt_bridge_publish(guint declaration, const std::string& key, const std::string& name,
                         const std::string& topic, const std::string& payload) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_bridge) g_bridge->publish(declaration, key, name, topic, payload);
}

void mqtt_bridge_publish_other(const std::string& name, const std::string& payload, int expiry_s) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_bridge) g_bridge->publish_other(name, payload, expiry_s);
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
