/*
 * Serves a control path, a web page folder, metrics and the platform's own paths over HTTP. The
 * server runs on its own thread and main context, while the application's handler runs on the
 * default main loop. cam_http_handler_new starts it and cam_http_handler_free stops it. A control
 * request is checked on the server thread, paused and queued in g_jobs; run_jobs calls the handler
 * on the main loop and posts the job back, and finish_job answers and unpauses it. g_server
 * belongs to the main thread, g_http is atomic, and a mutex guards g_jobs.
 */
#include "platform/http/http_server.h"

#include <glib/gstdio.h>
#include <sys/socket.h>
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/device/device_profile.h"
#include "platform/event/event_bus.h"
#include "platform/video/video_service.h"
#include "platform/http/cam_http.h"
#include "platform/http/http_credentials.h"
#include "platform/http/http_gateway.h"
#include "platform/http/http_internal.h"
#include "platform/http/http_login.h"
#include "platform/http/http_metrics.h"
#include "platform/http/http_service.h"

struct _CamHttpHandler {
  CamHttpRequestFunc func = nullptr;
  gpointer user_data = nullptr;
};

namespace camplatform {
namespace {

using namespace http_detail;

// start_server fills this on the main thread; server_thread adds http and the two ports before it
// reports the start, and the promise between them makes those writes visible to the main thread.
// stop_server deletes it only after the thread has been joined.
struct Server {
  std::unique_ptr<HttpService> http;
  std::string control_path;  // "/app/ostrel/control.cgi"
  std::string page_prefix;   // "/app/ostrel/"
  std::string page_dir;      // real path of the page folder, no trailing '/'
  std::string web_page;      // "index.html"
  std::string url;
  int port = 0;
  int redirect_port = 0;
  CamHttpHandler* handler = nullptr;  // main thread only
  HttpServiceOptions options;
  // The server thread and its main context.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::shared_ptr<ContextPost> to_server;
  std::shared_ptr<ContextPost> to_main;
};

Server* g_server = nullptr;
// The server of the running service (any thread: counted connections).
std::atomic<HttpService*> g_http{nullptr};
// Copied into the options by start_server, so a change reaches the next start and not a running
// server.
HttpLimits g_limits;

// What was read of one request's body; kept on the message.
struct RequestBody {
  std::string data;
  // Once true it stays true: later chunks are ignored, and data no longer stands for the body.
  bool too_large = false;
};
const char kBodyKey[] = "cam-http-body";

// ---- request bodies: never more than kHttpMaxBodyBytes in memory ----------

void on_got_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer) {
  auto* body = static_cast<RequestBody*>(g_object_get_data(G_OBJECT(msg), kBodyKey));
  if (!body || body->too_large) return;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
  // The sum is checked before the append, so data never grows past the limit: with 65530 bytes
  // held, a chunk of 6 more is kept and a chunk of 7 marks the body as too large. This also covers
  // bodies that declare no length.
  if (body->data.size() + size > kHttpMaxBodyBytes) {
    body->too_large = true;
    body->data.clear();
    body->data.shrink_to_fit();
    return;
  }
  body->data.append(data, size);
}

// Judges the declared length before the body is read, so a client that announces too much is
// refused early. A chunked body declares none and is left to on_got_chunk.
void on_got_headers(SoupServerMessage* msg, gpointer) {
  SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
  auto* body = static_cast<RequestBody*>(g_object_get_data(G_OBJECT(msg), kBodyKey));
  const SoupEncoding enc = soup_message_headers_get_encoding(h);
  const bool declared_too_large =
      enc == SOUP_ENCODING_CONTENT_LENGTH && soup_message_headers_get_content_length(h) > static_cast<goffset>(kHttpMaxBodyBytes);
  if (declared_too_large && body) body->too_large = true;
  if (body && body->too_large) {
    // The rest of the body is read and dropped; the connection is not reused.
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
    if (soup_server_message_get_status(msg) == 0)
      reply_text(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "Request body too large");
  }
}

void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  g_object_set_data_full(G_OBJECT(msg), kBodyKey, new RequestBody(),
                         [](gpointer p) { delete static_cast<RequestBody*>(p); });
  g_signal_connect(msg, "got-chunk", G_CALLBACK(on_got_chunk), nullptr);
  g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
}

