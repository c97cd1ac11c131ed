// The platform paths of the web server: the overlay streams as snapshots and
// MJPEG, and the events as server-sent events. Requests are answered on the
// server thread from a desk of finished JPEG pictures that the main loop
// fills after each redraw, and from the event changes it passes on.
#include <glib-unix.h>
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device/device_profile.h"
#include "platform/event/event_bus.h"
#include "platform/event/event_log.h"
#include "platform/http/http_internal.h"
#include "platform/overlay/overlay_frames.h"
#include "platform/video/video_service.h"

namespace camplatform::http_detail {
namespace {

constexpr const char kBoundary[] = "ostrelframe";
// A picture stream whose client has not taken this much yet skips pictures.
constexpr size_t kMaxPendingPictureBytes = 2 * 1024 * 1024;
// An event stream this far behind is ended; the page reconnects and starts
// again from the current state of every event.
constexpr size_t kMaxPendingEventBytes = 256 * 1024;
constexpr guint kKeepAliveSeconds = 15;
// A client that missed more changes than this gets the current state instead.
constexpr size_t kMaxResumedEvents = 1000;
constexpr std::uint64_t kHistoryDefault = 50;
constexpr std::uint64_t kHistoryMax = 200;

struct Client {
  SoupServerMessage* msg = nullptr;
  bool events = false;  // false: MJPEG
  int stream = 0;
  std::uint64_t sequence = 0;
  size_t pending = 0;
  gulong finished_id = 0;
  gulong wrote_id = 0;
  GSource* hangup = nullptr;  // watches for the client closing its end
  std::uint64_t last_id = 0;  // events: id of the newest change sent
};

// A picture nobody asked for in this long is no longer encoded after redraws
// (the application stream, which the page shows, always is).
constexpr gint64 kWantedUs = 60 * G_USEC_PER_SEC;

// The pictures handed from the main loop to the server thread.
struct Desk {
  std::mutex mutex;
  std::vector<overlay_frames::StreamInfo> streams;
  std::map<int, overlay_frames::Picture> pictures;
  std::map<int, gint64> wanted_until;  // monotonic time
};
Desk g_desk;

// Main thread only:
unsigned g_picture_listener = 0;
guint g_event_subscription = 0;
std::shared_ptr<ContextPost> g_to_server;
std::shared_ptr<ContextPost> g_to_main;

// Server thread only:
std::vector<Client*> g_clients;
guint g_keep_alive = 0;

void want(int index) {
  std::lock_guard<std::mutex> lock(g_desk.mutex);
  g_desk.wanted_until[index] = g_get_monotonic_time() + kWantedUs;
}

// Main thread: the newest picture of a stream onto the desk. False when there
// is none.
bool lay_on_desk(int index) {
  overlay_frames::Picture p;
  const bool have = overlay_frames::latest_jpeg(index, p) && p.jpeg;
  std::vector<overlay_frames::StreamInfo> all = overlay_frames::streams();
  std::lock_guard<std::mutex> lock(g_desk.mutex);
  g_desk.streams = std::move(all);
  if (have)
    g_desk.pictures[index] = p;
  else
    g_desk.pictures.erase(index);
  return have;
}

void send(Client* c, const char* data, size_t size) {
  soup_message_body_append(soup_server_message_get_response_body(c->msg), SOUP_MEMORY_COPY, data, size);
  c->pending += size;
  soup_server_message_unpause(c->msg);
}

void end_client(Client* c, bool complete);

void on_wrote_body_data(SoupServerMessage*, guint size, gpointer user_data) {
  auto* c = static_cast<Client*>(user_data);
  c->pending = size > c->pending ? 0 : c->pending - size;
}

void on_finished(SoupServerMessage*, gpointer user_data) { end_client(static_cast<Client*>(user_data), false); }

void stop_sources_when_idle() {
  const bool events = std::any_of(g_clients.begin(), g_clients.end(), [](Client* c) { return c->events; });
  if (!events && g_keep_alive) {
    remove_timeout(g_keep_alive);
    g_keep_alive = 0;
  }
}

void end_client(Client* c, bool complete) {
  auto it = std::find(g_clients.begin(), g_clients.end(), c);
  if (it == g_clients.end()) return;
  g_clients.erase(it);
  g_signal_handler_disconnect(c->msg, c->finished_id);
  g_signal_handler_disconnect(c->msg, c->wrote_id);
  if (c->hangup) {
    g_source_destroy(c->hangup);
    g_source_unref(c->hangup);
  }
  if (complete) {
    soup_message_body_complete(soup_server_message_get_response_body(c->msg));
    soup_server_message_unpause(c->msg);
  }
  g_object_unref(c->msg);
  delete c;
  stop_sources_when_idle();
}

void send_picture(Client* c, const overlay_frames::Picture& p) {
  if (!p.jpeg || p.sequence == c->sequence) return;
  if (c->pending > kMaxPendingPictureBytes) return;  // the client is slow: skip
  c->sequence = p.sequence;
  const std::string head = std::string("--") + kBoundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                           std::to_string(p.jpeg->size()) + "\r\n\r\n";
  send(c, head.data(), head.size());
  send(c, reinterpret_cast<const char*>(p.jpeg->data()), p.jpeg->size());
  send(c, "\r\n", 2);
}

// Server thread: a new picture of stream index is on the desk.
void on_new_picture(int index) {
  overlay_frames::Picture p;
  {
    std::lock_guard<std::mutex> lock(g_desk.mutex);
    auto it = g_desk.pictures.find(index);
    if (it == g_desk.pictures.end()) return;
    p = it->second;
  }
  bool watched = false;
  const std::vector<Client*> clients = g_clients;
  for (Client* c : clients) {
    if (c->events || c->stream != index) continue;
    watched = true;
    send_picture(c, p);
  }
  if (watched) want(index);
}

// Main thread, after each redraw.
void on_redraw(int index) {
  bool wanted = index == 0;
  {
    std::lock_guard<std::mutex> lock(g_desk.mutex);
    auto it = g_desk.wanted_until.find(index);
    wanted = wanted || (it != g_desk.wanted_until.end() && it->second > g_get_monotonic_time());
    if (!wanted) g_desk.pictures.erase(index);  // an old picture is never served
  }
  if (!wanted || !lay_on_desk(index)) return;
  if (g_to_server) g_to_server->post([index] { on_new_picture(index); });
}

// One event message; id 0 sends none.
void send_event_text(Client* c, const std::string& json, std::uint64_t id) {
  std::string text;
  if (id) text = "id: " + std::to_string(id) + "\n";
  text += "event: state\ndata: " + json + "\n\n";
  send(c, text.data(), text.size());
  if (id > c->last_id) c->last_id = id;
}

// Server thread: a change with the id of its line in the event log.
void on_event(const EventChange& change, std::uint64_t id) {
  const std::vector<Client*> clients = g_clients;
  for (Client* c : clients) {
    if (!c->events) continue;
    if (c->pending > kMaxPendingEventBytes) {
      syslog(LOG_WARNING, "cam_http: an event stream client fell behind; its stream is ended");
      end_client(c, true);
      continue;
    }
    if (id && id <= c->last_id) continue;  // sent already from the log
    send_event_text(c, change.json, id);
  }
}

gboolean on_keep_alive(gpointer) {
  const std::vector<Client*> clients = g_clients;
  for (Client* c : clients)
    if (c->events) send(c, ": keep-alive\n\n", 14);
  return G_SOURCE_CONTINUE;
}

// A stream's client sends nothing more; its socket turning readable means it
// closed its end (or broke the protocol): the stream ends at once, not when
// the next picture or keep-alive finds the connection gone.
gboolean on_stream_socket(gint fd, GIOCondition, gpointer user_data) {
  auto* c = static_cast<Client*>(user_data);
  char byte;
  const gssize n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  shutdown(fd, SHUT_RDWR);
  g_source_unref(c->hangup);
  c->hangup = nullptr;
  end_client(c, true);
  return G_SOURCE_REMOVE;
}

Client* start_stream(SoupServerMessage* msg, bool events, const char* content_type) {
  auto* c = new Client();
  c->msg = static_cast<SoupServerMessage*>(g_object_ref(msg));
  c->events = events;
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
  soup_message_headers_set_content_type(h, content_type, nullptr);
  soup_message_headers_replace(h, "Cache-Control", "no-store");
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  c->finished_id = g_signal_connect(msg, "finished", G_CALLBACK(on_finished), c);
  c->wrote_id = g_signal_connect(msg, "wrote-body-data", G_CALLBACK(on_wrote_body_data), c);
  if (GSocket* socket = socket_of(msg)) {
    // On the descriptor itself: a GSocket source would time out with the
    // socket's stall time and make the stream's next write fail.
    c->hangup = g_unix_fd_source_new(g_socket_get_fd(socket), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(c->hangup, G_SOURCE_FUNC(on_stream_socket), c, nullptr);
    g_source_attach(c->hangup, g_main_context_get_thread_default());
  }
  g_clients.push_back(c);
  return c;
}

// The stream named by ?stream=WxH or ?index=N; the application stream (the
// first one) without either.
bool pick_stream(GHashTable* query, overlay_frames::StreamInfo& out) {
  const char* res = query ? static_cast<const char*>(g_hash_table_lookup(query, "stream")) : nullptr;
  const char* idx = query ? static_cast<const char*>(g_hash_table_lookup(query, "index")) : nullptr;
  std::vector<overlay_frames::StreamInfo> all;
  {
    std::lock_guard<std::mutex> lock(g_desk.mutex);
    all = g_desk.streams;
  }
  if (res) {
    for (const auto& s : all)
      if (s.resolution == res) {
        out = s;
        return true;
      }
    return false;
  }
  if (all.empty()) return false;
  int index = 0;
  if (idx) {
    char* end = nullptr;
    long v = strtol(idx, &end, 10);
    if (!*idx || *end || v < 0 || v >= static_cast<long>(all.size())) return false;
    index = static_cast<int>(v);
  }
  out = all[static_cast<size_t>(index)];
  return true;
}

void serve_stream_list(SoupServerMessage* msg) {
  std::string json = "[";
  std::vector<overlay_frames::StreamInfo> all;
  {
    std::lock_guard<std::mutex> lock(g_desk.mutex);
    all = g_desk.streams;
  }
  for (const overlay_frames::StreamInfo& s : all) {
    if (json.size() > 1) json += ",";
    json += "{\"index\":" + std::to_string(s.index) + ",\"resolution\":\"" + s.resolution +
            "\",\"width\":" + std::to_string(s.picture_width) + ",\"height\":" + std::to_string(s.picture_height) +
            "}";
  }
  json += "]";
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, json.data(), json.size());
}

bool picture_on_desk(int index, overlay_frames::Picture& out) {
  std::lock_guard<std::mutex> lock(g_desk.mutex);
  auto it = g_desk.pictures.find(index);
  if (it == g_desk.pictures.end()) return false;
  out = it->second;
  return true;
}

void answer_snapshot(SoupServerMessage* msg, const overlay_frames::Picture& p) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, "image/jpeg", SOUP_MEMORY_COPY, reinterpret_cast<const char*>(p.jpeg->data()),
                                   p.jpeg->size());
}

