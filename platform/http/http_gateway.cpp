/*
 * Reads a handler's raw reply in one pass over views into the caller's buffer, copying text only
 * when it is stored. Header lines are taken off the front until an empty line or the end of the
 * data, and what is left is the body, byte for byte. The first unreadable line ends the parse with
 * a fresh reply that carries only the error, so valid has to be looked at before the other fields.
 */
#include "platform/http/http_gateway.h"

#include <glib.h>

#include <cctype>
#include <cstring>
#include <string_view>

namespace camplatform {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A carriage return inside a line counts as a control character, so a value cannot carry a line
// break into the response. Tab is allowed.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

GatewayReply invalid(std::string why) {
  GatewayReply r;
  r.valid = false;
  r.error = std::move(why);
  return r;
}

}  // namespace

GatewayReply parse_gateway_reply(const char* data, std::size_t length) {
  GatewayReply reply;
  // A null pointer counts as an empty reply whatever length says.
  std::string_view rest(data ? data : "", data ? length : 0);
  if (rest.empty()) return reply;

  bool ended = false;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      ended = true;
      break;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return invalid("header line without a name: \"" + std::string(line.substr(0, 60)) + "\"");
    std::string_view name = line.substr(0, colon);
    for (unsigned char c : name)
      if (!is_token_char(c)) return invalid("header name with a character that is not allowed");
    std::string_view value = trim(line.substr(colon + 1));
    if (has_control(value)) return invalid("header value with a control character");

    // The view is not terminated, so the comparison is bounded by the name's own size. That alone
    // would let the prefix "Stat" match, hence the size test.
    if (g_ascii_strncasecmp(name.data(), "Status", name.size()) == 0 && name.size() == 6) {
      std::size_t digits = 0;
      while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits]))) ++digits;
      // All leading digits are counted, so "2000" is refused and not read as 200.
      if (digits != 3) return invalid("status line without a three-digit code");
      unsigned code = static_cast<unsigned>(std::stoi(std::string(value.substr(0, 3))));
      if (code < 100 || code > 599) return invalid("status code out of range");
      std::string_view after = value.substr(3);
      if (!after.empty() && after.front() != ' ' && after.front() != '\t')
        return invalid("status code followed by something else than a blank");
      // A later Status line overrides an earlier one.
      reply.status = code;
      reply.reason = std::string(trim(after));
    } else if (g_ascii_strncasecmp(name.data(), "Content-Type", name.size()) == 0 && name.size() == 12) {
      reply.content_type = std::string(value);
    } else {
      static const char* kFraming[] = {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
                                       "Upgrade", "Trailer", "TE"};
      bool framing = false;
      for (const char* f : kFraming)
        framing = framing || (name.size() == strlen(f) && g_ascii_strncasecmp(name.data(), f, name.size()) == 0);
      // Repeated names stay separate entries in the order they came.
      if (!framing) reply.headers.emplace_back(std::string(name), std::string(value));
    }
  }
  (void)ended;
  // Empty when the data ended before an empty line.
  reply.body = std::string(rest);
  return reply;
}

}  // namespace camplatform
