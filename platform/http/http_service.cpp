#include "platform/http/http_service.h"

#include "platform/http/http_metrics.h"

#include <netinet/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <array>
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

// The text of a file, or empty with why.
std::string read_file(const std::string& path, const char* what, std::string& why) {
  gchar* data = nullptr;
  gsize size = 0;
  GError* err = nullptr;
  if (!g_file_get_contents(path.c_str(), &data, &size, &err)) {
    why = std::string("cannot read the ") + what + " " + path + ": " + err->message;
    g_error_free(err);
    return {};
  }
  std::string out(data, size);
  g_free(data);
  if (out.empty()) why = std::string("the ") + what + " " + path + " is empty";
  return out;
}

// The certificate and key of the server, checked: each file readable and in
// PEM, the key the certificate's own. Null with why naming the file.
GTlsCertificate* load_tls(const std::string& cert_file, const std::string& key_file, std::string& why) {
  if (cert_file.empty() || key_file.empty()) {
    why = cert_file.empty() ? "a TLS key is given without its certificate" : "a TLS certificate is given without its key";
    return nullptr;
  }
  if (!g_tls_backend_supports_tls(g_tls_backend_get_default())) {
    why = "TLS is not available on this host (glib-networking is not installed)";
    return nullptr;
  }
  const std::string cert = read_file(cert_file, "TLS certificate", why);
  if (cert.empty()) return nullptr;
  const std::string key = read_file(key_file, "TLS key", why);
  if (key.empty()) return nullptr;
  const gnutls_datum_t cert_d{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.data())),
                              static_cast<unsigned>(cert.size())};
  const gnutls_datum_t key_d{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                             static_cast<unsigned>(key.size())};
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  int rc = gnutls_x509_crt_import(crt, &cert_d, GNUTLS_X509_FMT_PEM);
  const time_t expires = rc == 0 ? gnutls_x509_crt_get_expiration_time(crt) : 0;
  gnutls_x509_crt_deinit(crt);
  if (rc != 0) {
    why = "the TLS certificate " + cert_file + " is not a PEM certificate (" + gnutls_strerror(rc) + ")";
    return nullptr;
  }
  gnutls_x509_privkey_t pk = nullptr;
  gnutls_x509_privkey_init(&pk);
  rc = gnutls_x509_privkey_import2(pk, &key_d, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN);
  gnutls_x509_privkey_deinit(pk);
  if (rc != 0) {
    why = "the TLS key " + key_file + " is not a PEM private key without a passphrase (" + gnutls_strerror(rc) + ")";
    return nullptr;
  }
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_certificate_allocate_credentials(&cred);
  rc = gnutls_certificate_set_x509_key_mem2(cred, &cert_d, &key_d, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN);
  gnutls_certificate_free_credentials(cred);
  if (rc < 0) {
    why = rc == GNUTLS_E_CERTIFICATE_KEY_MISMATCH
              ? "the TLS key " + key_file + " does not belong to the certificate " + cert_file
              : "the TLS certificate " + cert_file + " and key " + key_file + " cannot be used (" + gnutls_strerror(rc) + ")";
    return nullptr;
  }
  GError* err = nullptr;
  GTlsCertificate* c = g_tls_certificate_new_from_files(cert_file.c_str(), key_file.c_str(), &err);
  if (!c) {
    why = "the TLS certificate " + cert_file + " with key " + key_file + " cannot be used: " + err->message;
    g_error_free(err);
    return nullptr;
  }
  if (expires > 0 && expires < time(nullptr))
    syslog(LOG_WARNING, "http: the TLS certificate %s has expired; clients will refuse it", cert_file.c_str());
  return c;
}

// The token of the metrics: the file's first line, at least 16 characters.
bool read_token(const std::string& path, std::string& token, std::string& why) {
  token = read_file(path, "metrics token file", why);
  if (token.empty()) return false;
  token = token.substr(0, token.find_first_of("\r\n"));
  while (!token.empty() && g_ascii_isspace(token.back())) token.pop_back();
  if (token.size() < 16 || token.find_first_of(" \t") != std::string::npos) {
    why = "the metrics token file " + path + " must hold one token of at least 16 characters without spaces";
    token.clear();
    return false;
  }
  return true;
}

