/*
 * Runs the ward station on the GLib main loop, joining broker messages, room state, history,
 * webhooks and the web page. Broker messages, the one-second timer, the stored room list and
 * nurses' requests have m_rooms produce Change records, and react() turns those into history rows,
 * log lines, notices and page events. Room changes are only marked there; an idle callback then
 * sends each marked room once and stores the room list. The methods share their members without a
 * lock, so they have to stay on one thread. start() goes from the state directory and history to
 * the broker, whose messages need the rest in place.
 */
#include "ward/ward_station.h"

#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>

#include "platform/device/json_depth.h"
#include "platform/http/http_credentials.h"
#include "platform/http/http_login.h"

namespace ward {
namespace {

constexpr const char* kRealm = "ostrel";
// Bounds a request twice: by its declared length once the headers are in, and by the real size in
// serve_ack() before parsing.
constexpr gint64 kMaxRequestBody = 4096;
// Compared with Client::pending before a frame is added, so one frame may take a queue past this
// before the client is dropped.
constexpr size_t kMaxPendingSseBytes = 4 * 1024 * 1024;  // a client this far behind is dropped
constexpr size_t kMaxSseClients = 64;
constexpr int kKeepAliveSeconds = 15;
constexpr int kRefusalsLoggedPerMinute = 20;

// The text is copied into the response, so callers may pass temporaries.
void reply_text(SoupServerMessage* msg, guint status, const std::string& text) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(), text.size());
}

// Alarm state is outdated within moments, so no-store keeps browsers from answering out of their
// cache.
void reply_json(SoupServerMessage* msg, const std::string& json) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, json.data(), json.size());
}

// Gives back a complete JSON literal with its quotes and escapes, so callers must not add quotes:
// a room called A "1" becomes "A \"1\"". Line breaks come out escaped as well, which keeps an
// event's data on one line.
std::string json_string(const std::string& s) {
  g_autoptr(JsonNode) n = json_node_new(JSON_NODE_VALUE);
  json_node_set_string(n, s.c_str());
  g_autofree gchar* t = json_to_string(n, FALSE);
  return t;
}

}  // namespace

// One open event stream of a page. serve_events() creates it and end_client() deletes it; in
// between it holds a reference on msg, so the message outlives the request handler.
struct Station::Client {
  Station* station = nullptr;
  SoupServerMessage* msg = nullptr;
  // Bytes appended to the body and not yet reported as written; broadcast() judges from it how far
  // the page is behind.
  size_t pending = 0;
  // Both handlers carry the Client as their data, so end_client() needs these ids to disconnect
  // them before the Client is deleted.
  gulong finished_id = 0;
  gulong wrote_id = 0;
};

// m_rooms takes its prefix from m_config because the parameter has been moved from by then.
// Members are initialised in order of declaration, so m_config must stay declared before m_rooms.
Station::Station(Config config, std::string web_dir)
    : m_config(std::move(config)), m_web_dir(std::move(web_dir)), m_rooms(m_config.topic_prefix) {}

// The sources go first since their callbacks use this object. m_flush is non-zero only while an
// idle callback is pending, because on_flush() clears it. The client loop ends because
// end_client() takes each client out of m_clients.
Station::~Station() {
  if (m_tick) g_source_remove(m_tick);
  if (m_keep_alive) g_source_remove(m_keep_alive);
  if (m_flush) g_source_remove(m_flush);
  while (!m_clients.empty()) end_client(m_clients.back());
  // The callbacks given to both objects capture this, so they are destroyed here, while the other
  // members still exist.
  m_mqtt.reset();
  m_http.reset();
}