// ---- the control path --------------------------------------------------------

// Counts the key=value pairs of a form text.
size_t count_pairs(const char* form) {
  if (!form || !*form) return 0;
  size_t n = 0;
  for (const char* p = form; *p;) {
    const char* amp = strchr(p, '&');
    size_t len = amp ? static_cast<size_t>(amp - p) : strlen(p);
    // Empty pieces are not counted, and a piece without '=' is: "a=1&&b" gives 2. A trailing '&'
    // leaves p at the terminator and ends the loop.
    if (len > 0) ++n;
    if (!amp) break;
    p = amp + 1;
  }
  return n;
}

// Checks the decoded text, so an escape counts as the byte it stands for: 1024 bytes pass and 1025
// do not. The first pair that fails sets why, which serve_control sends back with status 400.
bool check_pairs(GHashTable* params, std::string& why) {
  GHashTableIter it;
  gpointer k, v;
  g_hash_table_iter_init(&it, params);
  while (g_hash_table_iter_next(&it, &k, &v)) {
    const char* key = static_cast<const char*>(k);
    const char* value = static_cast<const char*>(v);
    if (strlen(key) > kHttpMaxValueBytes || (value && strlen(value) > kHttpMaxValueBytes)) {
      why = "Parameter too long";
      return false;
    }
    if (!g_utf8_validate(key, -1, nullptr) || (value && !g_utf8_validate(value, -1, nullptr))) {
      why = "Parameter is not UTF-8 text";
      return false;
    }
  }
  return true;
}


// ---- the application's handler, on the application's main loop -------------

// One control request on its way to the handler and back.
struct ControlJob {
  SoupServerMessage* msg = nullptr;  // referenced, paused
  std::string path, method, query;
  // Keeps "no query" apart from an empty one: the handler gets a null pointer for the first and ""
  // for the second.
  bool has_query = false;
  GHashTable* params = nullptr;
  // Filled on the main loop:
  std::string reply;
  enum class Outcome { kAnswered, kThrew, kNoHandler } outcome = Outcome::kAnswered;
};

// Jobs waiting for the main loop. The server thread adds, the main loop takes.
struct JobQueue {
  std::mutex mutex;
  std::deque<ControlJob*> jobs;
  // Non-null from the moment a job needs run_jobs until run_jobs has taken the jobs, so at most
  // one source is pending. The reference kept here lets stop_server destroy it.
  GSource* source = nullptr;  // pending on the main context
  bool closed = false;
};
JobQueue g_jobs;

// Server thread: the handler's reply becomes the response.
void finish_job(ControlJob* job) {
  // The last stop of a job, whatever its outcome: it sets a response, unpauses the message so that
  // libsoup sends it, and releases the job with what it holds.
  SoupServerMessage* msg = job->msg;
  SoupMessageHeaders* resp = soup_server_message_get_response_headers(msg);
  if (job->outcome == ControlJob::Outcome::kNoHandler) {
    reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "The application is not running");
  } else if (job->outcome == ControlJob::Outcome::kThrew) {
    syslog(LOG_ERR, "cam_http: the handler of %s failed with an exception", job->path.c_str());
    reply_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "The application failed to answer");
  } else {
    GatewayReply reply = parse_gateway_reply(job->reply.data(), job->reply.size());
    if (!reply.valid) {
      syslog(LOG_ERR, "cam_http: unreadable reply from the handler of %s: %s", job->path.c_str(),
             reply.error.c_str());
      reply_text(msg, SOUP_STATUS_BAD_GATEWAY, "The application gave an unreadable reply");
    } else {
      // Replaced, not appended: a header the handler names takes the place of one set earlier, so
      // a handler may override the no-store of serve_control.
      for (const auto& [name, value] : reply.headers) soup_message_headers_replace(resp, name.c_str(), value.c_str());
      soup_server_message_set_status(msg, reply.status, reply.reason.empty() ? nullptr : reply.reason.c_str());
      std::string ctype = reply.content_type;
      // A reply without a type gets application/octet-stream when it has a body and text/plain
      // when it has none.
      if (ctype.empty() && !reply.body.empty()) ctype = "application/octet-stream";
      if (ctype.empty()) ctype = "text/plain";
      soup_server_message_set_response(msg, ctype.c_str(), SOUP_MEMORY_COPY, reply.body.data(), reply.body.size());
    }
  }
  soup_server_message_unpause(msg);
  g_object_unref(msg);
  g_hash_table_unref(job->params);
  delete job;
}