void serve_snapshot(SoupServerMessage* msg, const overlay_frames::StreamInfo& s) {
  want(s.index);
  overlay_frames::Picture p;
  if (picture_on_desk(s.index, p)) {
    answer_snapshot(msg, p);
    return;
  }
  // A stream no one asked for lately: its picture is encoded once on the
  // main loop, then kept up to date after every redraw.
  soup_server_message_pause(msg);
  g_object_ref(msg);
  const int index = s.index;
  auto to_server = g_to_server;
  g_to_main->post([index, msg, to_server] {
    lay_on_desk(index);
    to_server->post([index, msg] {
      overlay_frames::Picture got;
      if (picture_on_desk(index, got))
        answer_snapshot(msg, got);
      else
        reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "No picture of this stream yet");
      soup_server_message_unpause(msg);
      g_object_unref(msg);
    });
  });
}

void serve_mjpeg(SoupServerMessage* msg, const overlay_frames::StreamInfo& s) {
  Client* c = start_stream(msg, false, (std::string("multipart/x-mixed-replace; boundary=") + kBoundary).c_str());
  c->stream = s.index;
  want(s.index);
  overlay_frames::Picture p;
  if (picture_on_desk(s.index, p))
    send_picture(c, p);
  else
    soup_server_message_pause(msg);
}

