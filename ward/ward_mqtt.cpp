#include "ward/ward_mqtt.h"

#include "platform/event/mqtt_connector.h"

#include <glib.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <syslog.h>
#include <unistd.h>

#include "ward/ward_inbox.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace ward {

struct Mqtt::Impl {
  Config config;
  OnMessage on_message;
  OnConnected on_connected;
  struct mosquitto* mosq = nullptr;
  std::unique_ptr<camplatform::MqttConnector> connector;
  std::atomic<bool> up{false};
  // The client speaks MQTT 5; it has been accepted once (a refusal of MQTT
  // 5 before that makes it again for 3.1.1).
  std::atomic<bool> v5{false};
  std::atomic<bool> accepted{false};
  std::atomic<bool> stopping{false};
  // Set while the object lives; callbacks queued on the main loop check it.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // The station's own status: online while connected, offline on a clean
  // stop and as its last will.
  std::string status_topic;
  // Guards offline_mid and offline_out, by which the destructor learns that the broker has
  // confirmed the final "offline".
  std::mutex mutex;
  std::condition_variable published;
  int offline_mid = -1;
  bool offline_out = false;
  // Messages between the network thread and the main loop, bounded; one
  // idle source on the main loop takes them in batches.
  std::unique_ptr<Inbox> inbox;
  // True while a drain source is queued or running; whoever changes it from false to true has to
  // see that a source exists.
  std::atomic<bool> draining{false};
  gint64 dropped_logged_us = 0;
};