// Equal, in a time that does not depend on where they differ nor on their
// lengths (their SHA-256 digests are compared in full).
bool same_secret(const std::string& a, const std::string& b) {
  auto digest = [](const std::string& s) {
    std::array<guint8, 32> d{};
    gsize len = d.size();
    GChecksum* c = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(c, reinterpret_cast<const guchar*>(s.data()), static_cast<gssize>(s.size()));
    g_checksum_get_digest(c, d.data(), &len);
    g_checksum_free(c);
    return d;
  };
  const auto da = digest(a), db = digest(b);
  unsigned diff = 0;
  for (std::size_t i = 0; i < da.size(); ++i) diff |= static_cast<unsigned>(da[i] ^ db[i]);
  return diff == 0;
}

bool is_loopback(GSocketAddress* a) {
  return a && G_IS_INET_SOCKET_ADDRESS(a) &&
         g_inet_address_get_is_loopback(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(a)));
}

void reply(SoupServerMessage* msg, guint status, const char* type, const std::string& body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
}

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
    GIOStream* tls = nullptr;             // referenced; over stream, on the TLS port
    GSocket* socket = nullptr;            // the stream's
    std::string address;                  // the client's IP address
    gint64 waiting_since_us = 0;          // waiting for a request's headers since
    bool waiting = true;                  // false: a request is being answered
    bool shut = false;                    // shut down by the server
    guint64 acked = 0;                    // bytes the client acknowledged
    gint64 moved_us = 0;                  // when that last grew, or nothing was on its way
  };

  // One listening socket and the server its connections go to.
  struct Listener {
    Impl* owner = nullptr;
    GSocket* socket = nullptr;
    GSource* source = nullptr;
    SoupServer* server = nullptr;  // not referenced
    bool tls = false;
    int port = 0;
  };

  HttpServiceOptions opt;
  GMainContext* context = nullptr;  // referenced
  SoupServer* soup = nullptr;
  // With TLS, the server of the plain port: it only redirects.
  SoupServer* redirect = nullptr;
  GTlsCertificate* certificate = nullptr;
  std::string metrics_token;  // empty: loopback clients only
  HttpLogin* login = nullptr;
  Listener listeners[2];  // the service's; the redirect's (socket null without)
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
    for (Listener& l : listeners) {
      if (l.source || !l.socket) continue;
      l.source = g_socket_create_source(l.socket, G_IO_IN, nullptr);
      g_source_set_callback(l.source, G_SOURCE_FUNC(on_acceptable), &l, nullptr);
      g_source_attach(l.source, context);
    }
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
    for (Listener& l : listeners) drop(l.source);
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

  static gboolean on_acceptable(GSocket*, GIOCondition, gpointer data) {
    auto* l = static_cast<Listener*>(data);
    Impl* m = l->owner;
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      GError* err = nullptr;
      GSocket* s = g_socket_accept(l->socket, nullptr, &err);
      if (!s) {
        const bool none = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        if (!none) m->accept_failed(err);
        g_error_free(err);
        return none ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      }
      m->accepting_again();
      m->take(s, *l);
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

  void take(GSocket* s, const Listener& l) {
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
    GIOStream* served = G_IO_STREAM(c.stream);
    if (l.tls) {
      // The handshake happens with the first read, bounded by the wait for
      // a request's headers. No certificate database: clients are not asked
      // for certificates, and the default one (the system's authorities)
      // would be loaded into each connection's credentials.
      c.tls = G_IO_STREAM(g_initable_new(g_tls_backend_get_server_connection_type(g_tls_backend_get_default()),
                                         nullptr, &err, "base-io-stream", served, "certificate", certificate,
                                         "database", nullptr, nullptr));
      if (!c.tls) {
        log(LOG_WARNING, std::string("a TLS connection could not be made: ") + (err ? err->message : "unknown error"));
        g_clear_error(&err);
        g_io_stream_close(served, nullptr, nullptr);
        g_object_unref(local);
        return;
      }
      connections[remote].tls = c.tls;
      served = c.tls;
    }
    if (!soup_server_accept_iostream(l.server, served, local, remote, &err)) {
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
      if (g_io_stream_is_closed(G_IO_STREAM(it->second.stream)) || g_socket_is_closed(it->second.socket) ||
          (it->second.tls && g_io_stream_is_closed(it->second.tls))) {
        if (it->second.tls) g_object_unref(it->second.tls);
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

  // A listening socket on the service's address.
  bool listen_on(Listener& l, int wanted_port, std::string& why) {
    const std::string& address = opt.address;
    GInetAddress* inet = g_inet_address_new_from_string(address.c_str());
    if (!inet) {
      why = "\"" + address + "\" is not an IP address";
      return false;
    }
    GError* err = nullptr;
    GSocket* socket = g_socket_new(g_inet_address_get_family(inet), G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &err);
    GSocketAddress* where = g_inet_socket_address_new(inet, static_cast<guint16>(wanted_port));
    g_object_unref(inet);
    bool ok = socket != nullptr;
    if (ok) {
      g_socket_set_blocking(socket, FALSE);
      g_socket_set_listen_backlog(socket, opt.limits.listen_queue);
      ok = g_socket_bind(socket, where, TRUE, &err) && g_socket_listen(socket, &err);
    }
    g_object_unref(where);
    GSocketAddress* effective = ok ? g_socket_get_local_address(socket, &err) : nullptr;
    if (!effective) {
      why = "cannot listen on " + address + ":" + std::to_string(wanted_port) + ": " + (err ? err->message : "?");
      if (err) g_error_free(err);
      if (socket) g_object_unref(socket);
      return false;
    }
    l.owner = this;
    l.socket = socket;
    l.port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
    g_object_unref(effective);
    return true;
  }

  bool listen(std::string& why) {
    Listener& main = listeners[0];
    main.server = soup;
    main.tls = certificate != nullptr;
    if (!listen_on(main, opt.port, why)) return false;
    if (redirect && !listen_on(listeners[1], opt.redirect_port, why)) return false;
    listeners[1].server = redirect;
    port = main.port;
    const bool v6 = opt.address.find(':') != std::string::npos;
    url = std::string(certificate ? "https://" : "http://") + (v6 ? "[" + opt.address + "]" : opt.address) + ":" +
          std::to_string(port);
    listen_again();
    const guint sweep_ms = static_cast<guint>(std::clamp(std::min(opt.limits.request_wait_ms / 4, opt.limits.idle_after_ms / 2), 50, 1000));
    sweep_source = attach(g_timeout_source_new(sweep_ms), on_sweep);
    return true;
  }

  void stop_listening() {
    drop(retry_source);
    for (Listener& l : listeners) {
      drop(l.source);
      if (l.socket) {
        g_socket_close(l.socket, nullptr);
        g_object_unref(l.socket);
        l.socket = nullptr;
      }
    }
  }

  // ---- the plain port with TLS: a redirect to the same path on the TLS port --

  static void on_redirect(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
    auto* m = static_cast<Impl*>(self);
    // The name the client used, when it is one (a name or an address);
    // otherwise the service's address.
    std::string host;
    const char* h = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
    if (h && *h) {
      const std::string given = h;
      if (given[0] == '[') {
        const auto close = given.find(']');
        host = close == std::string::npos ? "" : given.substr(0, close + 1);
      } else {
        host = given.substr(0, given.find(':'));
      }
      const bool plain_name = std::all_of(host.begin(), host.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
      });
      if (!plain_name) host.clear();
    }
    if (host.empty()) host = m->opt.address.find(':') != std::string::npos ? "[" + m->opt.address + "]" : m->opt.address;
    GUri* uri = soup_server_message_get_uri(msg);
    std::string target = "https://" + host + ":" + std::to_string(m->port) + g_uri_get_path(uri);
    if (const char* q = g_uri_get_query(uri)) target += std::string("?") + q;
    const char* method = soup_server_message_get_method(msg);
    // A form sent to the plain port is to be sent again to the TLS port (308).
    const bool get = method == SOUP_METHOD_GET || method == SOUP_METHOD_HEAD;
    soup_server_message_set_redirect(msg, get ? SOUP_STATUS_MOVED_PERMANENTLY : 308, target.c_str());
  }

  // ---- /metrics -----------------------------------------------------------------

  static void on_metrics(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
    auto* m = static_cast<Impl*>(self);
    if (g_strcmp0(path, "/metrics") != 0) {
      reply(msg, SOUP_STATUS_NOT_FOUND, "text/plain; charset=utf-8", "Not found\n");
      return;
    }
    const char* method = soup_server_message_get_method(msg);
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
      soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "GET, HEAD");
      reply(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "Method not allowed\n");
      return;
    }
    if (m->metrics_token.empty()) {
      if (!is_loopback(soup_server_message_get_remote_address(msg))) {
        reply(msg, SOUP_STATUS_FORBIDDEN, "text/plain; charset=utf-8",
              "Without a token the metrics are served to this host only\n");
        return;
      }
    } else {
      const char* auth = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
      const bool bearer = auth && g_ascii_strncasecmp(auth, "Bearer ", 7) == 0;
      if (!bearer || !same_secret(auth + 7, m->metrics_token)) {
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "WWW-Authenticate",
                                     "Bearer realm=\"metrics\"");
        reply(msg, SOUP_STATUS_UNAUTHORIZED, "text/plain; charset=utf-8", "A bearer token is needed\n");
        return;
      }
    }
    reply(msg, SOUP_STATUS_OK, MetricsText::kContentType, m->opt.metrics.text ? m->opt.metrics.text() : "");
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
      if (c.tls) g_io_stream_close(c.tls, nullptr, nullptr);
      g_io_stream_close(G_IO_STREAM(c.stream), nullptr, nullptr);
    }
    if (soup) soup_server_disconnect(soup);
    if (redirect) soup_server_disconnect(redirect);
    iterate();
    for (auto& [remote, c] : connections) {
      if (c.tls) g_object_unref(c.tls);
      g_object_unref(c.stream);
      g_object_unref(remote);
    }
    connections.clear();
    open = 0;
    if (soup) g_object_unref(soup);
    if (redirect) g_object_unref(redirect);
    if (certificate) g_object_unref(certificate);
    iterate();
    g_main_context_unref(context);
  }
};

