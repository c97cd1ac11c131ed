// Inside the platform: facts about the running web server, for tests and
// tools. Not part of the application's interface.
#pragma once

#include <cstddef>
#include <string>

namespace camplatform {

// Bounds of one request to the control path; a request over any of them is
// refused with a 4xx status before the handler sees it.
constexpr std::size_t kHttpMaxBodyBytes = 64 * 1024;   // 413
constexpr std::size_t kHttpMaxQueryBytes = 16 * 1024;  // 414
constexpr std::size_t kHttpMaxParameters = 256;        // 400
constexpr std::size_t kHttpMaxValueBytes = 1024;       // 400, key or value

// Bounds on the clients of the server.
struct HttpLimits {
  // Connections served at once; one more is answered 503 and closed. The
  // queue of connections waiting to be accepted is as long.
  std::size_t max_connections = 256;
  // A connection that waits this long for the headers of a request (a slow
  // client, a connection opened and left) is closed.
  int request_wait_ms = 20 * 1000;
  // A connection on which nothing moves in either direction for this long is
  // closed (a client that stopped reading its stream).
  unsigned stall_seconds = 30;
};
// Tests: the limits of the next start of the server.
void http_server_set_limits(const HttpLimits& limits);

// Folder of the package that holds the web page.
constexpr const char* kHttpPageFolder = "html";

// Connections the server holds open (tests: all are released).
std::size_t http_server_open_connections();

// Port the server listens on; 0 when it does not run.
int http_server_port();
// "http://address:port" of the running server; empty when it does not run.
std::string http_server_url();
// The control path the server routes to the handler ("/app/ostrel/control.cgi").
std::string http_control_path();

}  // namespace camplatform