void serve_events(SoupServerMessage* msg) {
  Client* c = start_stream(msg, true, "text/event-stream");
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "X-Accel-Buffering", "no");
  if (!g_keep_alive) g_keep_alive = add_timeout_ms(kKeepAliveSeconds * 1000, on_keep_alive, nullptr);
  send(c, "retry: 3000\n\n", 13);
  // A client that comes back after a break gets what it missed from the
  // log; a new one (or one too far behind) the current state of every event,
  // the last of them with the id the state is as of.
  const char* last = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Last-Event-ID");
  std::uint64_t after = 0;
  if (last && *last) {
    char* end = nullptr;
    after = g_ascii_strtoull(last, &end, 10);
    if (*end) after = 0;
  }
  const std::string log = event_log_path();
  std::vector<EventLogLine> missed;
  if (after > 0 && event_log_flush(500) && event_log_read_after(log, after, kMaxResumedEvents, missed)) {
    c->last_id = after;
    for (const EventLogLine& line : missed) send_event_text(c, line.text, line.id);
    return;
  }
  const std::uint64_t as_of = event_log_next_id(log) - 1;
  const std::vector<EventChange> now = event_bus_snapshot();
  for (size_t i = 0; i < now.size(); ++i) send_event_text(c, now[i].json, i + 1 == now.size() ? as_of : 0);
  c->last_id = as_of;
}