// Main loop: runs the handler of every waiting job, between cycles.
gboolean run_jobs(gpointer) {
  // The whole queue is swapped out under the lock and worked through without it, so the server
  // thread can queue more while a slow handler runs.
  std::deque<ControlJob*> jobs;
  {
    std::lock_guard<std::mutex> lock(g_jobs.mutex);
    jobs.swap(g_jobs.jobs);
    // Dropped in the same locked step as the swap: a job added later finds no source and attaches
    // a new one, so none is left waiting without a run.
    g_source_unref(g_jobs.source);
    g_jobs.source = nullptr;
  }
  for (ControlJob* job : jobs) {
    CamHttpHandler* handler = g_server ? g_server->handler : nullptr;
    if (!handler) {
      job->outcome = ControlJob::Outcome::kNoHandler;
    } else {
      GOutputStream* out = g_memory_output_stream_new_resizable();
      // An exception must not unwind into GLib's C main loop, and the job still has to go back:
      // its request would otherwise stay paused.
      try {
        handler->func(job->path.c_str(), job->method.c_str(), job->has_query ? job->query.c_str() : nullptr,
                      job->params, out, handler->user_data);
      } catch (...) {
        job->outcome = ControlJob::Outcome::kThrew;
      }
      g_output_stream_close(out, nullptr, nullptr);
      job->reply.assign(static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(out))),
                        g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(out)));
      g_object_unref(out);
    }
    // The message belongs to the server thread, so the answer is made there and not here.
    g_server->to_server->post([job] { finish_job(job); });
  }
  return G_SOURCE_REMOVE;
}

// Server thread.
void dispatch_to_application(Server& server, SoupServerMessage* msg, const std::string& path, const char* method,
                             const std::string& query, bool has_query, GHashTable* params) {
  // Takes over the caller's reference to params. The message gets a reference of its own, since
  // the client may go away while the job waits.
  auto* job = new ControlJob();
  job->msg = static_cast<SoupServerMessage*>(g_object_ref(msg));
  job->path = path;
  job->method = method;
  job->query = query;
  job->has_query = has_query;
  job->params = params;
  // Without the pause libsoup would send the response as soon as on_request returns, before the
  // handler has run.
  soup_server_message_pause(msg);
  std::lock_guard<std::mutex> lock(g_jobs.mutex);
  if (g_jobs.closed) {
    // stop_server has taken the queue already, so a job pushed now would wait for a run_jobs that
    // does not come.
    job->outcome = ControlJob::Outcome::kNoHandler;
    server.to_server->post([job] { finish_job(job); });
    return;
  }
  g_jobs.jobs.push_back(job);
  if (!g_jobs.source) {
    g_jobs.source = g_idle_source_new();
    // Ahead of the analysis timer, which is due again at once after a long
    // cycle: a request waits for the cycle under way, never for the next.
    g_source_set_priority(g_jobs.source, G_PRIORITY_HIGH);
    g_source_set_callback(g_jobs.source, run_jobs, nullptr, nullptr);
    g_source_attach(g_jobs.source, nullptr);
  }
}