// False means why holds the reason. The order matters: the history needs the directory,
// load_rooms() reads the open alarms from the history, and the broker starts late because its
// messages go straight to the rooms, the history, the webhooks and the pages.
bool Station::start(std::string& why) {
  if (g_mkdir_with_parents(m_config.state_dir.c_str(), 0700) != 0) {
    why = "cannot create the state directory " + m_config.state_dir + ": " + g_strerror(errno);
    return false;
  }
  if (!m_history.open(m_config.state_dir + "/ward-history.sqlite", why)) return false;
  load_rooms();
  // What the webhooks report back becomes a history row and a page entry, with the receiver in the
  // field that holds the nurse's name for an acknowledgement.
  if (!m_webhooks.start(m_config.webhook_urls, m_config.escalation_urls, m_config.webhook_secret_file,
                        m_config.state_dir + "/webhooks",
                        [this](const char* kind, const Webhooks::Subject& s, const std::string& receiver) {
                          const gint64 now = g_get_real_time();
                          m_history.append(now, kind, s.camera_id, s.room, s.event, receiver, s.alarm_id);
                          broadcast_entry(now, kind, s.camera_id, s.room, s.event, receiver, s.alarm_id);
                        },
                        why))
    return false;

  std::string login_error;
  // The list is used here only to see that there is a login; without one the station refuses to
  // start. The HTTP service gets the file's path further down.
  const auto logins =
      camplatform::HttpCredentials::load_or_create(m_config.http_credentials_file(), kRealm, login_error);
  if (logins.empty()) {
    why = login_error + " (set a login with ostrel-http-passwd --file " + m_config.http_credentials_file() + " USER)";
    return false;
  }

  // With TLS the service listens on https_port and http_port only redirects there; without TLS the
  // page itself is on http_port and no redirect port is set.
  camplatform::HttpServiceOptions http;
  http.address = m_config.http_address;
  http.port = m_config.http_tls() ? m_config.https_port : m_config.http_port;
  if (m_config.http_tls()) {
    http.tls_certificate = m_config.http_tls_certificate;
    http.tls_key = m_config.http_tls_key;
    http.redirect_port = m_config.http_port;
  }
  http.metrics.serve = true;
  http.metrics.token_file = m_config.metrics_token_file;
  // The HTTP service runs before m_mqtt exists, so a metrics request may come in between; hence
  // the null check.
  http.metrics.text = [this] {
    return metrics_text(m_rooms, m_messages, m_mqtt && m_mqtt->connected(), g_get_real_time());
  };
  http.server_header = "ostrel-ward";
  http.log_name = "ward http";
  http.limits = m_http_limits;
  http.login.credentials_file = m_config.http_credentials_file();
  http.login.realm = kRealm;
  http.login.log_name = "ward http";
  m_http = camplatform::HttpService::start(std::move(http), why);
  if (!m_http) return false;
  g_signal_connect(m_http->soup(), "request-started", G_CALLBACK(on_request_started), this);
  // The null path registers one handler for every path; handle() does the routing.
  soup_server_add_handler(m_http->soup(), nullptr, on_request, this, nullptr);
  m_port = m_http->port();

  m_mqtt = std::make_unique<Mqtt>(
      m_config, [this](const Message& m) { take(m); }, [this] { republish_acks(); });
  if (!m_mqtt->start(why)) return false;
  m_tick = g_timeout_add_seconds(1, on_tick, this);
  m_keep_alive = g_timeout_add_seconds(kKeepAliveSeconds, on_keep_alive, this);
  syslog(LOG_INFO, "ward: watching %s/+ on %s:%d; page on %s/", m_config.topic_prefix.c_str(),
         m_config.mqtt_host.c_str(), m_config.mqtt_port, m_http->url().c_str());
  if (m_http->redirect_port())
    syslog(LOG_INFO, "ward: plain HTTP on port %d redirects to %s", m_http->redirect_port(), m_http->url().c_str());
  return true;
}

// Counts refusals in windows and logs the first 20 of each. A window opens with the first refusal
// more than 60 s after the last one opened, and that refusal also reports the surplus: after 25
// refusals there are 20 lines, and "5 further" follows with the next refusal. The monotonic clock
// keeps a change of the wall clock from stretching a window.
void Station::log_refusal(const std::string& topic, const std::string& why) {
  const gint64 now = g_get_monotonic_time();
  if (now - m_refusal_window_us > 60 * G_USEC_PER_SEC) {
    if (m_refusals > kRefusalsLoggedPerMinute)
      syslog(LOG_WARNING, "ward: %d further messages ignored in the last minute", m_refusals - kRefusalsLoggedPerMinute);
    m_refusal_window_us = now;
    m_refusals = 0;
  }
  if (++m_refusals <= kRefusalsLoggedPerMinute)
    syslog(LOG_WARNING, "ward: message on %.200s ignored: %s", topic.c_str(), why.c_str());
}

// Handles each broker message: an echo of this station's own acknowledgement is dropped, a refused
// message is counted and logged, and the changes of an accepted one go to react().
void Station::take(const Message& m) {
  // This station's own acknowledgements coming back: known already (and
  // perhaps undone since).
  if (auto own = m_own_acks.find(m.payload); own != m_own_acks.end()) {
    // The whole payload text is compared, and one entry is used up per echo.
    m_own_acks.erase(own);
    ++m_messages.taken;
    return;
  }
  std::vector<Change> changes;
  std::string why;
  if (!m_rooms.apply(m.topic, m.payload, m.retained, g_get_real_time(), changes, why)) {
    ++m_messages.refused;
    log_refusal(m.topic, why);
    return;
  }
  ++m_messages.taken;
  react(changes);
}

