/*
 * Notices become jobs in one queue per distinct URL, and each queue is drained one POST at a time.
 * send() passes a job through enqueue(), which stores it on disk and calls pump(); pump() posts
 * the front job and on_sent() hands the outcome to done(). A 2xx answer removes the job and pumps
 * again, while a failure sets a timer whose on_retry() pumps later. The front job stays queued
 * while in flight, so busy and timer decide whether pump() may act. start() has to succeed first
 * with some URL configured, as send() does nothing without a session.
 */
#include "ward/ward_webhooks.h"

#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ward {
namespace {

constexpr guint kTimeoutSeconds = 10;
constexpr gint64 kFirstBackoffUs = G_USEC_PER_SEC;

// A request in flight; its receiver may be gone when it answers.
struct Pending {
  // Expires with the Webhooks object, which holds the lasting strong reference in m_alive;
  // receiver may be used only while this can be locked.
  std::weak_ptr<bool> alive;
  void* receiver = nullptr;
  // Holds the reference from soup_message_new(), given back in on_sent().
  SoupMessage* msg = nullptr;
};

// The body is stored as a JSON string, not as a nested object, so that it is read back as the same
// text. The member names must match those start() reads.
std::string job_json(const std::string& url, const std::string& body, const Webhooks::Subject& s) {
  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "url");
  json_builder_add_string_value(b, url.c_str());
  json_builder_set_member_name(b, "body");
  json_builder_add_string_value(b, body.c_str());
  json_builder_set_member_name(b, "camera_id");
  json_builder_add_string_value(b, s.camera_id.c_str());
  json_builder_set_member_name(b, "room");
  json_builder_add_string_value(b, s.room.c_str());
  json_builder_set_member_name(b, "event");
  json_builder_add_string_value(b, s.event.c_str());
  json_builder_set_member_name(b, "alarm_id");
  json_builder_add_string_value(b, s.alarm_id.c_str());
  json_builder_end_object(b);
  g_autoptr(JsonGenerator) g = json_generator_new();
  g_autoptr(JsonNode) root = json_builder_get_root(b);
  json_generator_set_root(g, root);
  g_autofree gchar* text = json_generator_to_data(g, nullptr);
  return text;
}

// A missing member, or one without a string, becomes empty, since a std::string must not be built
// from null.
std::string member(JsonObject* o, const char* name) {
  const char* v = json_object_has_member(o, name) ? json_object_get_string_member(o, name) : nullptr;
  return v ? v : "";
}

}  // namespace

Webhooks::Webhooks() = default;

// The timers go first because they hold raw Receiver pointers. Cancelled requests still call
// on_sent() from the main loop later; by then m_alive is gone and only the request's own memory is
// freed. Files of undelivered jobs stay for the next start.
Webhooks::~Webhooks() {
  for (auto& [url, r] : m_receivers)
    if (r->timer) g_source_remove(r->timer);
  if (m_cancel) {
    g_cancellable_cancel(m_cancel);
    g_object_unref(m_cancel);
  }
  if (m_session) g_object_unref(m_session);
}

// The result is 71 characters long: the 7 of "sha256=" and 64 hex digits.
std::string Webhooks::sign(const std::string& secret, const std::string& body) {
  g_autofree gchar* hex = g_compute_hmac_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(secret.data()),
                                                  secret.size(), reinterpret_cast<const guchar*>(body.data()),
                                                  body.size());
  return std::string("sha256=") + hex;
}

std::string Webhooks::shown(const std::string& url) {
  g_autoptr(GUri) u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return "(not a URL)";
  g_autofree gchar* text = g_uri_join(G_URI_FLAGS_NONE, g_uri_get_scheme(u), nullptr, g_uri_get_host(u),
                                      g_uri_get_port(u), g_uri_get_path(u), nullptr, nullptr);
  return text;
}