namespace {

struct Delivery {
  std::weak_ptr<bool> alive;
  Mqtt::Impl* impl;
  bool connected_note = false;
  Message message;
  bool fall_back = false;  // the broker refused MQTT 5
};

bool make_client(Mqtt::Impl* m, std::string& why);

gboolean deliver(gpointer data) {
  auto* d = static_cast<Delivery*>(data);
  if (auto alive = d->alive.lock()) {
    if (d->fall_back) {
      // On the main loop, where the station publishes: the client is made
      // again for MQTT 3.1.1.
      Mqtt::Impl* m = d->impl;
      m->connector->stop();
      m->connector.reset();
      mosquitto_destroy(m->mosq);
      m->mosq = nullptr;
      m->v5 = false;
      std::string why;
      if (!make_client(m, why)) syslog(LOG_ERR, "ward: %s", why.c_str());
    } else if (d->connected_note) {
      if (d->impl->on_connected) d->impl->on_connected();
    } else if (d->impl->on_message) {
      d->impl->on_message(d->message);
    }
  }
  delete d;
  return G_SOURCE_REMOVE;
}

void post(Delivery* d) { g_main_context_invoke(nullptr, deliver, d); }

void on_connect(struct mosquitto* mosq, void* obj, int rc) {
  auto* m = static_cast<Mqtt::Impl*>(obj);
  if (rc != 0) {
    if (m->v5 && rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION && !m->accepted) {
      syslog(LOG_WARNING, "ward: broker %s:%d does not speak MQTT 5; connecting with MQTT 3.1.1 (no will delay)",
             m->config.mqtt_host.c_str(), m->config.mqtt_port);
      Delivery* d = new Delivery{m->alive, m, false, {}};
      d->fall_back = true;
      // Always from the main loop, never from this thread (which the
      // fallback stops): an idle source, not g_main_context_invoke.
      g_idle_add(deliver, d);
      return;
    }
    syslog(LOG_ERR, "ward: broker %s:%d refused the connection: %s", m->config.mqtt_host.c_str(),
           m->config.mqtt_port, m->v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
    return;
  }
  m->accepted = true;
  syslog(LOG_INFO, "ward: connected to broker %s:%d (MQTT %s)", m->config.mqtt_host.c_str(), m->config.mqtt_port,
         m->v5 ? "5" : "3.1.1");
  const std::string filter = m->config.topic_prefix + "/+/#";
  mosquitto_subscribe(mosq, nullptr, filter.c_str(), 1);
  mosquitto_publish(mosq, nullptr, m->status_topic.c_str(), 6, "online", 1, true);
  m->up = true;
  m->connector->note_connected(true);
  post(new Delivery{m->alive, m, true, {}});
}

void on_disconnect(struct mosquitto*, void* obj, int rc) {
  auto* m = static_cast<Mqtt::Impl*>(obj);
  if (m->up && !m->stopping)
    syslog(LOG_ERR, "ward: connection to broker %s:%d lost (%s); reconnecting", m->config.mqtt_host.c_str(),
           m->config.mqtt_port, mosquitto_strerror(rc));
  m->up = false;
  m->connector->note_connected(false);
}

// Messages taken per turn of the main loop: the pages and the clock get
// their turn between batches.
constexpr size_t kBatch = 200;

struct Drain {
  std::weak_ptr<bool> alive;
  Mqtt::Impl* impl;
};

gboolean drain(gpointer data) {
  auto* d = static_cast<Drain*>(data);
  auto alive = d->alive.lock();
  if (!alive) return G_SOURCE_REMOVE;
  Mqtt::Impl* m = d->impl;
  bool more = false;
  for (const Message& msg : m->inbox->take(kBatch, more))
    if (m->on_message) m->on_message(msg);
  const gint64 now = g_get_monotonic_time();
  if (now - m->dropped_logged_us > 10 * G_USEC_PER_SEC) {
    // dropped() sets the counts back to zero, so it is asked only when a line may be written;
    // within the ten seconds the counts add up in the Inbox.
    const Inbox::Dropped dropped = m->inbox->dropped();
    if (dropped.any()) {
      syslog(LOG_WARNING,
             "ward: %zu messages from the broker dropped unread (%zu too large, %zu over the bound of one camera, "
             "%zu over the station's): a flood on the broker?",
             dropped.any(), dropped.too_large, dropped.over_camera, dropped.over_total);
      m->dropped_logged_us = now;
    }
  }
  if (more) return G_SOURCE_CONTINUE;
  // The flag goes down before the inbox is looked at again. A put that still saw it up queued no
  // source, and its message is found by the check below; if the network thread raises the flag
  // first, it queues a source of its own and this one ends.
  m->draining = false;
  // A message put after the last take and before the flag went down.
  if (m->inbox->bytes() > 0 && !m->draining.exchange(true)) return G_SOURCE_CONTINUE;
  return G_SOURCE_REMOVE;
}

void on_message(struct mosquitto*, void* obj, const struct mosquitto_message* msg) {
  auto* m = static_cast<Mqtt::Impl*>(obj);
  Message message;
  message.topic = msg->topic ? msg->topic : "";
  // An empty payload may come with a null pointer; it stays an empty string, which is how the
  // removal of a retained message arrives.
  if (msg->payloadlen > 0) message.payload.assign(static_cast<const char*>(msg->payload), msg->payloadlen);
  message.retained = msg->retain;
  if (!m->inbox->put(std::move(message))) return;
  if (!m->draining.exchange(true))
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, new Drain{m->alive, m},
                    [](gpointer d) { delete static_cast<Drain*>(d); });
}

void on_publish(struct mosquitto*, void* obj, int mid) {
  auto* m = static_cast<Mqtt::Impl*>(obj);
  std::lock_guard<std::mutex> lock(m->mutex);
  if (mid == m->offline_mid) {
    m->offline_out = true;
    m->published.notify_all();
  }
}

bool read_credentials(const std::string& path, std::string& user, std::string& password, std::string& why) {
  gchar* text = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  if (!g_file_get_contents(path.c_str(), &text, &len, &err)) {
    why = "MQTT credentials " + path + " cannot be read: " + err->message;
    g_error_free(err);
    return false;
  }
  std::string line(text, len);
  memset(text, 0, len);
  g_free(text);
  line = line.substr(0, line.find_first_of("\r\n"));
  // Split at the first colon only, so the password may hold more of them: "ward:a:b" is user ward
  // with password a:b. An empty user is refused, an empty password is not.
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) {
    std::fill(line.begin(), line.end(), '\0');
    why = "MQTT credentials " + path + " must hold one line user:password";
    return false;
  }
  user = line.substr(0, colon);
  password = line.substr(colon + 1);
  std::fill(line.begin(), line.end(), '\0');
  return true;
}

}  // namespace

