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
// Everything runs on the thread-default main context of the thread that
// starts the service; the service must be destroyed on that thread.
#pragma once

#include <libsoup/soup.h>

#include <cstddef>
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
};

class HttpService {
 public:
  // Listens and serves. Null with why when the address cannot be listened on.
  static std::unique_ptr<HttpService> start(HttpServiceOptions options, std::string& why);
  // Closes every connection and stops serving.
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // The server, for adding handlers and signals.
  SoupServer* soup() const;
  int port() const;
  // "http://address:port"
  std::string url() const;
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