bool Webhooks::start(std::vector<std::string> urls, std::vector<std::string> escalation_urls,
                     const std::string& secret_file, const std::string& queue_dir, Record record, std::string& why) {
  m_urls = std::move(urls);
  m_escalation_urls = std::move(escalation_urls);
  m_dir = queue_dir;
  m_record = std::move(record);
  // Without receivers no secret is needed; m_session stays null, which turns send() off.
  if (m_urls.empty() && m_escalation_urls.empty()) return true;
  gchar* text = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  if (!g_file_get_contents(secret_file.c_str(), &text, &len, &err)) {
    why = "webhooks: the secret cannot be read: " + std::string(err->message);
    g_error_free(err);
    return false;
  }
  // Trailing line ends are cut before the length check and before signing, because HMAC counts
  // each byte: a key with the newline would give other signatures.
  m_secret.assign(text, len);
  g_free(text);
  while (!m_secret.empty() && (m_secret.back() == '\n' || m_secret.back() == '\r')) m_secret.pop_back();
  if (m_secret.size() < 16) {
    why = "webhooks: the secret in " + secret_file + " must be at least 16 characters";
    return false;
  }
  if (g_mkdir_with_parents(m_dir.c_str(), 0700) != 0) {
    why = "webhooks: cannot create " + m_dir + ": " + g_strerror(errno);
    return false;
  }
  // Made only after the secret and the folder have passed, so a failed start leaves send() turned
  // off.
  m_session = soup_session_new_with_options("timeout", kTimeoutSeconds, "idle-timeout", 30, "user-agent",
                                            "ostrel-ward", nullptr);
  m_cancel = g_cancellable_new();

  // The queue left from before, in the order it was made.
  std::vector<std::string> names;
  if (GDir* d = g_dir_open(m_dir.c_str(), 0, nullptr)) {
    while (const char* n = g_dir_read_name(d))
      if (g_str_has_suffix(n, ".json")) names.emplace_back(n);
    g_dir_close(d);
  }
  // Folder order is arbitrary; the names are zero-padded, so sorting them as text sorts them by
  // number.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string path = m_dir + "/" + n;
    // Parsing stops at the dot, so 00000000000000000007.json gives 7 and the next notice gets 8.
    // Unreadable files count too, as this comes before the parse.
    m_seq = std::max<guint64>(m_seq, g_ascii_strtoull(n.c_str(), nullptr, 10));
    g_autoptr(JsonParser) p = json_parser_new();
    JsonNode* root = json_parser_load_from_file(p, path.c_str(), nullptr) ? json_parser_get_root(p) : nullptr;
    if (!root || !JSON_NODE_HOLDS_OBJECT(root)) {
      syslog(LOG_ERR, "webhooks: queued notice %s is not readable; kept aside as %s.bad", path.c_str(), path.c_str());
      g_rename(path.c_str(), (path + ".bad").c_str());
      continue;
    }
    JsonObject* o = json_node_get_object(root);
    Job job{path, member(o, "url"), member(o, "body"),
            {member(o, "camera_id"), member(o, "room"), member(o, "event"), member(o, "alarm_id")}, 0};
    enqueue(receiver(job.url), std::move(job), false);
  }
  if (!names.empty()) syslog(LOG_INFO, "webhooks: %zu notices from before to deliver", waiting());
  return true;
}

// Timers and Pending keep the address of the result, so an entry must not be erased or replaced
// while either is outstanding.
Webhooks::Receiver& Webhooks::receiver(const std::string& url) {
  auto& r = m_receivers[url];
  if (!r) {
    r = std::make_unique<Receiver>();
    r->url = url;
    r->owner = this;
  }
  return *r;
}

// Includes notices in flight or backing off, as they leave the queue only in done() or when pump()
// drops them.
size_t Webhooks::waiting() const {
  size_t n = 0;
  for (const auto& [url, r] : m_receivers) n += r->queue.size();
  return n;
}

void Webhooks::send(const std::string& body, const Subject& subject, bool escalation) {
  if (!m_session) return;
  // A URL in both lists gets one copy: with {A, B} and escalation list {B, C}, an escalation goes
  // to A, B and C.
  std::vector<std::string> to = m_urls;
  if (escalation)
    for (const std::string& u : m_escalation_urls)
      if (std::find(to.begin(), to.end(), u) == to.end()) to.push_back(u);
  for (const std::string& url : to) enqueue(receiver(url), Job{"", url, body, subject, 0}, true);
}