// Gives changes their outward effect, in the order history, log, pages, webhooks. The changes must
// have been applied to m_rooms already, since names and alarm details are looked up there; for a
// room not found the camera id serves as its name.
void Station::react(const std::vector<Change>& changes) {
  for (const Change& c : changes) {
    const Room* r = m_rooms.find(c.camera_id);
    const std::string room = r ? r->room : c.camera_id;
    const char* kind = nullptr;
    switch (c.kind) {
      case Change::kRoom:
        // m_dirty is a set, so three changes of one camera before the idle callback runs send a
        // single room event. Such changes get no history row and no notice.
        m_dirty.insert(c.camera_id);
        continue;
      case Change::kRoomAdded:
        m_rooms_changed = true;
        continue;
      case Change::kAlarmStart:
        kind = "start";
        break;
      case Change::kAlarmEnd:
        kind = "end";
        break;
      case Change::kAck:
        kind = "ack";
        break;
      case Change::kUndo:
        kind = "undo";
        break;
      case Change::kEscalate:
        kind = "escalate";
        break;
    }
    // serve_ack() writes its row before it changes the alarm and leaves kind and alarm id here, so
    // the row is not written twice. The mark is used up at once: an acknowledgement given again
    // after an undo is recorded anew.
    if (m_recorded && m_recorded->first == c.kind && m_recorded->second == c.alarm_id)
      m_recorded.reset();  // written before it was taken
    else
      m_history.append(c.time_us, kind, c.camera_id, room, c.event, c.by, c.alarm_id);
    syslog(c.kind == Change::kAlarmStart || c.kind == Change::kEscalate ? LOG_WARNING : LOG_INFO,
           "ward: %s %s in %s (%s)%s%s", c.event.c_str(), kind, room.c_str(), c.camera_id.c_str(),
           c.by.empty() ? "" : " by ", c.by.c_str());
    broadcast_entry(c.time_us, kind, c.camera_id, room, c.event, c.by, c.alarm_id);
    m_webhooks.send(notice(c, kind, room), {c.camera_id, room, c.event, c.alarm_id}, c.kind == Change::kEscalate);
  }
  // m_flush stays non-zero while a callback is pending, so no second one is queued. The test also
  // runs for an empty list of changes, which lets the timer pick up a room list marked elsewhere.
  if ((!m_dirty.empty() || m_rooms_changed) && !m_flush) m_flush = g_idle_add(on_flush, this);
}

void Station::broadcast_entry(gint64 time_us, const char* kind, const std::string& camera_id, const std::string& room,
                              const std::string& event, const std::string& by, const std::string& alarm_id) {
  // kind goes in unescaped and must be a plain word. An empty by or alarm_id becomes null, and the
  // blank line at the end closes the event for the browser.
  const std::string entry = "{\"time\":" + json_string(iso_time(time_us)) + ",\"kind\":\"" + kind +
                            "\",\"camera_id\":" + json_string(camera_id) + ",\"room\":" + json_string(room) +
                            ",\"event\":" + json_string(event) + ",\"by\":" + (by.empty() ? "null" : json_string(by)) +
                            ",\"alarm_id\":" + (alarm_id.empty() ? "null" : json_string(alarm_id)) + "}";
  broadcast("event: history\ndata: " + entry + "\n\n");
}

// One alarm's notice for the receivers, in the fields alert managers take:
// "firing" while the alarm is open here (active, or ended and not
// acknowledged), "resolved" once it is neither.
std::string Station::notice(const Change& c, const char* kind, const std::string& room) const {
  // The alarm is read after the change, so the notice shows its new state. An alarm that ended
  // without an answer is still open(), so it goes out as "firing" although endsAt is set.
  const Room* r = m_rooms.find(c.camera_id);
  const Alarm* a = r ? r->find_alarm(c.alarm_id) : nullptr;
  // When the room no longer holds the alarm, the change itself has to do: an end at 10:00 gives
  // "resolved", startsAt and endsAt both 10:00, and priority 0.
  const bool open = a ? a->open() : c.kind != Change::kAlarmEnd;
  const gint64 since = a ? a->since_us : c.time_us;
  const gint64 ended = a ? a->ended_us : (c.kind == Change::kAlarmEnd ? c.time_us : 0);
  std::string ack = "null";
  if (a && a->ack)
    ack = "{\"by\":" + json_string(a->ack->by) + ",\"at\":" + json_string(iso_time(a->ack->at_us)) + "}";
  return "{\"version\":1,\"kind\":\"" + std::string(kind) + "\",\"status\":\"" + (open ? "firing" : "resolved") +
         "\",\"alarm_id\":" + json_string(c.alarm_id) + ",\"camera_id\":" + json_string(c.camera_id) +
         ",\"room\":" + json_string(room) + ",\"event\":" + json_string(c.event) +
         ",\"priority\":" + std::to_string(a ? a->priority : 0) + ",\"startsAt\":" + json_string(iso_time(since)) +
         ",\"endsAt\":" + (ended ? json_string(iso_time(ended)) : "null") + ",\"acknowledged\":" + ack +
         ",\"escalated\":" + (a && a->escalated ? "true" : "false") + ",\"station_id\":" +
         json_string(m_config.station_id) + ",\"time\":" + json_string(iso_time(c.time_us)) + "}";
}