Mqtt::Mqtt(const Config& config, OnMessage on_message, OnConnected on_connected) : m(std::make_unique<Impl>()) {
  m->config = config;
  m->on_message = std::move(on_message);
  m->on_connected = std::move(on_connected);
  m->inbox = std::make_unique<Inbox>(config.topic_prefix);
}

Mqtt::~Mqtt() {
  if (!m->mosq) return;
  m->stopping = true;
  m->alive.reset();
  if (m->up) {
    // A clean stop sends no will: the station says it itself (briefly
    // waited for).
    std::unique_lock<std::mutex> lock(m->mutex);
    int mid = -1;
    if (mosquitto_publish(m->mosq, &mid, m->status_topic.c_str(), 7, "offline", 1, true) == MOSQ_ERR_SUCCESS) {
      m->offline_mid = mid;
      m->published.wait_for(lock, std::chrono::seconds(1), [&] { return m->offline_out; });
    }
  }
  if (m->connector) m->connector->stop();
  mosquitto_destroy(m->mosq);
}

bool Mqtt::start(std::string& why) {
  mosquitto_lib_init();
  m->v5 = m->config.mqtt_protocol == "5";
  m->status_topic = m->config.topic_prefix + "/_stations/" + m->config.station_id + "/status";
  return make_client(m.get(), why);
}

namespace {

bool make_client(Mqtt::Impl* m, std::string& why) {
  // Every station is a client of its own. With MQTT 5 and a will delay its
  // session outlives a short loss of the connection, so the client id is
  // the station's; otherwise a random id and a clean session.
  const bool keep = m->v5 && m->config.mqtt_will_delay_s > 0;
  const std::string id = "ostrel-station-" + m->config.station_id;
  m->mosq = mosquitto_new(keep ? id.c_str() : nullptr, !keep, m);
  if (!m->mosq) {
    why = "cannot create the MQTT client";
    return false;
  }
  mosquitto_int_option(m->mosq, MOSQ_OPT_PROTOCOL_VERSION, m->v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(m->mosq, on_connect);
  mosquitto_disconnect_callback_set(m->mosq, on_disconnect);
  mosquitto_message_callback_set(m->mosq, on_message);
  mosquitto_publish_callback_set(m->mosq, on_publish);
  mosquitto_property* will = nullptr;
  if (keep)
    mosquitto_property_add_int32(&will, MQTT_PROP_WILL_DELAY_INTERVAL,
                                 static_cast<uint32_t>(m->config.mqtt_will_delay_s));
  if (mosquitto_will_set_v5(m->mosq, m->status_topic.c_str(), 7, "offline", 1, true, will) != MOSQ_ERR_SUCCESS)
    mosquitto_property_free_all(&will);
  if (!m->config.mqtt_ca_file.empty()) {
    int rc = mosquitto_tls_set(m->mosq, m->config.mqtt_ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m->mosq, 1, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      why = "TLS with CA file " + m->config.mqtt_ca_file + " not usable: " + mosquitto_strerror(rc);
      return false;
    }
  }
  if (!m->config.mqtt_credentials_file.empty()) {
    std::string user, password;
    if (!read_credentials(m->config.mqtt_credentials_file, user, password, why)) return false;
    mosquitto_username_pw_set(m->mosq, user.c_str(), password.c_str());
    std::fill(password.begin(), password.end(), '\0');
  }
  camplatform::MqttConnector::Target target{m->config.mqtt_host, m->config.mqtt_port, 20, "ward: "};
  target.v5 = m->v5;
  target.session_expiry_s = keep ? 2 * m->config.mqtt_will_delay_s : 0;
  m->connector = std::make_unique<camplatform::MqttConnector>(m->mosq, target);
  m->connector->start();
  return true;
}

}  // namespace

void Mqtt::publish_retained(const std::string& topic, const std::string& payload) {
  if (!m->mosq) return;
  const int rc = mosquitto_publish(m->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, true);
  // Being disconnected is no error here, since the message waits in libmosquitto's queue.
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
    syslog(LOG_ERR, "ward: publishing on %s failed: %s", topic.c_str(), mosquitto_strerror(rc));
}

bool Mqtt::connected() const { return m->up; }

}  // namespace ward
