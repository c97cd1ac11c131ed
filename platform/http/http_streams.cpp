// The platform paths of the web server: the overlay streams as snapshots and
// MJPEG, and the events as server-sent events.
#include <libsoup/soup.h>
#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/event/event_bus.h"
#include "platform/http/http_internal.h"
#include "platform/overlay/overlay_frames.h"

namespace camplatform::http_detail {
namespace {

constexpr const char kBoundary[] = "ostrelframe";
// A picture stream whose client has not taken this much yet skips pictures.
constexpr size_t kMaxPendingPictureBytes = 2 * 1024 * 1024;
// An event stream this far behind is ended; the page reconnects and starts
// again from the current state of every event.
constexpr size_t kMaxPendingEventBytes = 256 * 1024;
constexpr guint kKeepAliveSeconds = 15;

struct Client {
  SoupServerMessage* msg = nullptr;
  bool events = false;  // false: MJPEG
  int stream = 0;
  std::uint64_t sequence = 0;
  size_t pending = 0;
  gulong finished_id = 0;
  gulong wrote_id = 0;
};

std::vector<Client*> g_clients;
unsigned g_picture_listener = 0;
guint g_event_subscription = 0;
guint g_keep_alive = 0;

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
  const bool pictures = std::any_of(g_clients.begin(), g_clients.end(), [](Client* c) { return !c->events; });
  const bool events = std::any_of(g_clients.begin(), g_clients.end(), [](Client* c) { return c->events; });
  if (!pictures && g_picture_listener) {
    overlay_frames::remove_listener(g_picture_listener);
    g_picture_listener = 0;
  }
  if (!events && g_event_subscription) {
    event_bus_unsubscribe(g_event_subscription);
    g_event_subscription = 0;
  }
  if (!events && g_keep_alive) {
    g_source_remove(g_keep_alive);
    g_keep_alive = 0;
  }
}

void end_client(Client* c, bool complete) {
  auto it = std::find(g_clients.begin(), g_clients.end(), c);
  if (it == g_clients.end()) return;
  g_clients.erase(it);
  g_signal_handler_disconnect(c->msg, c->finished_id);
  g_signal_handler_disconnect(c->msg, c->wrote_id);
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

void on_new_picture(int index) {
  overlay_frames::Picture p;
  bool have = false;
  const std::vector<Client*> clients = g_clients;
  for (Client* c : clients) {
    if (c->events || c->stream != index) continue;
    if (!have && !overlay_frames::latest_jpeg(index, p)) return;
    have = true;
    send_picture(c, p);
  }
}

void send_event(Client* c, const EventChange& change) {
  const std::string text = "event: state\ndata: " + change.json + "\n\n";
  send(c, text.data(), text.size());
}

void on_event(const EventChange& change) {
  const std::vector<Client*> clients = g_clients;
  for (Client* c : clients) {
    if (!c->events) continue;
    if (c->pending > kMaxPendingEventBytes) {
      syslog(LOG_WARNING, "cam_http: an event stream client fell behind; its stream is ended");
      end_client(c, true);
      continue;
    }
    send_event(c, change);
  }
}

gboolean on_keep_alive(gpointer) {
  const std::vector<Client*> clients = g_clients;
  for (Client* c : clients)
    if (c->events) send(c, ": keep-alive\n\n", 14);
  return G_SOURCE_CONTINUE;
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
  g_clients.push_back(c);
  return c;
}

// The stream named by ?stream=WxH or ?index=N; the application stream (the
// first one) without either.
bool pick_stream(GHashTable* query, overlay_frames::StreamInfo& out) {
  const char* res = query ? static_cast<const char*>(g_hash_table_lookup(query, "stream")) : nullptr;
  const char* idx = query ? static_cast<const char*>(g_hash_table_lookup(query, "index")) : nullptr;
  if (res) return overlay_frames::find_stream(res, out);
  const std::vector<overlay_frames::StreamInfo> all = overlay_frames::streams();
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
  for (const overlay_frames::StreamInfo& s : overlay_frames::streams()) {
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

void serve_snapshot(SoupServerMessage* msg, const overlay_frames::StreamInfo& s) {
  overlay_frames::Picture p;
  if (!overlay_frames::latest_jpeg(s.index, p) || !p.jpeg) {
    reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "No picture of this stream yet");
    return;
  }
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, "image/jpeg", SOUP_MEMORY_COPY, reinterpret_cast<const char*>(p.jpeg->data()),
                                   p.jpeg->size());
}

void serve_mjpeg(SoupServerMessage* msg, const overlay_frames::StreamInfo& s) {
  Client* c = start_stream(msg, false, (std::string("multipart/x-mixed-replace; boundary=") + kBoundary).c_str());
  c->stream = s.index;
  if (!g_picture_listener) g_picture_listener = overlay_frames::add_listener(on_new_picture);
  overlay_frames::Picture p;
  if (overlay_frames::latest_jpeg(s.index, p))
    send_picture(c, p);
  else
    soup_server_message_pause(msg);
}

void serve_events(SoupServerMessage* msg) {
  Client* c = start_stream(msg, true, "text/event-stream");
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "X-Accel-Buffering", "no");
  if (!g_event_subscription) g_event_subscription = event_bus_subscribe(on_event);
  if (!g_keep_alive) g_keep_alive = g_timeout_add_seconds(kKeepAliveSeconds, on_keep_alive, nullptr);
  send(c, "retry: 3000\n\n", 13);
  for (const EventChange& change : event_bus_snapshot()) send_event(c, change);
}

}  // namespace

bool serve_platform_path(SoupServer*, SoupServerMessage* msg, const std::string& path) {
  if (path != "/platform/streams" && path != "/platform/snapshot.jpg" && path != "/platform/mjpeg" &&
      path != "/platform/events")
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
  if (path == "/platform/streams") {
    serve_stream_list(msg);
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

}  // namespace camplatform::http_detail