std::unique_ptr<HttpService> HttpService::start(HttpServiceOptions options, std::string& why) {
  auto m = std::make_unique<Impl>();
  m->opt = std::move(options);
  m->context = g_main_context_ref_thread_default();
  const bool tls = !m->opt.tls_certificate.empty() || !m->opt.tls_key.empty();
  if (tls && !(m->certificate = load_tls(m->opt.tls_certificate, m->opt.tls_key, why))) return nullptr;
  if (m->opt.metrics.serve && !m->opt.metrics.token_file.empty() &&
      !read_token(m->opt.metrics.token_file, m->metrics_token, why))
    return nullptr;
  const char* header = m->opt.server_header.empty() ? nullptr : m->opt.server_header.c_str();
  m->soup = soup_server_new("server-header", header, nullptr);
  g_signal_connect(m->soup, "request-started", G_CALLBACK(Impl::on_request_started), m.get());
  // The metrics have their own access rule (the Host and cross-site rules
  // still hold).
  if (m->opt.metrics.serve) {
    m->opt.login.paths_without_login.push_back("/metrics");
    soup_server_add_handler(m->soup, "/metrics", Impl::on_metrics, m.get(), nullptr);
  }
  m->login = http_login_attach(m->soup, m->opt.login);
  if (tls && m->opt.redirect_port >= 0) {
    m->redirect = soup_server_new("server-header", header, nullptr);
    g_signal_connect(m->redirect, "request-started", G_CALLBACK(Impl::on_request_started), m.get());
    soup_server_add_handler(m->redirect, nullptr, Impl::on_redirect, m.get(), nullptr);
  }
  if (!m->listen(why)) return nullptr;
  return std::unique_ptr<HttpService>(new HttpService(std::move(m)));
}

HttpService::HttpService(std::unique_ptr<Impl> impl) : m(std::move(impl)) {}
HttpService::~HttpService() = default;

SoupServer* HttpService::soup() const { return m->soup; }
int HttpService::port() const { return m->port; }
int HttpService::redirect_port() const { return m->listeners[1].port; }
std::string HttpService::url() const { return m->url; }
std::size_t HttpService::open_connections() const { return m->open.load(); }
void HttpService::stop_listening() { m->stop_listening(); }

GSocket* HttpService::socket_of(SoupServerMessage* msg) const {
  Impl::Connection* c = m->connection_of(msg);
  return c ? c->socket : nullptr;
}

}  // namespace camplatform
