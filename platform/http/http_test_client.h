// A real HTTP client (libsoup) for tests of the web server. Each request runs
// on a thread of its own while the calling thread keeps the GLib main
// context turning, so the server on the same thread can answer.
#pragma once

#include <glib.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ostrel_test {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/x-www-form-urlencoded";
  std::string user;  // empty: no login
  std::string password;
  // https: the certificates (PEM) the server's must chain to; empty: the
  // system's.
  std::string ca_file;
  bool follow_redirects = true;
};

struct HttpResponse {
  guint status = 0;  // 0: no answer (see error)
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;
  std::string header(const std::string& lower_name) const;
};

// Sends the request and reads the whole answer.
HttpResponse http_fetch(const HttpRequest& request);

// Sends the request and reads the answer's body until it holds `until` (or
// max_bytes, or timeout_ms passed), then drops the connection. For
// never-ending answers (event and picture streams).
HttpResponse http_fetch_prefix(const HttpRequest& request, const std::string& until, size_t max_bytes,
                               int timeout_ms);

// A plain TCP connection to a loopback port, for requests written byte by
// byte (forged headers, clients that go away halfway). Blocking, with a
// receive timeout; the caller keeps a main loop turning when the answer
// needs one.
class RawConnection {
 public:
  // from: the local address to connect from ("127.0.0.2"); empty: any.
  explicit RawConnection(int port, int timeout_ms = 10000, bool ipv6 = false, const std::string& from = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return m_fd >= 0; }
  bool send(const std::string& bytes);
  // Reads until the buffer holds `until`, max_bytes were read, or the peer
  // closed; returns everything read so far.
  const std::string& read_until(const std::string& until, size_t max_bytes = 1 << 24);
  // Reads one whole response (headers and a Content-Length body); the text
  // of its head and body, or empty when the connection ended first.
  std::string read_response();
  // Whether the peer closed the connection (an end of data, not an answer,
  // arrives within timeout_ms).
  bool closed_by_peer(int timeout_ms);
  void close();
  // Closes with a reset (SO_LINGER 0): the peer sees a connection that ends
  // without a goodbye.
  void reset();

 private:
  int m_fd = -1;
  std::string m_buffer;
};

// Basic login header value for user and password ("Basic dXNlcjpwdw==").
std::string basic_auth(const std::string& user, const std::string& password);

// The url-encoded form of the pairs, in their order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace ostrel_test
