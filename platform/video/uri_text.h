// A source URI as logs and error texts may show it: without its password.
#pragma once

#include <string>

namespace camplatform::video {

// The URI with its password left out (GLib's G_URI_HIDE_PASSWORD):
// "rtsp://nurse:S3cret@10.0.0.5/room12" becomes "rtsp://nurse@10.0.0.5/room12".
// A text that is no URI loses everything between "://" and an "@" of its
// authority.
std::string uri_without_password(const std::string& uri);

// text with every occurrence of the URI, and of its password, taken out
// (for messages of GStreamer that may quote what they were given).
std::string text_without_password(const std::string& text, const std::string& uri);

}  // namespace camplatform::video