// Checks method, query length, body size, body type, NUL bytes and the number of pairs, and only
// then decodes. Each refusal answers and returns; what passes reaches the handler as one table,
// which dispatch_to_application takes over.
void serve_control(Server& server, SoupServerMessage* msg, const std::string& path) {
  const char* method = soup_server_message_get_method(msg);
  SoupMessageHeaders* resp = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(resp, "Cache-Control", "no-store");
  if (method != SOUP_METHOD_GET && method != SOUP_METHOD_POST) {
    soup_message_headers_replace(resp, "Allow", "GET, POST");
    reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "Method not allowed");
    return;
  }
  std::string why;
  const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
  if (query && strlen(query) > kHttpMaxQueryBytes) {
    reply_text(msg, SOUP_STATUS_REQUEST_URI_TOO_LONG, "Query too long");
    return;
  }
  auto* body = static_cast<RequestBody*>(g_object_get_data(G_OBJECT(msg), kBodyKey));
  if (body && body->too_large) {
    reply_text(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "Request body too large");
    return;
  }
  std::string form;
  if (method == SOUP_METHOD_POST && body && !body->data.empty()) {
    // The type comes without its parameters, so "; charset=UTF-8" after it does not matter. An
    // empty POST body needs no type.
    const char* ctype = soup_message_headers_get_content_type(soup_server_message_get_request_headers(msg), nullptr);
    if (!ctype || g_ascii_strcasecmp(ctype, "application/x-www-form-urlencoded") != 0) {
      reply_text(msg, SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE, "Only form data (application/x-www-form-urlencoded) is taken");
      return;
    }
    form = body->data;
    // The text is handed on as a C string below, where a raw NUL would cut off the rest unseen.
    if (memchr(form.data(), '\0', form.size())) {
      reply_text(msg, SOUP_STATUS_BAD_REQUEST, "Form data with a NUL byte");
      return;
    }
  }
  // Counted on the raw text, before any table is built, and over both sources together: 200 pairs
  // in the query and 57 in the body are refused.
  if (count_pairs(query) + count_pairs(form.c_str()) > kHttpMaxParameters) {
    reply_text(msg, SOUP_STATUS_BAD_REQUEST, "Too many parameters");
    return;
  }
  // Own copies of every pair: the query first, then the form body, whose
  // values win for a key given in both.
  // A %00 would end the decoded text there: "1%00abc" would be taken as 1.
  for (const char* text : {query, form.empty() ? nullptr : form.c_str()}) {
    // "%2500" passes: its '%' is itself escaped, and it decodes to the text "%00".
    if (text && strstr(text, "%00")) {
      reply_text(msg, SOUP_STATUS_BAD_REQUEST, "Parameter with a NUL byte (%00)");
      return;
    }
  }
  GHashTable* params = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const char* text : {query, form.empty() ? nullptr : form.c_str()}) {
    if (!text) continue;
    GHashTable* decoded = soup_form_decode(text);
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, decoded);
    while (g_hash_table_iter_next(&it, &k, &v))
      g_hash_table_replace(params, g_strdup(static_cast<const char*>(k)), g_strdup(v ? static_cast<const char*>(v) : ""));
    g_hash_table_unref(decoded);
  }
  if (!check_pairs(params, why)) {
    g_hash_table_unref(params);
    reply_text(msg, SOUP_STATUS_BAD_REQUEST, why);
    return;
  }

  dispatch_to_application(server, msg, path, method, query ? query : "", query != nullptr, params);
}

// ---- the web page -------------------------------------------------------------

