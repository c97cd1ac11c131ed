// The station's alarms to receivers outside the ward (alert managers,
// pagers): an HTTP POST of one JSON notice per alarm start, end,
// acknowledgement, undo and escalation, signed with HMAC-SHA256 of the body
// under a shared secret. Delivered at least once: each notice waits as a
// file in the queue folder until its receiver answered 2xx, is retried with
// a back-off of 1 s doubling up to 5 min, and is taken up again after a
// restart. One notice in flight per receiver, in order. Runs on the main
// loop with libsoup's asynchronous client: a slow receiver holds up nothing
// else.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ward {

class Webhooks {
 public:
  // What a notice is about, for the history.
  struct Subject {
    std::string camera_id, room, event, alarm_id;
  };
  // kind "delivered" or "undelivered"; receiver names the URL (without its
  // query or login) and, when undelivered, why.
  using Record = std::function<void(const char* kind, const Subject&, const std::string& receiver)>;

  // The signature header: "sha256=" and the hex HMAC of the body.
  static constexpr const char* kSignatureHeader = "X-Ostrel-Signature";
  static constexpr gint64 kMaxBackoffUs = 300 * G_USEC_PER_SEC;

  Webhooks();
  ~Webhooks();
  // Reads the secret and the queue left from before; false with why.
  bool start(std::vector<std::string> urls, std::vector<std::string> escalation_urls, const std::string& secret_file,
             const std::string& queue_dir, Record record, std::string& why);
  // A notice to every receiver (escalation: also to the escalation list).
  void send(const std::string& body, const Subject& subject, bool escalation);
  // Notices not delivered yet, over all receivers.
  size_t waiting() const;
  // The HMAC-SHA256 signature of body under secret, as in the header.
  static std::string sign(const std::string& secret, const std::string& body);
  // url without query, fragment or login: what the history and log show.
  static std::string shown(const std::string& url);

 private:
  struct Job {
    std::string file, url, body;
    Subject subject;
    int attempts = 0;
  };
  struct Receiver {
    std::string url;
    std::deque<Job> queue;
    bool busy = false;
    guint timer = 0;
    Webhooks* owner = nullptr;
    gint64 backoff_us = 0;
  };
  void enqueue(Receiver& r, Job job, bool store);
  void pump(Receiver& r);
  void done(Receiver& r, SoupMessage* msg, GBytes* reply, GError* error);
  static void on_sent(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean on_retry(gpointer data);
  Receiver& receiver(const std::string& url);

  std::vector<std::string> m_urls, m_escalation_urls;
  std::string m_secret, m_dir;
  Record m_record;
  SoupSession* m_session = nullptr;
  GCancellable* m_cancel = nullptr;
  std::map<std::string, std::unique_ptr<Receiver>> m_receivers;
  guint64 m_seq = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace ward
