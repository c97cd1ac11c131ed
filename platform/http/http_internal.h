// Pieces shared by the parts of the web server.
#pragma once

#include <libsoup/soup.h>

#include <string>

namespace camplatform::http_detail {

// A short plain-text reply with status code and message.
void reply_text(SoupServerMessage* msg, guint status, const std::string& text);

// Serves the overlay streams and the events under /platform/. False when
// path is not one of them.
bool serve_platform_path(SoupServer* server, SoupServerMessage* msg, const std::string& path);

// Ends every open stream of events or pictures (server shutting down).
void close_platform_streams();

}  // namespace camplatform::http_detail
