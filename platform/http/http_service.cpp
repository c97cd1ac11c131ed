#include "platform/http/http_service.h"

#include <netinet/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace camplatform {
namespace {

// Connections taken in one turn of the loop; more wait for the next turn.
constexpr int kAcceptsPerTurn = 64;
// After a failed accept (no descriptors, no memory) the next try waits this
// long, doubling up to the longest.
constexpr guint kRetryFirstMs = 100;
constexpr guint kRetryLongestMs = 2000;
// Refused connections are logged at most once in this long, with a count.
constexpr gint64 kRefusalLogUs = 60 * G_USEC_PER_SEC;

std::string ip_of(GSocketAddress* a) {
  if (!a || !G_IS_INET_SOCKET_ADDRESS(a)) return {};
  gchar* ip = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(a)));
  std::string out = ip;
  g_free(ip);
  return out;
}

}  // namespace

struct HttpService::Impl {
  // One taken connection, as long as libsoup keeps it open.
  struct Connection {
    GSocketConnection* stream = nullptr;  // referenced
    GSocket* socket = nullptr;            // the stream's
    std::string address;                  // the client's IP address
    gint64 waiting_since_us = 0;          // waiting for a request's headers since
    bool waiting = true;                  // false: a request is being answered
    bool shut = false;                    // shut down by the server
    guint64 acked = 0;                    // bytes the client acknowledged
    gint64 moved_us = 0;                  // when that last grew, or nothing was on its way
  };

  HttpServiceOptions opt;
  GMainContext* context = nullptr;  // referenced
  SoupServer* soup = nullptr;
  HttpLogin* login = nullptr;
  GSocket* listener = nullptr;
  GSource* accept_source = nullptr;
  GSource* retry_source = nullptr;
  GSource* sweep_source = nullptr;
  guint retry_ms = kRetryFirstMs;
  gint64 accept_failing_since_us = 0;  // 0: accepting
  int port = 0;
  std::string url;
  // By the remote address object the connection was handed to libsoup
  // with: libsoup gives the same object back with each of its requests.
  std::map<GSocketAddress*, Connection> connections;
  std::atomic<std::size_t> open{0};
  // Connections refused or ended since the last line about them.
  enum Drop { kBusy, kIdle, kStalled };
  gint64 drop_logged_us = 0;
  std::size_t dropped[3] = {0, 0, 0};

  void log(int priority, const std::string& text) const {
    syslog(priority, "%s: %s", opt.log_name.c_str(), text.c_str());
  }

  GSource* attach(GSource* source, GSourceFunc fn) {
    g_source_set_callback(source, fn, this, nullptr);
    g_source_attach(source, context);
    return source;
  }
  static void drop(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }

  // ---- taking connections ----------------------------------------------------

  void listen_again() {
    if (!accept_source && listener)
      accept_source = attach(g_socket_create_source(listener, G_IO_IN, nullptr), G_SOURCE_FUNC(on_acceptable));
  }

  static gboolean on_retry(gpointer self) {
    auto* m = static_cast<Impl*>(self);
    g_source_unref(m->retry_source);
    m->retry_source = nullptr;
    m->listen_again();
    return G_SOURCE_REMOVE;
  }

