// The web server of this host's programs (the camera's and the ward
// station's): a SoupServer on one address that takes connections itself,
// under bounds, with the login rules of http_login.h on every request.
//  - At most max_connections at once; when all are taken, a new one takes
//    the place of the longest idle connection (opened and left without a
//    request) of the client address holding the most, or is answered 503 at
//    once when none is idle. One address keeps max_idle_per_address idle
//    connections at most.
//  - A connection that has not sent a request's headers within
//    request_wait_ms is closed; so is one on which nothing moves for
//    stall_seconds (a client that stopped reading its stream).
//  - A connection that is gone before it is taken (reset by its client) is
//    closed at once.
//  - Out of descriptors, connections wait in the listen queue: the server
//    says so once, tries again after a pause, and says when it serves again.
//  - One request per connection ("Connection: close"), and the same
//    protective headers on every answer.
//  - HTTPS when a certificate and key are given: the server speaks TLS on
//    port, and plain HTTP on redirect_port answers every request with a
//    redirect to the same path on port (nothing else). A certificate or key
//    that cannot be read, or a key that does not belong to the certificate,
//    stops the start with the file named; there is no fallback to plain HTTP.
//  - GET /metrics (when asked for) answers the Prometheus text of a function
//    of the caller: with a bearer token from a file when one is named (401
//    without it or with another), otherwise to loopback clients only (403).
// Everything runs on the thread-default main context of the thread that
// starts the service; the service must be destroyed on that thread.
#pragma once

#include <libsoup/soup.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/http_limits.h"
#include "platform/http/http_login.h"

namespace camplatform {

struct HttpServiceOptions {
  std::string address = "127.0.0.1";  // an IP address
  int port = 0;                        // 0: any free port
  std::string server_header;           // "ostrel-camera"
  std::string log_name = "http";       // first word of every message
  HttpLimits limits;
  HttpLoginOptions login;
  // PEM files; both or neither. With them, HTTPS on port.
  std::string tls_certificate;
  std::string tls_key;
  // With TLS: the plain HTTP port that redirects to port (0: any free one;
  // -1: none).
  int redirect_port = -1;
  struct Metrics {
    bool serve = false;      // GET /metrics
    std::string token_file;  // the bearer token (one line); empty: loopback clients only
    // The exposition text (http_metrics.h), on the service's thread.
    std::function<std::string()> text;
  } metrics;
};

class HttpService {
 public:
  // Listens and serves. Null with why when the address cannot be listened
  // on, or a file of the TLS or of the metrics cannot be used.
  static std::unique_ptr<HttpService> start(HttpServiceOptions options, std::string& why);
  // Closes every connection and stops serving.
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // The server, for adding handlers and signals.
  SoupServer* soup() const;
  int port() const;
  // "http://address:port", or "https://…" with TLS.
  std::string url() const;
  // With TLS, the port of plain HTTP that redirects; 0 without.
  int redirect_port() const;
  // Connections open now; from any thread.
  std::size_t open_connections() const;
  // The socket a request came on; null when not known.
  GSocket* socket_of(SoupServerMessage* msg) const;
  // Takes no further connections (those open are served on).
  void stop_listening();

  struct Impl;

 private:
  explicit HttpService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m;
};

}  // namespace camplatform