// /platform/events/history?limit=N&before=ID: the log's lines, newest first.
void serve_history(SoupServerMessage* msg) {
  const char* raw = g_uri_get_query(soup_server_message_get_uri(msg));
  GHashTable* query = raw ? soup_form_decode(raw) : nullptr;
  auto number = [&](const char* name, std::uint64_t fallback, std::uint64_t lo, std::uint64_t hi, bool& ok) {
    const char* v = query ? static_cast<const char*>(g_hash_table_lookup(query, name)) : nullptr;
    if (!v) return fallback;
    guint64 out = 0;
    ok = ok && g_ascii_string_to_unsigned(v, 10, lo, hi, &out, nullptr);
    return static_cast<std::uint64_t>(out);
  };
  bool ok = true;
  const std::uint64_t limit = number("limit", kHistoryDefault, 1, kHistoryMax, ok);
  const std::uint64_t before = number("before", 0, 1, G_MAXUINT64, ok);
  if (query) g_hash_table_unref(query);
  if (!ok) {
    reply_text(msg, SOUP_STATUS_BAD_REQUEST,
               "limit must be a whole number from 1 to " + std::to_string(kHistoryMax) +
                   " and before a positive whole number");
    return;
  }
  bool more = false;
  const std::vector<EventLogLine> lines = event_log_read(event_log_path(), before, limit, more);
  std::string json = "{\"events\":[";
  bool first = true;
  for (const EventLogLine& line : lines) {
    // A line that is not a JSON object (cut off by a crash) is left out.
    g_autoptr(JsonParser) parser = json_parser_new();
    if (line.text.size() < 2 || line.text[0] != '{' ||
        !json_parser_load_from_data(parser, line.text.data(), static_cast<gssize>(line.text.size()), nullptr) ||
        !JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser)))
      continue;
    if (!first) json += ",";
    first = false;
    json += "{\"id\":" + std::to_string(line.id) + (line.text == "{}" ? "}" : "," + line.text.substr(1));
  }
  json += std::string("],\"more\":") + (more ? "true" : "false") + "}";
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, json.data(), json.size());
}

void reply_json(SoupServerMessage* msg, JsonBuilder* b) {
  g_autoptr(JsonNode) root = json_builder_get_root(b);
  g_autofree gchar* json = json_to_string(root, FALSE);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, json, strlen(json));
}