gboolean Station::on_flush(gpointer self) {
  auto* s = static_cast<Station*>(self);
  // Cleared first because the source is gone once this returns: the destructor must not remove a
  // dead id, and react() must be able to queue the next callback.
  s->m_flush = 0;
  std::set<std::string> dirty;
  // The set is emptied by the swap before anything is sent, so cameras marked from now on wait for
  // the next callback.
  dirty.swap(s->m_dirty);
  for (const std::string& id : dirty)
    if (const Room* r = s->m_rooms.find(id)) s->broadcast("event: room\ndata: " + Rooms::room_json(*r) + "\n\n");
  if (s->m_rooms_changed) s->save_rooms();
  return G_SOURCE_REMOVE;
}

// Every second: flushes history entries that wait, lets time pass for the rooms, and tells the
// pages when the broker connection changed.
gboolean Station::on_tick(gpointer self) {
  auto* s = static_cast<Station*>(self);
  std::vector<Change> changes;
  if (s->m_history.waiting()) s->m_history.flush();
  // Widened before the multiplication: an escalation after 3600 s is 3,600,000,000 us, more than a
  // 32-bit int holds.
  s->m_rooms.tick(g_get_real_time(), static_cast<gint64>(s->m_config.escalation_s) * G_USEC_PER_SEC, changes);
  s->react(changes);
  const bool up = s->m_mqtt && s->m_mqtt->connected();
  // Only a change is sent; a page that connects gets the current state from serve_events(). The
  // connection is polled, so a drop that recovers between two ticks goes unnoticed here.
  if (up != s->m_broker_up) {
    s->m_broker_up = up;
    s->broadcast(std::string("event: broker\ndata: {\"connected\":") + (up ? "true" : "false") + "}\n\n");
  }
  return G_SOURCE_CONTINUE;
}

// A line that starts with a colon is a comment in an event stream: browsers ignore it, but the
// traffic keeps proxies from closing a quiet connection.
gboolean Station::on_keep_alive(gpointer self) {
  static_cast<Station*>(self)->broadcast(": keep-alive\n\n");
  return G_SOURCE_CONTINUE;
}

// The same acknowledgement must give the same bytes each time, because take() recognises the echo
// by its text. "undone" appears only when it is true.
std::string Station::ack_payload(const Alarm& a, const Ack& ack, bool undone) const {
  return "{\"alarm_id\":" + json_string(a.alarm_id) + ",\"event\":" + json_string(a.event) +
         ",\"by\":" + json_string(ack.by) + ",\"at\":" + json_string(iso_time(ack.at_us)) +
         (undone ? ",\"undone\":true}" : "}");
}

void Station::publish_ack(const std::string& camera_id, const Alarm& a, const Ack& ack, bool undone) {
  const std::string payload = ack_payload(a, ack, undone);
  // After the set is emptied, an echo still on its way goes through apply() like any other
  // message.
  if (m_own_acks.size() > 1000) m_own_acks.clear();  // echoes that never came (broker away)
  // Entered before publishing, so that the echo cannot arrive ahead of its entry. The topic
  // retains one message per camera, so this one replaces the camera's previous acknowledgement.
  m_own_acks.insert(payload);
  m_mqtt->publish_retained(m_config.topic_prefix + "/" + camera_id + "/ack", payload);
}

void Station::republish_acks() {
  // A broker restarted without its store forgot them; the station did not.
  // The topic holds one per camera: the newest of an alarm still active.
  for (const auto& [id, r] : m_rooms.all()) {
    // With alarms acknowledged at 10:00 and 10:05, both still active, the one of 10:05 is
    // published. Ended alarms do not count, and a camera without a match gets no message.
    const Alarm* newest = nullptr;
    for (const Alarm& a : r.alarms)
      if (a.active && a.ack && (!newest || a.ack->at_us > newest->ack->at_us)) newest = &a;
    if (newest) publish_ack(id, *newest, *newest->ack, false);
  }
}