  // An accept failed for want of something the process has too little of:
  // the queue keeps the clients while the server pauses.
  void accept_failed(const GError* err) {
    const bool fds = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES);
    if (!accept_failing_since_us) {
      accept_failing_since_us = g_get_monotonic_time();
      log(LOG_ERR, std::string("cannot take connections: ") + (fds ? "out of descriptors (" : "") + err->message +
                       (fds ? ")" : "") + "; they wait in the queue and are taken when it is possible again");
    }
    drop(accept_source);
    if (!retry_source) retry_source = attach(g_timeout_source_new(retry_ms), on_retry);
    retry_ms = std::min(retry_ms * 2, kRetryLongestMs);
  }

  void accepting_again() {
    if (!accept_failing_since_us) return;
    const gint64 secs = (g_get_monotonic_time() - accept_failing_since_us + G_USEC_PER_SEC / 2) / G_USEC_PER_SEC;
    log(LOG_NOTICE, "taking connections again after " + std::to_string(secs) + " s");
    accept_failing_since_us = 0;
    retry_ms = kRetryFirstMs;
  }

  static gboolean on_acceptable(GSocket*, GIOCondition, gpointer self) {
    auto* m = static_cast<Impl*>(self);
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      GError* err = nullptr;
      GSocket* s = g_socket_accept(m->listener, nullptr, &err);
      if (!s) {
        const bool none = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        if (!none) m->accept_failed(err);
        g_error_free(err);
        return none ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      }
      m->accepting_again();
      m->take(s);
      g_object_unref(s);
    }
    return G_SOURCE_CONTINUE;
  }

  // Logged at once, then at most once a minute with the counts.
  void note(Drop kind, const std::string& address) {
    dropped[kind]++;
    const gint64 now = g_get_monotonic_time();
    if (drop_logged_us && now - drop_logged_us < kRefusalLogUs) return;
    std::string text;
    auto add = [&](std::size_t n, const std::string& what) {
      if (n) text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(dropped[kBusy], "refused (503) over the limit of " + std::to_string(opt.limits.max_connections) + " connections");
    add(dropped[kIdle], "idle ones closed (over " + std::to_string(opt.limits.max_idle_per_address) +
                            " from one address, or to make room)");
    add(dropped[kStalled], "ended after " + std::to_string(opt.limits.stall_seconds) +
                               " s in which the client took nothing sent to it");
    text += " (the last from " + address + ")";
    if (drop_logged_us) text += " in the last minute";
    log(LOG_WARNING, "connections " + text);
    drop_logged_us = now;
    dropped[kBusy] = dropped[kIdle] = dropped[kStalled] = 0;
  }

  // A connection over a limit is told so at once and closed.
  static void refuse(GSocket* s) {
    static const char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
        "Connection: close\r\nContent-Length: 34\r\n\r\nToo many connections; try again.\r\n";
    g_socket_set_blocking(s, FALSE);
    // What the client sent already is read first, so that closing does not
    // reset the connection before the answer arrives.
    char sink[4096];
    for (int i = 0; i < 16 && g_socket_receive(s, sink, sizeof sink, nullptr, nullptr) > 0; ++i) {
    }
    g_socket_send(s, kBusy, sizeof kBusy - 1, nullptr, nullptr);
    g_socket_shutdown(s, FALSE, TRUE, nullptr);
    g_socket_close(s, nullptr);
  }

  void take(GSocket* s) {
    // A connection its client reset before it was taken has no remote
    // address any more: there is no one to answer.
    GSocketAddress* remote = g_socket_get_remote_address(s, nullptr);
    GSocketAddress* local = remote ? g_socket_get_local_address(s, nullptr) : nullptr;
    if (!remote || !local) {
      g_socket_close(s, nullptr);
      if (remote) g_object_unref(remote);
      return;
    }
    forget_closed();
    const std::string address = ip_of(remote);
    if (live() >= opt.limits.max_connections && !make_room()) {
      note(kBusy, address);
      refuse(s);
      g_object_unref(remote);
      g_object_unref(local);
      return;
    }
    // No progress in either direction for this long ends the connection.
    g_socket_set_timeout(s, opt.limits.stall_seconds);
    Connection c;
    c.stream = g_socket_connection_factory_create_connection(s);
    c.socket = s;
    c.address = address;
    c.waiting_since_us = c.moved_us = g_get_monotonic_time();
    // Known before libsoup reads from it (it may answer a first request at once).
    connections[remote] = c;
    open = connections.size();
    GError* err = nullptr;
    if (!soup_server_accept_iostream(soup, G_IO_STREAM(c.stream), local, remote, &err)) {
      log(LOG_WARNING, std::string("a connection could not be taken: ") + (err ? err->message : "unknown error"));
      if (err) g_error_free(err);
      g_io_stream_close(G_IO_STREAM(c.stream), nullptr, nullptr);
    }
    g_object_unref(local);
  }

  // ---- the connections taken ---------------------------------------------------

  // One the server shut down takes no place any more, although libsoup may
  // not have let it go yet.
  std::size_t live() const {
    return static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(), [](const auto& kv) { return !kv.second.shut; }));
  }

  bool idle(const Connection& c, gint64 now) const {
    return !c.shut && c.waiting && now - c.waiting_since_us >= static_cast<gint64>(opt.limits.idle_after_ms) * 1000;
  }

  void close_idle(Connection& c) {
    g_socket_shutdown(c.socket, TRUE, TRUE, nullptr);
    c.shut = true;
    note(kIdle, c.address);
  }

  // All places are taken: the longest idle connection of the address that
  // holds the most gives its place. False when none is idle.
  bool make_room() {
    const gint64 now = g_get_monotonic_time();
    std::map<std::string, std::size_t> held;
    for (const auto& [key, c] : connections)
      if (!c.shut) held[c.address]++;
    Connection* victim = nullptr;
    for (auto& [key, c] : connections) {
      if (!idle(c, now)) continue;
      if (!victim || held[c.address] > held[victim->address] ||
          (held[c.address] == held[victim->address] && c.waiting_since_us < victim->waiting_since_us))
        victim = &c;
    }
    if (!victim) return false;
    close_idle(*victim);
    return true;
  }

  // The longest idle connections above an address's share are closed.
  void trim_idle(gint64 now) {
    std::map<std::string, std::vector<Connection*>> by_address;
    for (auto& [key, c] : connections)
      if (idle(c, now)) by_address[c.address].push_back(&c);
    for (auto& [address, list] : by_address) {
      if (list.size() <= opt.limits.max_idle_per_address) continue;
      std::sort(list.begin(), list.end(),
                [](const Connection* a, const Connection* b) { return a->waiting_since_us < b->waiting_since_us; });
      for (std::size_t i = 0; i < list.size() - opt.limits.max_idle_per_address; ++i) close_idle(*list[i]);
    }
  }

  void forget_closed() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (g_io_stream_is_closed(G_IO_STREAM(it->second.stream)) || g_socket_is_closed(it->second.socket)) {
        g_object_unref(it->second.stream);
        g_object_unref(it->first);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    open = connections.size();
  }

  // Whether the client took nothing of what is on its way to it for the
  // stall time. Its kernel acknowledges what it receives, so a client that
  // stopped reading stops acknowledging once its receive buffer is full;
  // libsoup's own wait for the socket starts again with each new piece of a
  // stream and would never end such a one.
  bool stalled(Connection& c, gint64 now) const {
    const int fd = g_socket_get_fd(c.socket);
    int queued = 0;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    if (queued <= 0 || info.tcpi_bytes_acked != c.acked) {
      c.acked = info.tcpi_bytes_acked;
      c.moved_us = now;
      return false;
    }
    return now - c.moved_us > static_cast<gint64>(opt.limits.stall_seconds) * G_USEC_PER_SEC;
  }

  // Ends connections that waited too long for a request's headers, and
  // those whose client stopped taking what is sent; libsoup then sees the
  // end and lets the connection go.
  static gboolean on_sweep(gpointer self) {
    auto* m = static_cast<Impl*>(self);
    m->forget_closed();
    const gint64 now = g_get_monotonic_time();
    const gint64 wait_us = static_cast<gint64>(m->opt.limits.request_wait_ms) * 1000;
    m->trim_idle(now);
    for (auto& [remote, c] : m->connections) {
      if (c.shut) continue;
      if (c.waiting && now - c.waiting_since_us > wait_us) {
        g_socket_shutdown(c.socket, TRUE, TRUE, nullptr);
        c.shut = true;
      } else if (m->stalled(c, now)) {
        // What waits for the client is dropped: the close resets.
        const linger hard{1, 0};
        setsockopt(g_socket_get_fd(c.socket), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        g_socket_shutdown(c.socket, TRUE, TRUE, nullptr);
        c.shut = true;
        m->note(kStalled, c.address);
      }
    }
    return G_SOURCE_CONTINUE;
  }

  Connection* connection_of(SoupServerMessage* msg) {
    auto it = connections.find(soup_server_message_get_remote_address(msg));
    return it == connections.end() ? nullptr : &it->second;
  }

  static void on_got_headers(SoupServerMessage* msg, gpointer self) {
    if (Connection* c = static_cast<Impl*>(self)->connection_of(msg)) c->waiting = false;
  }

  static void on_finished(SoupServerMessage* msg, gpointer self) {
    if (Connection* c = static_cast<Impl*>(self)->connection_of(msg)) {
      c->waiting = true;
      c->waiting_since_us = g_get_monotonic_time();
    }
  }

  static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self) {
    auto* m = static_cast<Impl*>(self);
    if (Connection* c = m->connection_of(msg)) {
      c->waiting = true;
      c->waiting_since_us = g_get_monotonic_time();
    }
    g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), m);
    g_signal_connect(msg, "finished", G_CALLBACK(on_finished), m);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(h, "X-Frame-Options", "DENY");
    soup_message_headers_replace(h, "Referrer-Policy", "same-origin");
    // One request per connection: libsoup does not keep a connection it was
    // handed for a second request (it stays open after its client has gone),
    // so clients are told.
    soup_message_headers_replace(h, "Connection", "close");
  }

  bool listen(std::string& why) {
    const std::string& address = opt.address;
    GInetAddress* inet = g_inet_address_new_from_string(address.c_str());
    if (!inet) {
      why = "\"" + address + "\" is not an IP address";
      return false;
    }
    GError* err = nullptr;
    listener = g_socket_new(g_inet_address_get_family(inet), G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &err);
    GSocketAddress* where = g_inet_socket_address_new(inet, static_cast<guint16>(opt.port));
    g_object_unref(inet);
    bool ok = listener != nullptr;
    if (ok) {
      g_socket_set_blocking(listener, FALSE);
      g_socket_set_listen_backlog(listener, opt.limits.listen_queue);
      ok = g_socket_bind(listener, where, TRUE, &err) && g_socket_listen(listener, &err);
    }
    g_object_unref(where);
    GSocketAddress* effective = ok ? g_socket_get_local_address(listener, &err) : nullptr;
    if (!effective) {
      why = "cannot listen on " + address + ":" + std::to_string(opt.port) + ": " + (err ? err->message : "?");
      if (err) g_error_free(err);
      if (listener) g_object_unref(listener);
      listener = nullptr;
      return false;
    }
    port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
    g_object_unref(effective);
    const bool v6 = address.find(':') != std::string::npos;
    url = "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
    listen_again();
    const guint sweep_ms = static_cast<guint>(std::clamp(std::min(opt.limits.request_wait_ms / 4, opt.limits.idle_after_ms / 2), 50, 1000));
    sweep_source = attach(g_timeout_source_new(sweep_ms), on_sweep);
    return true;
  }

  void stop_listening() {
    drop(accept_source);
    drop(retry_source);
    if (listener) {
      g_socket_close(listener, nullptr);
      g_object_unref(listener);
      listener = nullptr;
    }
  }

  void iterate() {
    while (g_main_context_iteration(context, FALSE)) {
    }
  }

  ~Impl() {
    stop_listening();
    drop(sweep_source);
    // Logins waiting their turn are answered first.
    if (login) http_login_detach(login);
    login = nullptr;
    iterate();
    for (auto& [remote, c] : connections) {
      g_socket_shutdown(c.socket, TRUE, TRUE, nullptr);
      g_io_stream_close(G_IO_STREAM(c.stream), nullptr, nullptr);
    }
    if (soup) soup_server_disconnect(soup);
    iterate();
    for (auto& [remote, c] : connections) {
      g_object_unref(c.stream);
      g_object_unref(remote);
    }
    connections.clear();
    open = 0;
    if (soup) g_object_unref(soup);
    iterate();
    g_main_context_unref(context);
  }
};