const char* content_type_for(const std::string& name) {
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {{".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
                {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
                {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
                {".ico", "image/x-icon"}, {".txt", "text/plain; charset=utf-8"}};
  for (const auto& t : kTypes)
    if (g_str_has_suffix(name.c_str(), t.ext)) return t.type;
  return "application/octet-stream";
}

// Turns the part of the path after the page prefix into a file of the page folder in two steps:
// the name is judged by its spelling, then the resolved path must still lie inside the folder.
// Both failures give the same 404 as a missing file.
void serve_page_file(const Server& server, SoupServerMessage* msg, const std::string& relative_in) {
  const char* method = soup_server_message_get_method(msg);
  if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "GET, HEAD");
    reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "Method not allowed");
    return;
  }
  const std::string relative = relative_in.empty() ? server.web_page : relative_in;
  // No absolute names, no parent folders, no hidden files, no back-slashes.
  bool bad = relative[0] == '/' || relative.find('\\') != std::string::npos ||
             relative.find('\0') != std::string::npos;
  gchar** parts = g_strsplit(relative.c_str(), "/", -1);
  // An empty part comes from "js//app.js" or a trailing '/'; a part with a leading '.' covers ".."
  // and hidden files alike.
  for (gchar** p = parts; *p; ++p)
    if (!**p || (*p)[0] == '.') bad = true;
  g_strfreev(parts);
  if (bad || server.page_dir.empty()) {
    reply_text(msg, SOUP_STATUS_NOT_FOUND, "Not found");
    return;
  }
  const std::string wanted = server.page_dir + "/" + relative;
  char resolved[PATH_MAX];
  // realpath follows symbolic links, so a link that leads out of the folder fails the prefix test.
  // The '/' must follow at once: with the folder /p/html, /p/html2/a shares the prefix but has '2'
  // there.
  if (!realpath(wanted.c_str(), resolved) || strncmp(resolved, server.page_dir.c_str(), server.page_dir.size()) != 0 ||
      resolved[server.page_dir.size()] != '/' || !g_file_test(resolved, G_FILE_TEST_IS_REGULAR)) {
    reply_text(msg, SOUP_STATUS_NOT_FOUND, "Not found");
    return;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(resolved, &contents, &length, nullptr)) {
    reply_text(msg, SOUP_STATUS_NOT_FOUND, "Not found");
    return;
  }
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Cache-Control", "no-cache");
  // The policy has no 'unsafe-inline', so scripts and styles written into the page itself do not
  // take effect; they have to come as files of this server.
  if (g_str_has_suffix(resolved, ".html"))
    soup_message_headers_replace(h, "Content-Security-Policy",
                                 "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; "
                                 "script-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
                                 "form-action 'self'; base-uri 'none'");
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, content_type_for(resolved), SOUP_MEMORY_TAKE, contents, length);
}

// ---- the metrics ---------------------------------------------------------------

// The platform's metrics, each described here once; the application's
// follow (cam_metrics.h).
struct PlatformMetric {
  MetricInfo info;
  // Called on the server thread for each metrics text, so it must not touch what belongs to the
  // main thread.
  double (*value)();
};
const PlatformMetric kPlatformMetrics[] = {
    {{"ostrel_video_ok", MetricType::kGauge, "1 while the camera's video source delivers frames, 0 while it is lost"},
     [] {
       const video::SourceStatus s = video::source_status();
       return s.open && s.error.empty() ? 1.0 : 0.0;
     }},
    {{"ostrel_mqtt_connected", MetricType::kGauge,
      "1 while connected to the ward's MQTT broker, 0 otherwise (and without a broker)"},
     [] { return event_mqtt_connected() ? 1.0 : 0.0; }},
};

// Server thread.
std::string metrics_text() {
  MetricsText out;
  for (const PlatformMetric& m : kPlatformMetrics) {
    out.family(m.info);
    out.sample(m.value());
  }
  write_application_metrics(out);
  return out.text();
}

// ---- routing ------------------------------------------------------------------

// The server thread uses only the server it was given: g_server belongs to
// the main thread and is set once the server already answers.
void on_request(SoupServer* server, SoupServerMessage* msg, const char* path_c, GHashTable*, gpointer data) {
  Server& s = *static_cast<Server*>(data);
  const std::string path = path_c ? path_c : "/";
  // Tested before the page prefix, which the control path also starts with; the other way round it
  // would be looked up as a file.
  if (path == s.control_path) {
    serve_control(s, msg, path);
    return;
  }
  // "/app/ostrel" without its slash is sent on as well, as relative links of the page would
  // otherwise resolve against /app/.
  if (path == "/" || path + "/" == s.page_prefix) {
    soup_server_message_set_redirect(msg, SOUP_STATUS_FOUND, s.page_prefix.c_str());
    return;
  }
  if (g_str_has_prefix(path.c_str(), s.page_prefix.c_str())) {
    serve_page_file(s, msg, path.substr(s.page_prefix.size()));
    return;
  }
  if (serve_platform_path(server, msg, path)) return;
  reply_text(msg, SOUP_STATUS_NOT_FOUND, "Not found");
}