// <state_dir>/ward-rooms.json: every room the station has seen, so that a
// room whose camera is gone after a restart is still there (offline).
std::string Station::rooms_file() const { return m_config.state_dir + "/ward-rooms.json"; }

// Builds the rooms from three sources in turn: the stored list, the configuration, then the alarms
// of the history. The order matters because restore() takes alarms of known rooms only, unless
// there was no list to read.
void Station::load_rooms() {
  const gint64 now = g_get_real_time();
  std::vector<Change> changes;
  gchar* text = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  const bool listed = g_file_get_contents(rooms_file().c_str(), &text, &len, &err);
  if (listed) {
    g_autoptr(JsonParser) parser = json_parser_new();
    JsonNode* root = json_parser_load_from_data(parser, text, static_cast<gssize>(len), nullptr)
                         ? json_parser_get_root(parser) : nullptr;
    if (root && JSON_NODE_HOLDS_ARRAY(root)) {
      JsonArray* a = json_node_get_array(root);
      for (guint i = 0; i < json_array_get_length(a); ++i) {
        JsonNode* e = json_array_get_element(a, i);
        // An entry that is not an object is passed over, and the rest of the list is still used.
        if (!JSON_NODE_HOLDS_OBJECT(e)) continue;
        JsonObject* o = json_node_get_object(e);
        const char* id = json_object_get_string_member_with_default(o, "camera_id", "");
        const char* name = json_object_get_string_member_with_default(o, "room", "");
        // Not marked as expected: that comes from the configuration alone, which is applied after
        // this list.
        m_rooms.add_known(id, name, false, now, changes);
      }
    } else {
      syslog(LOG_ERR, "ward: %s is not a list of rooms; it is rewritten from what the station sees",
             rooms_file().c_str());
    }
    g_free(text);
  } else {
    // A file that does not exist is normal on a first start and is not logged; other read errors
    // are.
    if (!g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT))
      syslog(LOG_ERR, "ward: cannot read the rooms seen before (%s); rooms without an open alarm are known again "
                      "once their cameras report",
             err->message);
    g_error_free(err);
  }
  // The configured rooms first: their open alarms are restored too.
  for (const auto& r : m_config.rooms) m_rooms.add_known(r.camera_id, r.room, true, now, changes);
  // Without a stored list, the history's open alarms may bring their own rooms, so that they are
  // not lost for want of a room.
  m_rooms.restore(m_history.open_alarms(), now, !listed);
  react(changes);
  // Nothing is written here. The first timer tick calls react(), which sees the flag and queues
  // on_flush(), and that stores the merged list.
  m_rooms_changed = true;
}

// Only id and name are stored; whether a room is expected comes from the configuration at each
// start.
void Station::save_rooms() {
  m_rooms_changed = false;
  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_array(b);
  for (const auto& [id, r] : m_rooms.all()) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "camera_id");
    json_builder_add_string_value(b, id.c_str());
    json_builder_set_member_name(b, "room");
    json_builder_add_string_value(b, r.room.c_str());
    json_builder_end_object(b);
  }
  json_builder_end_array(b);
  g_autoptr(JsonNode) root = json_builder_get_root(b);
  g_autoptr(JsonGenerator) gen = json_generator_new();
  json_generator_set_root(gen, root);
  json_generator_set_pretty(gen, TRUE);
  g_autofree gchar* text = json_generator_to_data(gen, nullptr);
  GError* err = nullptr;
  // The consistent mode replaces the file as a whole, so a crash leaves either the old list or the
  // new one, not half of one. Mode 0600 keeps it to the station's own user.
  if (!g_file_set_contents_full(rooms_file().c_str(), text, -1, G_FILE_SET_CONTENTS_CONSISTENT, 0600, &err)) {
    syslog(LOG_ERR, "ward: the room list %s is not stored: %s", rooms_file().c_str(), err->message);
    g_error_free(err);
  }
}

// Refuses large requests as soon as the headers are in, before the body is read: a declared length
// of 4096 passes, 4097 gets a 413. A chunked request declares no length, so it is refused whatever
// its size.
void Station::on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
  g_signal_connect(msg, "got-headers", G_CALLBACK(+[](SoupServerMessage* m, gpointer) {
                     SoupMessageHeaders* h = soup_server_message_get_request_headers(m);
                     const goffset len = soup_message_headers_get_content_length(h);
                     if (len > kMaxRequestBody || soup_message_headers_get_encoding(h) == SOUP_ENCODING_CHUNKED)
                       reply_text(m, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "Request too large");
                   }),
                   nullptr);
}

void Station::on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
  static_cast<Station*>(self)->handle(msg, path ? path : "/");
}