// store is false for jobs read back from disk, which already have their file. A job with an empty
// file name lives in memory only.
void Webhooks::enqueue(Receiver& r, Job job, bool store) {
  if (store) {
    char name[32];
    // Twenty digits hold the largest 64-bit number, so text order stays number order.
    g_snprintf(name, sizeof name, "%020" G_GUINT64_FORMAT ".json", ++m_seq);
    job.file = m_dir + "/" + name;
    GError* err = nullptr;
    const std::string text = job_json(job.url, job.body, job.subject);
    if (!g_file_set_contents_full(job.file.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &err)) {
      // Still sent from memory; only a restart before delivery would lose it.
      syslog(LOG_ERR, "webhooks: notice of %s for %s not queued on disk: %s", job.subject.event.c_str(),
             shown(job.url).c_str(), err->message);
      g_error_free(err);
      job.file.clear();
    }
  }
  r.queue.push_back(std::move(job));
  pump(r);
}

void Webhooks::pump(Receiver& r) {
  // A running timer also blocks newly queued notices, so they cannot cut the back-off short or
  // overtake the front job.
  if (r.busy || r.timer || r.queue.empty()) return;
  Job& job = r.queue.front();
  SoupMessage* msg = soup_message_new("POST", job.url.c_str());
  if (!msg) {
    syslog(LOG_ERR, "webhooks: %s is not a URL; notice dropped", shown(job.url).c_str());
    // Retrying could not help and would block the queue. job refers into the queue, so it is used
    // up before pop_front().
    m_record("undelivered", job.subject, shown(job.url) + ": not a URL");
    if (!job.file.empty()) g_unlink(job.file.c_str());
    r.queue.pop_front();
    pump(r);
    return;
  }
  g_autoptr(GBytes) body = g_bytes_new(job.body.data(), job.body.size());
  soup_message_set_request_body_from_bytes(msg, "application/json", body);
  // Signed anew for each attempt, over the same bytes as are sent; a notice from before a restart
  // gets the secret read at this start.
  soup_message_headers_replace(soup_message_get_request_headers(msg), kSignatureHeader,
                               sign(m_secret, job.body).c_str());
  r.busy = true;
  ++job.attempts;
  auto* pending = new Pending{m_alive, &r, msg};
  soup_session_send_and_read_async(m_session, msg, G_PRIORITY_DEFAULT, m_cancel, on_sent, pending);
}

void Webhooks::on_sent(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  GBytes* reply = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
  // Without the lock the receiver pointer may dangle, so the outcome is dropped; the cleanup below
  // runs either way.
  if (auto alive = pending->alive.lock()) {
    auto* r = static_cast<Receiver*>(pending->receiver);
    r->owner->done(*r, pending->msg, reply, error);
  }
  if (reply) g_bytes_unref(reply);
  if (error) g_error_free(error);
  g_object_unref(pending->msg);
  delete pending;
}

void Webhooks::done(Receiver& r, SoupMessage* msg, GBytes*, GError* error) {
  // Cleared first, or the pump() below would return at once. The front is still the job that was
  // posted, since new ones join at the back.
  r.busy = false;
  Job& job = r.queue.front();
  const guint status = soup_message_get_status(msg);
  if (!error && status >= 200 && status < 300) {
    m_record("delivered", job.subject, shown(job.url));
    // The file goes only after the answer, so a crash in between sends the notice again: at least
    // once, not exactly once.
    if (!job.file.empty()) g_unlink(job.file.c_str());
    r.queue.pop_front();
    r.backoff_us = 0;
    pump(r);
    return;
  }
  const std::string why = error ? std::string(error->message) : "HTTP " + std::to_string(status);
  // The waits run 1, 2, 4 up to 256 s, then 300 s from the tenth failure in a row. They belong to
  // the receiver, not the job, and a delivery resets them.
  r.backoff_us = r.backoff_us ? std::min(r.backoff_us * 2, kMaxBackoffUs) : kFirstBackoffUs;
  syslog(LOG_WARNING, "webhooks: %s of %s not delivered to %s (attempt %d): %s; again in %lld s",
         job.subject.event.c_str(), job.subject.room.c_str(), shown(job.url).c_str(), job.attempts, why.c_str(),
         static_cast<long long>(r.backoff_us / G_USEC_PER_SEC));
  m_record("undelivered", job.subject, shown(job.url) + ": " + why);
  r.timer = g_timeout_add(static_cast<guint>(r.backoff_us / 1000), on_retry, &r);
}

gboolean Webhooks::on_retry(gpointer data) {
  auto* r = static_cast<Receiver*>(data);
  // Cleared before pump(), which does nothing while a timer is set; the destructor must not remove
  // a finished source either.
  r->timer = 0;
  r->owner->pump(*r);
  return G_SOURCE_REMOVE;
}

}  // namespace ward