// Who the camera is: its id on the ward's broker, its room and model.
void serve_camera(SoupServerMessage* msg) {
  const DeviceProfile& p = device_profile_or_exit();
  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "camera_id");
  json_builder_add_string_value(b, p.camera_id.c_str());
  json_builder_set_member_name(b, "room");
  json_builder_add_string_value(b, p.room.c_str());
  json_builder_set_member_name(b, "product_name");
  json_builder_add_string_value(b, p.product_name.c_str());
  json_builder_end_object(b);
  reply_json(msg, b);
}

// The camera's video source: whether frames come, and why not.
void serve_video_state(SoupServerMessage* msg) {
  const video::SourceStatus st = video::source_status(1);
  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "open");
  json_builder_add_boolean_value(b, st.open);
  json_builder_set_member_name(b, "frames");
  json_builder_add_boolean_value(b, st.frames);
  json_builder_set_member_name(b, "error");
  json_builder_add_string_value(b, st.error.c_str());
  json_builder_end_object(b);
  reply_json(msg, b);
}

}  // namespace

bool serve_platform_path(SoupServer*, SoupServerMessage* msg, const std::string& path) {
  if (path != "/platform/streams" && path != "/platform/video" && path != "/platform/camera" &&
      path != "/platform/snapshot.jpg" &&
      path != "/platform/mjpeg" &&
      path != "/platform/events" && path != "/platform/events/history")
    return false;
  const char* method = soup_server_message_get_method(msg);
  if (method != SOUP_METHOD_GET) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "GET");
    reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "Method not allowed");
    return true;
  }
  if (path == "/platform/events") {
    serve_events(msg);
    return true;
  }
  if (path == "/platform/events/history") {
    serve_history(msg);
    return true;
  }
  if (path == "/platform/streams") {
    serve_stream_list(msg);
    return true;
  }
  if (path == "/platform/video") {
    serve_video_state(msg);
    return true;
  }
  if (path == "/platform/camera") {
    serve_camera(msg);
    return true;
  }
  const char* raw = g_uri_get_query(soup_server_message_get_uri(msg));
  GHashTable* query = raw ? soup_form_decode(raw) : nullptr;
  overlay_frames::StreamInfo s;
  const bool found = pick_stream(query, s);
  if (query) g_hash_table_unref(query);
  if (!found) {
    reply_text(msg, SOUP_STATUS_NOT_FOUND, "No such stream");
    return true;
  }
  if (path == "/platform/snapshot.jpg")
    serve_snapshot(msg, s);
  else
    serve_mjpeg(msg, s);
  return true;
}

void close_platform_streams() {
  while (!g_clients.empty()) end_client(g_clients.back(), true);
  stop_sources_when_idle();
}

void platform_paths_start(std::shared_ptr<ContextPost> to_server, std::shared_ptr<ContextPost> to_main) {
  g_to_server = std::move(to_server);
  g_to_main = std::move(to_main);
  {
    std::lock_guard<std::mutex> lock(g_desk.mutex);
    g_desk.pictures.clear();
    g_desk.wanted_until.clear();
    g_desk.streams = overlay_frames::streams();
  }
  lay_on_desk(0);
  g_picture_listener = overlay_frames::add_listener(on_redraw);
  // Changes are sent on the main loop and answered on the server thread.
  g_event_subscription = event_bus_subscribe([](const EventChange& change) {
    // Called just before the change is logged: the next id is its line's.
    const std::uint64_t id = event_log_next_id(event_log_path());
    if (g_to_server) g_to_server->post([change, id] { on_event(change, id); });
  });
}

void platform_paths_stop() {
  if (g_picture_listener) overlay_frames::remove_listener(g_picture_listener);
  g_picture_listener = 0;
  if (g_event_subscription) event_bus_unsubscribe(g_event_subscription);
  g_event_subscription = 0;
  g_to_server.reset();
  g_to_main.reset();
  std::lock_guard<std::mutex> lock(g_desk.mutex);
  g_desk.pictures.clear();
  g_desk.streams.clear();
}

}  // namespace camplatform::http_detail