void Station::handle(SoupServerMessage* msg, const std::string& path) {
  const std::string method = soup_server_message_get_method(msg);
  // These paths come before the method check below because they alone take POST.
  if (path == "/api/ack" || path == "/api/ack/undo") {
    if (method != "POST") {
      soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "POST");
      reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "Method not allowed");
      return;
    }
    serve_ack(msg, path == "/api/ack/undo");
    return;
  }
  if (method != "GET" && method != "HEAD") {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "GET");
    reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "Method not allowed");
    return;
  }
  // The files are named by constants; no part of the request path is used as a file name.
  if (path == "/" || path == "/index.html") return serve_file(msg, "index.html", "text/html; charset=utf-8");
  if (path == "/ward.js") return serve_file(msg, "ward.js", "text/javascript; charset=utf-8");
  if (path == "/ward.css") return serve_file(msg, "ward.css", "text/css; charset=utf-8");
  if (path == "/api/rooms") return reply_json(msg, m_rooms.rooms_json());
  if (path == "/api/events") return serve_events(msg);
  if (path == "/api/history") {
    const char* raw = g_uri_get_query(soup_server_message_get_uri(msg));
    g_autoptr(GHashTable) q = raw ? soup_form_decode(raw) : nullptr;
    int limit = 50;
    std::optional<gint64> before;
    if (const char* l = q ? static_cast<const char*>(g_hash_table_lookup(q, "limit")) : nullptr) {
      char* end = nullptr;
      const long v = strtol(l, &end, 10);
      // The first two tests catch an empty value and trailing text such as "50x". A number too
      // large for long is clamped by strtol() and then fails the range, so 200 passes and 201 does
      // not.
      if (!*l || *end || v < 1 || v > 200) return reply_text(msg, SOUP_STATUS_BAD_REQUEST, "limit: must be 1 to 200");
      limit = static_cast<int>(v);
    }
    if (const char* b = q ? static_cast<const char*>(g_hash_table_lookup(q, "before")) : nullptr) {
      // Form decoding turns a bare + into a space, so a zone of +02:00 has to be sent as %2B02:00.
      before = parse_iso_time(b);
      if (!before) return reply_text(msg, SOUP_STATUS_BAD_REQUEST, "before: must be an ISO-8601 time with zone");
    }
    return reply_json(msg, m_history.page_json(limit, before));
  }
  if (path.rfind("/api/snapshot/", 0) == 0) {
    const Room* r = m_rooms.find(path.substr(strlen("/api/snapshot/")));
    if (!r || r->snapshot.empty()) return reply_text(msg, SOUP_STATUS_NOT_FOUND, "No snapshot of this camera");
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    // Copied, because the next snapshot message may replace the room's bytes while this response
    // is still being sent.
    soup_server_message_set_response(msg, "image/jpeg", SOUP_MEMORY_COPY, r->snapshot.data(), r->snapshot.size());
    return;
  }
  reply_text(msg, SOUP_STATUS_NOT_FOUND, "Not found");
}

