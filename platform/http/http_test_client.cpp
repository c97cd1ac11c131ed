/*
 * Drives HTTP servers from tests, either through libsoup or through a raw loopback socket. Both
 * fetch functions share one routine: a worker thread sends the message synchronously and fills the
 * response, while the calling thread iterates the default main context until an atomic flag is set
 * and then joins the worker. The response is written by the worker alone and read after the join,
 * so it needs no lock. The raw socket keeps received bytes in a buffer across calls; a whole
 * response is cut from its front, and what follows stays for the next read.
 */
#include "platform/http/http_test_client.h"

#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <thread>

namespace ostrel_test {
namespace {

struct Login {
  std::string user, password;
};

// Answers a login challenge once. With a wrong password the second call has retrying set, so FALSE
// lets the 401 through as the response instead of trying the same login again.
gboolean on_authenticate(SoupMessage*, SoupAuth* auth, gboolean retrying, gpointer user_data) {
  auto* login = static_cast<Login*>(user_data);
  if (retrying || login->user.empty()) return FALSE;
  soup_auth_authenticate(auth, login->user.c_str(), login->password.c_str());
  return TRUE;
}

void fill_headers(SoupMessage* msg, HttpResponse& r) {
  r.status = soup_message_get_status(msg);
  r.reason = soup_message_get_reason_phrase(msg) ? soup_message_get_reason_phrase(msg) : "";
  SoupMessageHeadersIter it;
  const char* name;
  const char* value;
  soup_message_headers_iter_init(&it, soup_message_get_response_headers(msg));
  while (soup_message_headers_iter_next(&it, &name, &value)) {
    std::string n = name;
    for (char& c : n) c = g_ascii_tolower(c);
    // Names are lowered first, so "Vary: a" and "vary: b" meet under one key and become "a, b".
    auto [pos, fresh] = r.headers.emplace(n, value);
    if (!fresh) pos->second += std::string(", ") + value;
  }
}

HttpResponse run(const HttpRequest& req, const std::string* until, size_t max_bytes, int timeout_ms) {
  HttpResponse r;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // A context of its own keeps the session's sources off the default one, which the calling
    // thread is iterating meanwhile.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    SoupSession* session = soup_session_new_with_options("timeout", 20, "idle-timeout", 20, nullptr);
    if (!req.ca_file.empty()) {
      GError* ca_err = nullptr;
      GTlsDatabase* db = g_tls_file_database_new(req.ca_file.c_str(), &ca_err);
      if (db) {
        soup_session_set_tls_database(session, db);
        g_object_unref(db);
      } else {
        // An error here leaves msg null below, so no request goes out with the wrong authorities.
        r.error = ca_err->message;
        g_error_free(ca_err);
      }
    }
    SoupMessage* msg = r.error.empty() ? soup_message_new(req.method.c_str(), req.url.c_str()) : nullptr;
    if (!msg) {
      if (r.error.empty()) r.error = "bad url " + req.url;
    } else {
      Login login{req.user, req.password};
      g_signal_connect(msg, "authenticate", G_CALLBACK(on_authenticate), &login);
      if (!req.follow_redirects) soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
      for (const auto& [n, v] : req.headers)
        soup_message_headers_replace(soup_message_get_request_headers(msg), n.c_str(), v.c_str());
      if ((!req.body.empty() || req.method == "POST") && !req.user.empty()) {
        // The session does not send a body again after a login challenge,
        // so it logs in first with a request of the page's folder.
        GUri* uri = g_uri_parse(req.url.c_str(), G_URI_FLAGS_NONE, nullptr);
        if (uri) {
          gchar* root = g_uri_join(G_URI_FLAGS_NONE, g_uri_get_scheme(uri), nullptr, g_uri_get_host(uri),
                                   g_uri_get_port(uri), "/", nullptr, nullptr);
          SoupMessage* probe = soup_message_new("GET", root);
          g_signal_connect(probe, "authenticate", G_CALLBACK(on_authenticate), &login);
          GBytes* ignored = soup_session_send_and_read(session, probe, nullptr, nullptr);
          if (ignored) g_bytes_unref(ignored);
          g_object_unref(probe);
          g_free(root);
          g_uri_unref(uri);
        }
      }
      // An empty POST still gets a body of zero bytes, so that its content type is sent.
      if (!req.body.empty() || req.method == "POST") {
        GBytes* b = g_bytes_new(req.body.data(), req.body.size());
        soup_message_set_request_body_from_bytes(msg, req.content_type.c_str(), b);
        g_bytes_unref(b);
      }
      GError* err = nullptr;
      if (!until) {
        GBytes* body = soup_session_send_and_read(session, msg, nullptr, &err);
        if (body) {
          gsize n = 0;
          const char* d = static_cast<const char*>(g_bytes_get_data(body, &n));
          r.body.assign(d ? d : "", n);
          g_bytes_unref(body);
        }
      } else {
        GCancellable* cancel = g_cancellable_new();
        GInputStream* in = soup_session_send(session, msg, cancel, &err);
        if (in) {
          // The clock starts once the response head is in; until then only the session's 20 s
          // timeout limits the wait.
          const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
          // A watchdog cancels a read that waits too long.
          std::thread watchdog([&] {
            while (!done.load() && std::chrono::steady_clock::now() < end)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            g_cancellable_cancel(cancel);
          });
          char buf[16384];
          // Searches the whole body each time, so a marker split over two reads is found. The size
          // is tested between reads only: the body can pass max_bytes by up to one buffer and is
          // not trimmed.
          while (r.body.find(*until) == std::string::npos && r.body.size() < max_bytes) {
            gssize n = g_input_stream_read(in, buf, sizeof buf, cancel, nullptr);
            // End of data, a read error and the watchdog's cancel all end here, and none of them
            // sets r.error.
            if (n <= 0) break;
            r.body.append(buf, static_cast<size_t>(n));
          }
          done.store(true);
          // The watchdog uses cancel and end by reference, so it must be gone before either is
          // released.
          watchdog.join();
          g_input_stream_close(in, nullptr, nullptr);
          g_object_unref(in);
        }
        g_object_unref(cancel);
      }
      fill_headers(msg, r);
      if (err) {
        r.error = err->message;
        g_error_free(err);
      }
      g_object_unref(msg);
    }
    soup_session_abort(session);
    g_object_unref(session);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    // The flag is set before the wakeup: the other way round, the caller could wake, still see
    // false and block again.
    done.store(true);
    g_main_context_wakeup(nullptr);
  });
  while (!done.load()) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  // Let the server finish what the closed connection left behind.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return r;
}

}  // namespace