std::unique_ptr<HttpService> HttpService::start(HttpServiceOptions options, std::string& why) {
  auto m = std::make_unique<Impl>();
  m->opt = std::move(options);
  m->context = g_main_context_ref_thread_default();
  m->soup = soup_server_new("server-header", m->opt.server_header.empty() ? nullptr : m->opt.server_header.c_str(),
                            nullptr);
  g_signal_connect(m->soup, "request-started", G_CALLBACK(Impl::on_request_started), m.get());
  m->login = http_login_attach(m->soup, m->opt.login);
  if (!m->listen(why)) return nullptr;
  return std::unique_ptr<HttpService>(new HttpService(std::move(m)));
}

HttpService::HttpService(std::unique_ptr<Impl> impl) : m(std::move(impl)) {}
HttpService::~HttpService() = default;

SoupServer* HttpService::soup() const { return m->soup; }
int HttpService::port() const { return m->port; }
std::string HttpService::url() const { return m->url; }
std::size_t HttpService::open_connections() const { return m->open.load(); }
void HttpService::stop_listening() { m->stop_listening(); }

GSocket* HttpService::socket_of(SoupServerMessage* msg) const {
  Impl::Connection* c = m->connection_of(msg);
  return c ? c->socket : nullptr;
}

}  // namespace camplatform