// Serves acknowledge and undo alike: check the request, write the history row, change the alarm,
// let react() spread the change, then publish it to the broker.
void Station::serve_ack(SoupServerMessage* msg, bool undo) {
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  const std::string text = body->data ? std::string(body->data, static_cast<size_t>(body->length)) : "";
  g_autoptr(JsonParser) parser = json_parser_new();
  JsonObject* o = nullptr;
  std::string too_deep;
  // The order counts: size and nesting are checked on the text, so what exceeds them never reaches
  // the parser. The object belongs to parser, which must live as long as str() is used.
  if (text.size() <= kMaxRequestBody && camplatform::json_depth_within(text, camplatform::kJsonMaxDepth, too_deep) &&
      json_parser_load_from_data(parser, text.c_str(), -1, nullptr) &&
      JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser)))
    o = json_node_get_object(json_parser_get_root(parser));
  // An unusable body, a missing member and a value that is not a string all give "", so the checks
  // for empty strings below cover them all.
  auto str = [&](const char* name) -> std::string {
    if (!o || !json_object_has_member(o, name)) return "";
    JsonNode* n = json_object_get_member(o, name);
    return JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_STRING ? json_node_get_string(n) : "";
  };
  const std::string alarm_id = str("alarm_id"), camera = str("camera_id"), event = str("event");
  // The name recorded is that of the login; the body is not asked who acknowledges.
  const char* login = camplatform::http_login_user(msg);
  const std::string user = login ? login : "";
  std::vector<Change> changes;
  // Milliseconds, as the time goes out on the broker and comes back.
  const gint64 now_ms = g_get_real_time() / 1000 * 1000;
  // Sends the alarm with its room, so the page need not wait for the event stream to show the
  // result.
  auto answer = [&](const Room& r, const Alarm& a) {
    reply_json(msg, "{\"alarm\":" + Rooms::alarm_json(a) + ",\"room\":" + Rooms::room_json(r) + "}");
  };
  // What cannot be recorded is not taken: the nurse sees it and tries again.
  auto unrecorded = [&] {
    reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE,
               "The station cannot write its history (is its state directory full?): nothing was acknowledged. "
               "Try again.");
  };
  // Entries still waiting must be written before a new one is accepted; if that fails, the request
  // changes nothing.
  if (!m_history.flush()) return unrecorded();
  if (undo) {
    if (alarm_id.empty()) return reply_text(msg, SOUP_STATUS_BAD_REQUEST, "body: must be JSON {\"alarm_id\": ...}");
    const Room* r = m_rooms.room_of(alarm_id);
    const Alarm* before = r ? r->find_alarm(alarm_id) : nullptr;
    if (!before) return reply_text(msg, SOUP_STATUS_NOT_FOUND, "alarm_id: no such alarm");
    // A copy, because undo() takes the acknowledgement off the alarm, and its name and time are
    // still needed for the message to the broker.
    const std::optional<Ack> given = before->ack;
    const gint64 now = g_get_real_time();
    // Exactly 10 s after the acknowledgement an undo is still taken; one microsecond later it is
    // refused.
    if (!given || now - given->at_us > kUndoUs)
      return reply_text(msg, SOUP_STATUS_CONFLICT,
                        "alarm_id: no acknowledgement of the last " + std::to_string(kUndoUs / G_USEC_PER_SEC) +
                            " s to undo");
    if (!m_history.record(now, "undo", r->camera_id, r->room, before->event, user, alarm_id)) return unrecorded();
    m_recorded = std::make_pair(Change::kUndo, alarm_id);
    const Alarm* a = m_rooms.undo(alarm_id, user, now, changes);
    if (!a)
      return reply_text(msg, SOUP_STATUS_CONFLICT,
                        "alarm_id: no acknowledgement of the last " + std::to_string(kUndoUs / G_USEC_PER_SEC) +
                            " s to undo");
    react(changes);
    // Carries the old name and time with "undone", and replaces the retained acknowledgement on
    // the camera's topic.
    publish_ack(r->camera_id, *a, *given, true);
    return answer(*r, *a);
  }
  if (!alarm_id.empty()) {
    const Room* target = m_rooms.room_of(alarm_id);
    const Alarm* open = target ? target->find_alarm(alarm_id) : nullptr;
    // Only an alarm without an acknowledgement gets a row; a repeated request leaves the history
    // as it is.
    if (open && !open->ack) {
      if (!m_history.record(now_ms, "ack", target->camera_id, target->room, open->event, user, alarm_id))
        return unrecorded();
      m_recorded = std::make_pair(Change::kAck, alarm_id);
    }
    const auto result = m_rooms.acknowledge_alarm(alarm_id, user, now_ms, changes);
    if (result == Rooms::AckResult::kUnknown) return reply_text(msg, SOUP_STATUS_NOT_FOUND, "alarm_id: no such alarm");
    react(changes);
    // Looked up again rather than reusing the pointers from above, since the acknowledgement may
    // have closed the alarm and rearranged the room's list. A room keeps its last acknowledged
    // alarm, so it is still found.
    const Room* r = m_rooms.room_of(alarm_id);
    const Alarm* a = r->find_alarm(alarm_id);
    // Only a new acknowledgement is published; a second nurse's attempt gets the alarm with the
    // first one's name and leaves the broker's message alone.
    if (result == Rooms::AckResult::kDone) publish_ack(r->camera_id, *a, *a->ack, false);
    return answer(*r, *a);
  }
  // The older form: the open alarm of an event of a camera.
  if (camera.empty() || event.empty())
    return reply_text(msg, SOUP_STATUS_BAD_REQUEST, "body: must be JSON {\"alarm_id\": ...}");
  if (!m_rooms.acknowledge(camera, event, user, now_ms, changes))
    return reply_text(msg, SOUP_STATUS_CONFLICT, "camera_id/event: no such active alarm");
  // m_recorded is not set on this path, so react() writes the history row itself.
  react(changes);
  const Room* r = m_rooms.find(camera);
  // The request named only camera and event, so the changes are what tells which occurrence was
  // acknowledged.
  for (const Change& c : changes)
    if (c.kind == Change::kAck)
      if (const Alarm* a = r->find_alarm(c.alarm_id)) publish_ack(camera, *a, *a->ack, false);
  reply_json(msg, Rooms::room_json(*r));
}