// ---- the package manifest ---------------------------------------------------------

bool read_manifest(const std::string& package_dir, std::string& control_path, std::string& web_page,
                   std::string& error) {
  // No separator is added, so package_dir has to end in '/'.
  const std::string file = package_dir + "manifest.json";
  g_autoptr(JsonParser) parser = json_parser_new();
  GError* err = nullptr;
  if (!json_parser_load_from_file(parser, file.c_str(), &err)) {
    error = "cannot read the package manifest " + file + ": " + err->message;
    g_error_free(err);
    return false;
  }
  JsonNode* root = json_parser_get_root(parser);
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) {
    error = "the package manifest " + file + " is not a JSON object";
    return false;
  }
  JsonObject* obj = json_node_get_object(root);
  const char* cp = json_object_has_member(obj, "controlPath") ? json_object_get_string_member(obj, "controlPath") : nullptr;
  const char* wp = json_object_has_member(obj, "webPage") ? json_object_get_string_member(obj, "webPage") : nullptr;
  // "/app/name/", "app/x.cgi" and "/app/../x" all fail here. The two outputs are written only
  // after this test, so a failure leaves them alone.
  if (!cp || cp[0] != '/' || strstr(cp, "..") || strpbrk(cp, "?#% \t\r\n") || g_str_has_suffix(cp, "/")) {
    error = "the package manifest " + file + " has no usable \"controlPath\" (an absolute path such as /app/name/control.cgi)";
    return false;
  }
  control_path = cp;
  web_page = (wp && *wp && !strchr(wp, '/') && wp[0] != '.') ? wp : "index.html";
  return true;
}

// The whole life of the server, on its own thread with its own context.
void server_thread(Server* s, std::promise<std::string>& started) {
  // Makes s->context the default of this thread, so that libsoup's sources and those of
  // add_timeout_ms attach to it and not to the application's main loop.
  g_main_context_push_thread_default(s->context);
  std::string error;
  std::unique_ptr<HttpService> http = HttpService::start(s->options, error);
  if (!http) {
    g_main_context_pop_thread_default(s->context);
    started.set_value(error);
    return;
  }
  s->http = std::move(http);
  s->port = s->http->port();
  s->redirect_port = s->http->redirect_port();
  g_signal_connect(s->http->soup(), "request-started", G_CALLBACK(on_request_started), nullptr);
  soup_server_add_handler(s->http->soup(), nullptr, on_request, s, nullptr);
  g_http = s->http.get();
  // Comes after the ports and handlers are set, because start_server goes on to use them as soon
  // as it wakes.
  started.set_value(std::string());

  g_main_loop_run(s->loop);

  // Stopping: no new connections, every stream ended, every connection closed.
  s->http->stop_listening();
  close_platform_streams();
  // From here nothing new can be posted; the loop below runs what is already due, without
  // blocking, before http is destroyed.
  s->to_server->close();
  while (g_main_context_iteration(s->context, FALSE)) {
  }
  g_http = nullptr;
  s->http.reset();
  g_main_context_pop_thread_default(s->context);
}

