// Inside the platform: facts about the running web server, for tests and
// tools. Not part of the application's interface.
#pragma once

#include <cstddef>
#include <string>

#include "platform/http/http_limits.h"

namespace camplatform {

// Bounds of one request to the control path; a request over any of them is
// refused with a 4xx status before the handler sees it.
constexpr std::size_t kHttpMaxBodyBytes = 64 * 1024;   // 413
constexpr std::size_t kHttpMaxQueryBytes = 16 * 1024;  // 414
constexpr std::size_t kHttpMaxParameters = 256;        // 400
constexpr std::size_t kHttpMaxValueBytes = 1024;       // 400, key or value

// Tests: the limits of the next start of the server.
void http_server_set_limits(const HttpLimits& limits);

// Folder of the package that holds the web page.
constexpr const char* kHttpPageFolder = "html";

// Connections the server holds open (tests: all are released).
std::size_t http_server_open_connections();

// Port the server listens on; 0 when it does not run.
int http_server_port();
// With TLS, the plain HTTP port that redirects; 0 without.
int http_server_redirect_port();
// "http://address:port" of the running server; empty when it does not run.
std::string http_server_url();
// The control path the server routes to the handler ("/app/ostrel/control.cgi").
std::string http_control_path();

}  // namespace camplatform