// Reads the file on each request, so a newly installed page is served without a restart.
void Station::serve_file(SoupServerMessage* msg, const std::string& name, const char* type) {
  gchar* text = nullptr;
  gsize len = 0;
  const std::string path = m_web_dir + "/" + name;
  if (!g_file_get_contents(path.c_str(), &text, &len, nullptr))
    return reply_text(msg, SOUP_STATUS_NOT_FOUND, "The page is not installed");
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Cache-Control", "no-store");
  // Limits the page to its own scripts and styles and keeps it out of frames; the header below
  // says the latter to browsers that do not know frame-ancestors.
  soup_message_headers_replace(h, "Content-Security-Policy",
                               "default-src 'self'; frame-ancestors 'none'");
  soup_message_headers_replace(h, "X-Frame-Options", "DENY");
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  // The response takes over the buffer and frees it, so there is no g_free() here.
  soup_server_message_set_response(msg, type, SOUP_MEMORY_TAKE, text, len);
}

// Opens a stream that this method leaves unfinished: later frames are appended by broadcast(),
// until the page goes away or falls too far behind.
void Station::serve_events(SoupServerMessage* msg) {
  if (m_clients.size() >= kMaxSseClients) return reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "Too many pages open");
  auto* c = new Client();
  c->station = this;
  c->msg = static_cast<SoupServerMessage*>(g_object_ref(msg));
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
  soup_message_headers_set_content_type(h, "text/event-stream", nullptr);
  soup_message_headers_replace(h, "Cache-Control", "no-store");
  // Asks an nginx proxy in front not to hold events back in its buffer.
  soup_message_headers_replace(h, "X-Accel-Buffering", "no");
  // Otherwise the body would keep all frames already sent, and memory would grow for as long as
  // the page stays open.
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  c->finished_id = g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer d) {
                                      auto* cl = static_cast<Client*>(d);
                                      cl->station->end_client(cl);
                                    }),
                                    c);
  c->wrote_id = g_signal_connect(msg, "wrote-body-data", G_CALLBACK(+[](SoupServerMessage*, guint size, gpointer d) {
                                   auto* cl = static_cast<Client*>(d);
                                   // Stops at zero, since an unsigned subtraction would wrap to a
                                   // huge number and get the client dropped: 100 pending and 120
                                   // written gives 0.
                                   cl->pending = size > cl->pending ? 0 : cl->pending - size;
                                 }),
                                 c);
  // No broadcast can come between this and the full state below, as control does not return to the
  // main loop in between. The retry line has browsers wait 2 s before they reconnect.
  m_clients.push_back(c);
  // The whole state first, so that a page that reconnects is current.
  const std::string hello = "retry: 2000\n\nevent: broker\ndata: {\"connected\":" +
                            std::string(m_mqtt && m_mqtt->connected() ? "true" : "false") + "}\n\nevent: rooms\ndata: " +
                            m_rooms.rooms_json() + "\n\n";
  soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, hello.data(), hello.size());
  c->pending += hello.size();
}

// Works on a copy of the list because end_client() erases from m_clients during the loop.
void Station::broadcast(const std::string& frame) {
  const std::vector<Client*> clients = m_clients;
  for (Client* c : clients) {
    if (c->pending > kMaxPendingSseBytes) {
      syslog(LOG_WARNING, "ward: a page does not keep up with the events; its stream is closed (it reconnects)");
      // Completing the body and resuming the message lets the stream end properly. end_client()
      // comes last, since it gives up the reference and deletes the client.
      soup_message_body_complete(soup_server_message_get_response_body(c->msg));
      soup_server_message_unpause(c->msg);
      end_client(c);
      continue;
    }
    soup_message_body_append(soup_server_message_get_response_body(c->msg), SOUP_MEMORY_COPY, frame.data(),
                             frame.size());
    c->pending += frame.size();
    // The message pauses when it has nothing left to send, so each new frame has to wake it.
    soup_server_message_unpause(c->msg);
  }
}

// May be called for a client that is already gone: the pointer is only compared, and nothing
// happens when it is not in the list.
void Station::end_client(Client* c) {
  auto it = std::find(m_clients.begin(), m_clients.end(), c);
  if (it == m_clients.end()) return;
  m_clients.erase(it);
  // Disconnected before the delete, so that a later "finished" or "wrote-body-data" does not reach
  // a freed Client. The message may outlive the reference given up here.
  g_signal_handler_disconnect(c->msg, c->finished_id);
  g_signal_handler_disconnect(c->msg, c->wrote_id);
  g_object_unref(c->msg);
  delete c;
}

}  // namespace ward
