// The bounds on the clients of a web server of this host (http_service.h).
#pragma once

#include <cstddef>

namespace camplatform {

// Bounds on the clients of a server.
struct HttpLimits {
  // Connections served at once. When all are taken, a new one takes the
  // place of the longest idle one of the client address that holds the
  // most; when none is idle, it is answered 503 and closed.
  std::size_t max_connections = 256;
  // A connection is idle once it has waited this long for a request's
  // headers (a client sends them at once).
  int idle_after_ms = 1000;
  // Idle connections one client address may hold; the longest idle above
  // these are closed.
  std::size_t max_idle_per_address = 32;
  // Connections the kernel keeps waiting to be taken.
  int listen_queue = 256;
  // A connection that waits this long for the headers of a request (a slow
  // client, a connection opened and left) is closed.
  int request_wait_ms = 10 * 1000;
  // A connection on which nothing moves in either direction for this long is
  // closed (a client that stopped reading its stream).
  unsigned stall_seconds = 30;
};

}  // namespace camplatform
