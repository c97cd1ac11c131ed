#include "platform/video/uri_text.h"

#include <glib.h>

namespace camplatform::video {
namespace {

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The password of a URI as written and as decoded; empty when it has none.
void passwords(const std::string& uri, std::string& written, std::string& decoded) {
  GUri* parsed = g_uri_parse(uri.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED),
                             nullptr);
  if (!parsed) return;
  if (const char* p = g_uri_get_password(parsed)) {
    written = p;
    gchar* plain = g_uri_unescape_string(p, nullptr);
    decoded = plain ? plain : "";
    g_free(plain);
  }
  g_uri_unref(parsed);
}

}  // namespace

std::string uri_without_password(const std::string& uri) {
  GUri* parsed = g_uri_parse(uri.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED),
                             nullptr);
  if (parsed) {
    gchar* shown = g_uri_to_string_partial(parsed, G_URI_HIDE_PASSWORD);
    std::string out = shown ? shown : "";
    g_free(shown);
    g_uri_unref(parsed);
    return out;
  }
  // Not a URI GLib reads: leave out any user information it seems to hold.
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return uri;
  const size_t authority = scheme_end + 3;
  const size_t path = uri.find_first_of("/?#", authority);
  const size_t at = uri.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at == std::string::npos || at < authority) return uri;
  return uri.substr(0, authority) + uri.substr(at + 1);
}

std::string text_without_password(const std::string& text, const std::string& uri) {
  std::string out = text;
  replace_all(out, uri, uri_without_password(uri));
  std::string written, decoded;
  passwords(uri, written, decoded);
  // A password of one or two characters would blank out half the text; such
  // a password is no secret anyway.
  if (written.size() >= 3) replace_all(out, written, "(password)");
  if (decoded.size() >= 3) replace_all(out, decoded, "(password)");
  return out;
}

}  // namespace camplatform::video
