// The ward station: the broker's messages into the rooms and the history,
// the rooms out to the nurses' pages over HTTP (the camera's web server
// component: its bounds and login rules). Everything runs on the default main context.
#pragma once

#include <libsoup/soup.h>

#include <memory>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "platform/http/http_service.h"
#include "ward/ward_config.h"
#include "ward/ward_history.h"
#include "ward/ward_metrics.h"
#include "ward/ward_mqtt.h"
#include "ward/ward_rooms.h"
#include "ward/ward_webhooks.h"

namespace ward {

class Station {
 public:
  // web_dir: the folder of the page (index.html).
  Station(Config config, std::string web_dir);
  ~Station();
  // Opens the history, the logins, the broker connection and the web
  // server. False with why when the station cannot run.
  bool start(std::string& why);
  int http_port() const { return m_port; }  // HTTPS with TLS
  int redirect_port() const { return m_http ? m_http->redirect_port() : 0; }
  // Tests: the bounds on the web server's clients, before start().
  void set_http_limits(const camplatform::HttpLimits& limits) { m_http_limits = limits; }
  // Notices to receivers not delivered yet.
  size_t webhooks_waiting() const { return m_webhooks.waiting(); }

  // For tests and the benchmark: one message as if from the broker.
  void take(const Message& m);

 private:
  struct Client;
  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self);
  static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self);
  static gboolean on_tick(gpointer self);
  static gboolean on_flush(gpointer self);
  static gboolean on_keep_alive(gpointer self);
  void handle(SoupServerMessage* msg, const std::string& path);
  void serve_ack(SoupServerMessage* msg, bool undo);
  void serve_events(SoupServerMessage* msg);
  void serve_file(SoupServerMessage* msg, const std::string& name, const char* type);
  void react(const std::vector<Change>& changes);
  void broadcast(const std::string& frame);
  void broadcast_entry(gint64 time_us, const char* kind, const std::string& camera_id, const std::string& room,
                       const std::string& event, const std::string& by, const std::string& alarm_id);
  std::string notice(const Change& c, const char* kind, const std::string& room) const;
  void end_client(Client* c);
  void republish_acks();
  std::string ack_payload(const Alarm& a, const Ack& ack, bool undone) const;
  void publish_ack(const std::string& camera_id, const Alarm& a, const Ack& ack, bool undone);
  std::string rooms_file() const;
  void load_rooms();
  void save_rooms();
  void log_refusal(const std::string& topic, const std::string& why);

  Config m_config;
  std::string m_web_dir;
  Rooms m_rooms;
  History m_history;
  Webhooks m_webhooks;
  std::unique_ptr<Mqtt> m_mqtt;
  camplatform::HttpLimits m_http_limits;
  std::unique_ptr<camplatform::HttpService> m_http;
  int m_port = 0;
  guint m_tick = 0;
  guint m_keep_alive = 0;
  guint m_flush = 0;
  std::set<std::string> m_dirty;  // rooms changed since the last flush
  std::vector<Client*> m_clients;
  gint64 m_refusal_window_us = 0;
  int m_refusals = 0;
  bool m_broker_up = false;  // as last told to the pages
  MessageCounts m_messages;
  bool m_rooms_changed = false;  // the room list is to be stored
  std::set<std::string> m_own_acks;  // published, their echo not yet back
  // A change written to the history before it was made (kind, alarm_id).
  std::optional<std::pair<Change::Kind, std::string>> m_recorded;
};

}  // namespace ward