// The name is not lowered here, so "Location" finds nothing. An absent header and an empty one
// look alike.
std::string HttpResponse::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HttpResponse http_fetch(const HttpRequest& request) { return run(request, nullptr, 0, 0); }

HttpResponse http_fetch_prefix(const HttpRequest& request, const std::string& until, size_t max_bytes,
                               int timeout_ms) {
  return run(request, &until, max_bytes, timeout_ms);
}

// Escapes everything outside the unreserved characters, a space as %20 and not as a plus: {"a b",
// "1&2"} gives a%20b=1%262.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    gchar* ek = g_uri_escape_string(k.c_str(), nullptr, FALSE);
    gchar* ev = g_uri_escape_string(v.c_str(), nullptr, FALSE);
    out += std::string(ek) + "=" + ev;
    g_free(ek);
    g_free(ev);
  }
  return out;
}

// Any failure leaves m_fd at -1, which connected() reports; the constructor does not throw for it.
RawConnection::RawConnection(int port, int timeout_ms, bool ipv6, const std::string& from) {
  m_fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. Zero would mean
  // no timeout at all.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The local port stays 0, so the system picks one. With ipv6 set, from is ignored.
  if (!from.empty() && !ipv6) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close();
      return;
    }
  }
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) close();
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool RawConnection::closed_by_peer(int timeout_ms) {
  if (m_fd < 0) return false;
  pollfd p{m_fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  char byte;
  // Peeking leaves the byte for a later read. Waiting data gives n == 1 and so false, even if the
  // peer closed after sending it.
  const ssize_t n = recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

void RawConnection::reset() {
  if (m_fd < 0) return;
  const linger hard{1, 0};
  setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

// Loops because the socket may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of a SIGPIPE that would end the test program.
bool RawConnection::send(const std::string& bytes) {
  size_t done = 0;
  while (m_fd >= 0 && done < bytes.size()) {
    const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return m_fd >= 0;
}

// Consumes nothing: the result refers to m_buffer itself, so later reads change it. A timeout ends
// the loop just as a close does.
const std::string& RawConnection::read_until(const std::string& until, size_t max_bytes) {
  char buf[16384];
  while (m_fd >= 0 && m_buffer.find(until) == std::string::npos && m_buffer.size() < max_bytes) {
    const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    m_buffer.append(buf, static_cast<size_t>(n));
  }
  return m_buffer;
}

std::string RawConnection::read_response() {
  read_until("\r\n\r\n");
  const size_t end = m_buffer.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  std::string head = m_buffer.substr(0, end + 4);
  for (char& c : head) c = g_ascii_tolower(c);
  size_t length = 0;
  // The leading line break keeps the match to the start of a header line; 17 is the length of the
  // searched text. Without the header the length stays 0 and only the head is returned.
  const size_t at = head.find("\r\ncontent-length:");
  if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  while (m_fd >= 0 && m_buffer.size() < end + 4 + length) {
    char buf[16384];
    const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    m_buffer.append(buf, static_cast<size_t>(n));
  }
  // With the blank line found at 60 and a length of 5, 69 bytes are taken; the rest belongs to the
  // next response.
  std::string out = m_buffer.substr(0, end + 4 + length);
  m_buffer.erase(0, end + 4 + length);
  return out;
}

std::string basic_auth(const std::string& user, const std::string& password) {
  const std::string pair = user + ":" + password;
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size());
  std::string out = std::string("Basic ") + b64;
  g_free(b64);
  return out;
}

}  // namespace ostrel_test
