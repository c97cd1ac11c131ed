// Pieces shared by the parts of the web server.
//
// The server runs on a thread of its own with its own GMainContext; the
// application's handler runs on the application's main loop. Functions below
// say which thread they belong to.
#pragma once

#include <libsoup/soup.h>

#include "platform/http/http_metrics.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace camplatform::http_detail {

// Hands functions to the thread that turns one main context. After close()
// nothing more is handed over (what is given is dropped).
class ContextPost {
 public:
  explicit ContextPost(GMainContext* ctx) : m_ctx(g_main_context_ref(ctx)) {}
  ~ContextPost() { g_main_context_unref(m_ctx); }
  ContextPost(const ContextPost&) = delete;
  ContextPost& operator=(const ContextPost&) = delete;

  void post(std::function<void()> fn);
  void close();
  GMainContext* context() const { return m_ctx; }

 private:
  std::mutex m_mutex;
  GMainContext* m_ctx;
  bool m_closed = false;
};

// A source on the calling thread's default context (server thread).
guint add_timeout_ms(guint interval_ms, GSourceFunc fn, gpointer data);
void remove_timeout(guint id);

// Server thread: the socket of the connection a request came on (NULL when
// it is not known).
GSocket* socket_of(SoupServerMessage* msg);

// A short plain-text reply with status code and message.
void reply_text(SoupServerMessage* msg, guint status, const std::string& text);

// Server thread. Serves the overlay streams and the events under /platform/.
// False when path is not one of them.
bool serve_platform_path(SoupServer* server, SoupServerMessage* msg, const std::string& path);

// Main thread, before the server serves: the overlay pictures and event
// changes are passed to the server thread through to_server; to_main runs
// the few things that must happen on the main loop (encoding a picture no
// one asked for before).
void platform_paths_start(std::shared_ptr<ContextPost> to_server, std::shared_ptr<ContextPost> to_main);
// Main thread, after the server thread ended.
void platform_paths_stop();

// Server thread: ends every open stream of events or pictures.
void close_platform_streams();

// Any thread: the application's metrics (cam_metrics.h), each family after
// the other.
void write_application_metrics(MetricsText& out);

}  // namespace camplatform::http_detail