// Returns true with the server listening, or false with error set and g_server still null. The
// checks come before the contexts and the thread are made, so their early returns have only the
// unique_ptr to release.
bool start_server(std::string& error) {
  const DeviceProfile& profile = device_profile_or_exit();
  auto s = std::make_unique<Server>();
  if (!read_manifest(profile.package_dir, s->control_path, s->web_page, error)) return false;
  // "/app/ostrel/control.cgi" has its last '/' at index 11, so the prefix is the first 12
  // characters, "/app/ostrel/".
  s->page_prefix = s->control_path.substr(0, s->control_path.rfind('/') + 1);
  // With "/" as prefix the page would claim the platform's own paths too, and the redirect of "/"
  // would lead to itself.
  if (s->page_prefix == "/") {
    error = "the control path must lie in a folder of its own (/app/name/control.cgi)";
    return false;
  }
  char resolved[PATH_MAX];
  const std::string page_dir = profile.package_dir + kHttpPageFolder;
  if (realpath(page_dir.c_str(), resolved) && g_file_test(resolved, G_FILE_TEST_IS_DIR))
    s->page_dir = resolved;
  else
    syslog(LOG_ERR, "cam_http: the web page folder %s is missing; only the control path is served", page_dir.c_str());

  std::string login_error;
  const HttpCredentials logins =
      HttpCredentials::load_or_create(profile.http.credentials_file, profile.http.realm, login_error);
  if (logins.empty())
    syslog(LOG_ERR, "cam_http: %s; every request is refused until a login is set up (ostrel-http-passwd)",
           login_error.c_str());

  std::string address = profile.http.address == "localhost" ? "127.0.0.1" : profile.http.address;
  if (GInetAddress* inet = g_inet_address_new_from_string(address.c_str()))
    g_object_unref(inet);
  else {
    error = "the HTTP address \"" + profile.http.address + "\" of the device profile is not an IP address";
    return false;
  }

  HttpServiceOptions& o = s->options;
  o.address = address;
  o.port = profile.http.tls() ? profile.http.https_port : profile.http.port;
  if (profile.http.tls()) {
    o.tls_certificate = profile.http.tls_certificate;
    o.tls_key = profile.http.tls_key;
    o.redirect_port = profile.http.port;
  }
  o.metrics.serve = true;
  o.metrics.token_file = profile.metrics.token_file;
  o.metrics.text = metrics_text;
  o.server_header = "ostrel-camera";
  o.log_name = "cam_http";
  o.limits = g_limits;
  o.login.credentials_file = profile.http.credentials_file;
  o.login.realm = profile.http.realm;
  o.login.basic_on_loopback = true;
  o.login.log_name = "cam_http";
  // The page's own files may be opened from a link; everything else only
  // from the page or a tool.
  o.login.same_origin_needed = [prefix = s->page_prefix, control = s->control_path](SoupServerMessage*,
                                                                                               const char* path) {
    // So "/app/ostrel/index.html" gives false, while the control path and "/platform/events" give
    // true. The control path is named apart because it lies under the prefix.
    return path == control || !g_str_has_prefix(path, prefix.c_str());
  };

  s->context = g_main_context_new();
  s->loop = g_main_loop_new(s->context, FALSE);
  s->to_server = std::make_shared<ContextPost>(s->context);
  s->to_main = std::make_shared<ContextPost>(g_main_context_default());
  {
    std::lock_guard<std::mutex> lock(g_jobs.mutex);
    g_jobs.closed = false;
  }
  std::promise<std::string> started;
  std::future<std::string> result = started.get_future();
  Server* raw = s.get();
  platform_paths_start(s->to_server, s->to_main);
  s->thread = std::thread([raw, &started] { server_thread(raw, started); });
  error = result.get();
  if (!error.empty()) {
    s->thread.join();
    platform_paths_stop();
    s->to_server->close();
    s->to_main->close();
    g_main_loop_unref(s->loop);
    g_main_context_unref(s->context);
    return false;
  }
  s->url = s->http->url();
  syslog(LOG_INFO, "cam_http: listening on %s%s (control path %s)", s->url.c_str(), s->page_prefix.c_str(),
         s->control_path.c_str());
  if (s->redirect_port)
    syslog(LOG_INFO, "cam_http: plain HTTP on port %d redirects to %s", s->redirect_port, s->url.c_str());
  g_server = s.release();
  return true;
}

// The order matters: close the queue, answer what waited, let the server thread end, and only then
// release the contexts and the Server that thread used.
void stop_server() {
  if (!g_server) return;
  Server* s = g_server;
  // Control requests that have not reached the handler get their answer.
  std::deque<ControlJob*> waiting;
  {
    std::lock_guard<std::mutex> lock(g_jobs.mutex);
    // Set in the same locked step as the swap, so a job is either in waiting or refused by
    // dispatch_to_application.
    g_jobs.closed = true;
    waiting.swap(g_jobs.jobs);
    if (g_jobs.source) {
      g_source_destroy(g_jobs.source);
      g_source_unref(g_jobs.source);
      g_jobs.source = nullptr;
    }
  }
  for (ControlJob* job : waiting) {
    job->outcome = ControlJob::Outcome::kNoHandler;
    s->to_server->post([job] { finish_job(job); });
  }
  GMainLoop* loop = s->loop;
  // Posted rather than called: a quit that came before g_main_loop_run would be lost. It also
  // queues behind the finish_job calls above, at the same priority.
  s->to_server->post([loop] { g_main_loop_quit(loop); });
  s->thread.join();
  platform_paths_stop();
  s->to_main->close();
  g_main_loop_unref(s->loop);
  g_main_context_unref(s->context);
  delete s;
  g_server = nullptr;
}
}  // namespace

void http_server_set_limits(const HttpLimits& limits) { g_limits = limits; }

std::size_t http_server_open_connections() {
  HttpService* http = g_http.load();
  return http ? http->open_connections() : 0;
}

// These four read g_server without a lock and are for the main thread.
int http_server_port() { return g_server ? g_server->port : 0; }
int http_server_redirect_port() { return g_server ? g_server->redirect_port : 0; }
std::string http_server_url() { return g_server ? g_server->url : std::string(); }
std::string http_control_path() { return g_server ? g_server->control_path : std::string(); }

namespace http_detail {

// Hands fn to the thread that runs m_ctx. The lock is held until the source is attached, so after
// close() returns no further source reaches the context; those attached before can still run.
void ContextPost::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_closed) return;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, m_ctx);
  g_source_unref(source);
}

void ContextPost::close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closed = true;
}

// Unlike g_timeout_add, which uses the default context, this follows the calling thread's. The id
// means something only in that context, so remove_timeout has to be called on the same thread.
guint add_timeout_ms(guint interval_ms, GSourceFunc fn, gpointer data) {
  GSource* source = g_timeout_source_new(interval_ms);
  g_source_set_callback(source, fn, data, nullptr);
  const guint id = g_source_attach(source, g_main_context_get_thread_default());
  g_source_unref(source);
  return id;
}

GSocket* socket_of(SoupServerMessage* msg) {
  HttpService* http = g_http.load();
  return http ? http->socket_of(msg) : nullptr;
}

void remove_timeout(guint id) {
  if (GSource* source = g_main_context_find_source_by_id(g_main_context_get_thread_default(), id))
    g_source_destroy(source);
}

void reply_text(SoupServerMessage* msg, guint status, const std::string& text) {
  soup_server_message_set_status(msg, status, nullptr);
  const std::string body = text + "\n";
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, body.data(), body.size());
}

}  // namespace http_detail
}  // namespace camplatform

using namespace camplatform;

CamHttpHandler* cam_http_handler_new(CamHttpRequestFunc handler, gpointer user_data) {
  if (!handler) {
    syslog(LOG_ERR, "cam_http_handler_new: no handler given");
    return nullptr;
  }
  if (g_server && g_server->handler) {
    syslog(LOG_ERR, "cam_http_handler_new: a handler is registered already");
    return nullptr;
  }
  if (!g_server) {
    std::string error;
    if (!start_server(error)) {
      syslog(LOG_ERR, "cam_http_handler_new: %s", error.c_str());
      return nullptr;
    }
  }
  auto* h = new CamHttpHandler{handler, user_data};
  // Requests may be in the queue already, but run_jobs cannot take them before the main loop runs
  // again, with the handler in place.
  g_server->handler = h;
  return h;
}

// Accepts null. Freeing the registered handler stops the server and joins its thread, so the call
// can block for as long as the shutdown takes.
void cam_http_handler_free(CamHttpHandler* handler) {
  if (!handler) return;
  if (g_server && g_server->handler == handler) {
    g_server->handler = nullptr;
    stop_server();
  }
  delete handler;
}
